#!/usr/bin/env bash
# Configures and builds the project in the build environment.
#   scripts/build.sh [--sanitize address|thread] [--windows] [--fuzz] [--werror|--no-werror] [extra CMake arguments...]
# --windows cross-builds for 64-bit Windows with MinGW-w64 into build/windows.
# --fuzz builds the libFuzzer targets with clang (address and undefined checks) into build/fuzz;
# scripts/fuzz.sh runs them.
# Warnings are errors in every g++ build, as in CI, so that a warning fails here first; --no-werror
# turns that off for a build in progress.
# Prints the build folder on its last line.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

sanitize=
windows=
fuzz=
werror=ON
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --sanitize) sanitize=$2; shift 2 ;;
    --werror) werror=ON; shift ;;
    --no-werror) werror=OFF; shift ;;
    --windows) windows=1; shift ;;
    --fuzz) fuzz=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

zelko_env_ready
build_dir="$ZELKO_CHECKOUT/build/$ZELKO_MODE${sanitize:+-$sanitize}"
build_type=Release
[ -n "$sanitize" ] && build_type=RelWithDebInfo
if [ -n "$windows" ]; then
  [ -n "$sanitize" ] && { zelko_log "--sanitize and --windows do not go together"; exit 2; }
  build_dir="$ZELKO_CHECKOUT/build/windows"
  extra=(-DCMAKE_TOOLCHAIN_FILE="$ZELKO_CHECKOUT/cmake/toolchains/mingw-w64-x86_64.cmake" "${extra[@]}")
fi
targets=()
if [ -n "$fuzz" ]; then
  [ -n "$sanitize$windows" ] && { zelko_log "--fuzz goes with neither --sanitize nor --windows"; exit 2; }
  build_dir="$ZELKO_CHECKOUT/build/fuzz"
  build_type=RelWithDebInfo
  sanitize=fuzzer
  werror=OFF  # the g++ builds are the warning gate; clang warns differently
  extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELKO_FUZZ=ON -DZELKO_BUILD_TESTS=OFF "${extra[@]}")
  targets=(--target zelko_fuzzers)
fi
cd "$ZELKO_CHECKOUT"
# ccache (in the build root) keeps compiled objects across reconfigurations and build folders. No
# CCACHE_BASEDIR: it would turn __FILE__ into a relative path, and log lines name their source from it.
launcher=()
zelko_in_env sh -c 'command -v ccache' >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
zelko_in_env cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=$build_type \
  -DZELKO_SANITIZE="$sanitize" -DZELKO_WERROR=$werror "${launcher[@]}" "${extra[@]}" >/dev/null
zelko_in_env cmake --build "$build_dir" "${targets[@]}" >&2
echo "$build_dir"
