#!/usr/bin/env bash
# Builds and runs the embedding benchmark. On first use it makes its two models with the project's BERT
# generator: a random-weight encoder and cross-encoder shaped like a small sentence encoder (6 layers,
# 12 heads, 384 wide, feed-forward 1536) with the real 30,522-token WordPiece vocabulary.
#   bench/embedding/run.sh [build folder (default: build/bench)] [repeats (default 3)]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/../../scripts/env.sh"
zelko_env_ready

build=${1:-$ZELKO_CHECKOUT/build/bench}
repeats=${2:-3}
models=$build/bench-models
vocab=$(dirname "$ZELKO_CHECKOUT")/shared/models/ggml-vocab-bert-bge.gguf
[ -f "$vocab" ] || { zelko_log "missing $vocab"; exit 1; }

cd "$ZELKO_CHECKOUT"
if [ ! -f "$build/CMakeCache.txt" ]; then
  zelko_in_env cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
zelko_in_env cmake --build "$build" --target embedding_bench zelko_plugin >&2

mkdir -p "$models"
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
