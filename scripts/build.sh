#!/usr/bin/env bash
# Configures and builds the project in the build environment.
#   scripts/build.sh [--sanitize address|thread] [--werror] [extra CMake arguments...]
# Prints the build folder on its last line.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

sanitize=
werror=OFF
[ -n "${CI:-}" ] && werror=ON
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --sanitize) sanitize=$2; shift 2 ;;
    --werror) werror=ON; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

zelko_env_ready
build_dir="$ZELKO_CHECKOUT/build/$ZELKO_MODE${sanitize:+-$sanitize}"
build_type=Release
[ -n "$sanitize" ] && build_type=RelWithDebInfo
cd "$ZELKO_CHECKOUT"
# ccache (in the build root) keeps compiled objects across reconfigurations and build folders. No
# CCACHE_BASEDIR: it would turn __FILE__ into a relative path, and log lines name their source from it.
launcher=()
zelko_in_env sh -c 'command -v ccache' >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
zelko_in_env cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=$build_type \
  -DZELKO_SANITIZE="$sanitize" -DZELKO_WERROR=$werror "${launcher[@]}" "${extra[@]}" >/dev/null
zelko_in_env cmake --build "$build_dir" >&2
echo "$build_dir"
