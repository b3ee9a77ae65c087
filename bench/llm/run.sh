#!/usr/bin/env bash
# Builds and runs the LLM benchmark inside the build root: makes the ~100M-parameter random llama model
# on first use (or takes a model given with --model), then compares zelko with llama-bench.
#   bench/llm/run.sh [build folder (default: build/bench)] [llm_bench options...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/../../scripts/env.sh"
zelko_env_ready

build=$ZELKO_CHECKOUT/build/bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$(realpath -m "$1")
  shift
fi

cd "$ZELKO_CHECKOUT"
if [ ! -f "$build/CMakeCache.txt" ]; then
  zelko_in_env cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
zelko_in_env cmake --build "$build" --target llm_bench zelko_plugin >&2

args=("$@")
if [[ " ${args[*]-} " != *" --model "* && " ${args[*]-} " != *" -m "* ]]; then
  models=$build/bench-models
  zelko_log "making the benchmark model in $models (once)"
  zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$models" --bench >&2
  args+=(--model "$models/bench-llama-100m.gguf")
fi
zelko_in_env "$build/bin/llm_bench" --threads "$(zelko_in_env nproc)" "${args[@]}"
