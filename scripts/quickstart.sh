#!/usr/bin/env bash
# Sets everything up (build root, build, model fixtures) and runs the main job: plug-ins and devices, a
# streamed completion, embeddings, a rerank and an image description through the zelko C interface.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build_dir=$("$ZELKO_CHECKOUT/scripts/build.sh" | tail -n 1)
zelko_env_ready
models=$(cd "$ZELKO_CHECKOUT/.." && pwd -P)/shared/models
fixtures="$build_dir/fixtures"
zelko_log "generating model fixtures in $fixtures"
zelko_in_env python3 "$ZELKO_CHECKOUT/tests/fixtures/make_fixtures.py" --out "$fixtures" >/dev/null
zelko_in_env "$build_dir/bin/zelko_quickstart" "$models" "$fixtures"
