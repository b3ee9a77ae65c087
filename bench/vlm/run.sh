#!/usr/bin/env bash
# Builds and runs the VLM benchmark inside the build root on the generated fixtures (made on first use).
#   bench/vlm/run.sh [build folder (default: build/bench)] [vlm_bench options...]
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
zelko_in_env cmake --build "$build" --target vlm_bench zelko_plugin >&2

fixtures=$build/fixtures
zelko_log "making the fixtures in $fixtures (once)"
zelko_in_env python3 tests/fixtures/make_fixtures.py --out "$fixtures" >&2
zelko_in_env "$build/bin/vlm_bench" --fixtures "$fixtures" --threads "$(zelko_in_env nproc)" "$@"
