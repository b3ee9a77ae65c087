#!/usr/bin/env bash
# Builds and runs one back-end's benchmark inside the build root, beside llama.cpp's own tools where the
# benchmark compares with them. Models are made on first use and kept in the build folder.
#   bench/run.sh llm       [--build DIR] [llm_bench options...]   ~100M-parameter random llama model (or --model)
#   bench/run.sh llm-parallel [--build DIR] [llm_parallel_bench options...]   the same model, concurrent calls
#   bench/run.sh llm-vulkan [--build DIR] [llm_bench options...]   the same model on the Vulkan device (lavapipe)
#   bench/run.sh llm-rpc   [--build DIR] [llm_bench options...]   the same model on two ggml-rpc-servers on loopback
#   bench/run.sh vlm       [--build DIR] [vlm_bench options...]   the generated test fixtures
#   bench/run.sh embedding [--build DIR] [repeats (default 3)]    a small sentence-encoder-shaped BERT pair
#   bench/run.sh grammar   [--build DIR] [grammar_bench options...]   constrained generation beside
#                          llama-completion, on the benchmark body with a 32,000- and a 150,000-token vocabulary
# The build folder defaults to build/bench (a Release build of its own). ZELKO_BENCH_CPUS (default "2,3")
# pins the grammar benchmark, both programs alike, to those two cores.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/../scripts/env.sh"

usage() { sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
backend=$1
shift
case $backend in llm | llm-parallel | llm-vulkan | llm-rpc | vlm | embedding | grammar) ;; *) usage ;; esac
build=$ZELKO_CHECKOUT/build/bench
if [ "${1:-}" = --build ]; then
  build=$(realpath -m "$2")
  shift 2
fi

zelko_env_ready
cd "$ZELKO_CHECKOUT"
# The other benchmarks compare CPU with CPU. zelko is told the CPU in its create records, and llama.cpp's
# tools say -ngl 0, but llama.cpp still offloads large batches to any Vulkan device it finds: hide the
# drivers from both sides. The Vulkan benchmark shows both sides lavapipe alone, as device 0.
if [ "$backend" = llm-vulkan ]; then
  ZELKO_EXTRA_ENV="${ZELKO_EXTRA_ENV:-} VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.json GGML_VK_VISIBLE_DEVICES=0"
else
  ZELKO_EXTRA_ENV="${ZELKO_EXTRA_ENV:-} VK_DRIVER_FILES=/nonexistent"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  zelko_in_env cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
target=${backend//-/_}_bench
case $backend in llm-vulkan | llm-rpc) target=llm_bench ;; esac
zelko_in_env cmake --build "$build" --target "$target" zelko_plugin >&2
threads=$(zelko_in_env nproc)

case $backend in
llm | llm-parallel | llm-vulkan | llm-rpc)
  args=("$@")
  program=$target
  case $backend in
  llm-vulkan)
    args=(--device Vulkan0 --gpu-layers 99 --llama-bench-devices "-ngl 99 -dev Vulkan0" -p 128 -n 32 "${args[@]}") ;;
  llm-rpc)
    # A ggml-rpc-server serves one client at a time, and each program keeps its connections while the other
    # runs: one pair of servers for each, on this machine's loopback, each server with a quarter of the cores.
    args=(--device "RPC[127.0.0.1:50152],RPC[127.0.0.1:50153]" --gpu-layers 99
          --llama-bench-devices "-ngl 99 --rpc 127.0.0.1:50154,127.0.0.1:50155" -p 128 -n 32 "${args[@]}") ;;
  esac
  if [[ " ${args[*]-} " != *" --model "* && " ${args[*]-} " != *" -m "* ]]; then
    models=$build/bench-models
    zelko_log "making the benchmark model in $models (once)"
    zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$models" --bench >&2
    args+=(--model "$models/bench-llama-100m.gguf")
  fi
  echo "before     $(uptime)"
  if [ "$backend" = llm-rpc ]; then
    server=$(zelko_in_env sh -c 'ls /usr/libexec/*/llama/bin/ggml-rpc-server | head -n 1')
    quarter=$(( threads / 4 > 0 ? threads / 4 : 1 ))
    zelko_in_env bash -c '
      server=$1 quarter=$2; shift 2
      pids=()
      for port in 50152 50153 50154 50155; do
        "$server" -H 127.0.0.1 -p $port -t $quarter >/dev/null 2>&1 &
        pids+=($!)
      done
      trap "kill ${pids[*]} 2>/dev/null" EXIT
      for port in 50152 50153 50154 50155; do
        for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
      done
      "$@"' _ "$server" "$quarter" "$build/bin/$program" --threads "$threads" "${args[@]}"
  else
    zelko_in_env "$build/bin/$program" --threads "$threads" "${args[@]}"
  fi
  echo "after      $(uptime)"
  ;;
vlm)
  fixtures=$build/fixtures
  zelko_log "making the fixtures in $fixtures (once)"
  zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$fixtures" >&2
  zelko_in_env "$build/bin/vlm_bench" --fixtures "$fixtures" --threads "$threads" "$@"
  ;;
embedding)
  repeats=${1:-3}
  models=$build/bench-models
  vocab=$(dirname "$ZELKO_CHECKOUT")/shared/models/ggml-vocab-bert-bge.gguf
  [ -f "$vocab" ] || { zelko_log "missing $vocab"; exit 1; }
  mkdir -p "$models"
  # The project's BERT generator shaped like a small sentence encoder: 6 layers, 12 heads, 384 wide,
  # feed-forward 1536, with the real 30,522-token WordPiece vocabulary; random weights.
  for kind in mean rank; do
    out=$models/bench-bert-$kind.gguf
    [ -f "$out" ] && continue
    zelko_log "making $out"
    zelko_in_env python3 -c '
import sys
sys.path.insert(0, sys.argv[1])
import gguf_bert
# the generator takes its depth and widths from these module constants
gguf_bert.N_LAYER, gguf_bert.N_HEAD, gguf_bert.N_FF = 6, 12, 1536
gguf_bert.write_bert(sys.argv[2], name="bench-bert-" + sys.argv[3], pooling=sys.argv[3], seed=2024,
                     vocab_from=sys.argv[4], n_embd=384)
' "$ZELKO_CHECKOUT/tests/fixtures" "$out.tmp" "$kind" "$vocab"
    mv "$out.tmp" "$out"
  done
  zelko_in_env "$build/bin/embedding_bench" "$models/bench-bert-mean.gguf" "$models/bench-bert-rank.gguf" "$repeats"
  ;;
grammar)
  models=$build/bench-models
  zelko_log "making the benchmark models in $models (once)"
  zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$models" --bench-vocab >&2
  cpus=${ZELKO_BENCH_CPUS:-2,3}
  work=$build/grammar-bench
  mkdir -p "$work"
  echo "cores      $cpus (taskset -c)"
  echo "before     $(uptime)"
  zelko_in_env taskset -c "$cpus" "$build/bin/grammar_bench" --threads 2 --work "$work" \
    --model "$models/bench-llama-32k.gguf" --model "$models/bench-llama-150k.gguf" "$@"
  echo "after      $(uptime)"
  ;;
esac
