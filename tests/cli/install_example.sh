#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the streaming example against it twice (CMake package
# and pkg-config), and runs both on a generated model: what an application developer does.
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

test -f "$work/prefix/include/zelko/zelko.h"
test -f "$work/prefix/lib/libzelko.so" || test -n "$(find "$work/prefix" -name libzelko.so)"
plugin=$(find "$work/prefix" -path '*/llama_cpp/zelko_plugin.so')
test -n "$plugin" || { echo "plug-in not installed beside the runtime"; exit 1; }
test -x "$work/prefix/bin/zelko"

cmake -S "$source/examples/streaming" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

pc_dir=$(dirname "$(find "$work/prefix" -name zelko.pc)")
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/streaming-pc" "$source/examples/streaming/streaming.c" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs zelko)

model="$ZELKO_FIXTURES_DIR/llm-bpe.gguf"
for program in "$work/cmake-build/streaming" "$work/streaming-pc"; do
  out=$("$program" "$model" "Hello" 2>&1)
  echo "$out" | grep -q "stop: " || { echo "$program failed:"; echo "$out"; exit 1; }
done
# The installed program finds the installed plug-in with no setting.
"$work/prefix/bin/zelko" plugins --json | grep -q '"llama_cpp"'
echo "install example: ok"
