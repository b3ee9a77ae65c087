#!/usr/bin/env bash
# Builds and runs the test suite (CTest) in the build environment.
#   scripts/test.sh                      the whole suite: the Linux build's tests (runtime, plug-in, program,
#                                        server with the official client, Python package), then the Windows
#                                        cross build's tests under Wine
#   scripts/test.sh --linux|--windows    one of the two
#   scripts/test.sh --sanitize address|thread   the Linux suite in a sanitizer build
#   scripts/test.sh [mode] [ctest arguments...]  extra arguments go to ctest (Linux only when no mode is given)
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

modes=(linux windows)
build_args=()
case ${1:-} in
  --sanitize) modes=(linux); build_args=(--sanitize "$2"); shift 2 ;;
  --linux) modes=(linux); shift ;;
  --windows) modes=(windows); shift ;;
esac
# A ctest filter names Linux tests unless the Windows suite was asked for by name.
[ $# -gt 0 ] && [ "${modes[*]}" = "linux windows" ] && modes=(linux)

for mode in "${modes[@]}"; do
  args=("${build_args[@]}")
  [ "$mode" = windows ] && args=(--windows)
  zelko_log "building and testing: $mode${build_args[*]:+ ${build_args[*]}}"
  build_dir=$("$ZELKO_CHECKOUT/scripts/build.sh" "${args[@]}" | tail -n 1)
  zelko_env_ready
  (cd "$build_dir" && zelko_in_env ctest --output-on-failure -j "$(nproc)" "$@")
done
