#!/usr/bin/env bash
# Compares `zelko serve` with llama.cpp's llama-server on the same model file, threads and workload:
# streamed completions at concurrency 1, 2 and 4, aggregate tokens/s and time to first token (p50, p95).
# Makes the ~100M-parameter random llama model on first use unless --model is given.
#   bench/server/run.sh [build folder (default: build/bench)] [--model FILE] [--threads N]
#                       [--requests N (default 8)] [--max-tokens N (default 64)]
#                       [--concurrency "LIST" (default "1 2 4")]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/../../scripts/env.sh"
zelko_env_ready

build=$ZELKO_CHECKOUT/build/bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$(realpath -m "$1")
  shift
fi
model= threads=$(zelko_in_env nproc) requests=8 max_tokens=64 concurrencies="1 2 4"
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=$(realpath "$2"); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --max-tokens) max_tokens=$2; shift 2 ;;
    --concurrency) concurrencies=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

cd "$ZELKO_CHECKOUT"
if [ ! -f "$build/CMakeCache.txt" ]; then
  zelko_in_env cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
zelko_in_env cmake --build "$build" --target zelko_cli zelko_plugin >&2

if [ -z "$model" ]; then
  models=$build/bench-models
  zelko_log "making the benchmark model in $models (once)"
  zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$models" --bench >&2
  model=$models/bench-llama-100m.gguf
fi
zelko_in_env bash "$here/compare.sh" "$build/bin/zelko" "$model" "$threads" "$requests" "$max_tokens" \
  "$build/server-bench" "$concurrencies"
