#!/usr/bin/env bash
# Builds everything and runs the whole test suite (CTest) in the build environment.
#   scripts/test.sh [--sanitize address|thread | --windows] [ctest arguments...]
# --windows: the MinGW-w64 cross build (build/windows) and its tests under Wine.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build_args=()
if [ "${1:-}" = --sanitize ]; then build_args=(--sanitize "$2"); shift 2; fi
if [ "${1:-}" = --windows ]; then build_args=(--windows); shift; fi
build_dir=$("$ZELKO_CHECKOUT/scripts/build.sh" "${build_args[@]}" | tail -n 1)
zelko_env_ready
cd "$build_dir"
zelko_in_env ctest --output-on-failure -j "$(nproc)" "$@"
