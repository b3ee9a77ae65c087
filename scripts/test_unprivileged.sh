#!/usr/bin/env bash
# Proves that a normal user makes and enters the build root without root (scripts/env.sh's mmdebstrap and
# user namespace path): with a small package list, the root is made, a small CMake project that links
# llama.cpp is built and its GoogleTest test run by ctest inside it, and the user removes the root again.
#   scripts/test_unprivileged.sh
# As root (CI), it installs mmdebstrap and uidmap on the host when they are missing and runs the checks as
# a throwaway user that it makes and deletes. As a normal user, it runs them as that user, with a root
# of its own beside the real one. Where the kernel refuses user namespaces to normal users it says so
# and skips. The last line counts the checks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
test_user=zelko-unprivileged-test

log() { printf '\033[1m[test_unprivileged]\033[0m %s\n' "$*" >&2; }

# Root's part: the host packages, the user, a copy of the scripts the user can read, then the checks as
# that user with a clean environment.
as_root() {
  if ! command -v mmdebstrap >/dev/null || ! command -v newuidmap >/dev/null; then
    log "installing mmdebstrap and uidmap on the host"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap uidmap >/dev/null
  fi
  if id "$test_user" >/dev/null 2>&1; then userdel -r "$test_user" 2>/dev/null || true; fi
  useradd -m -s /bin/bash "$test_user"
  trap 'userdel -r "$test_user" 2>/dev/null || true' EXIT
  local home
  home=$(getent passwd "$test_user" | cut -d: -f6)
  grep -q "^$test_user:" /etc/subuid && grep -q "^$test_user:" /etc/subgid \
    || { log "useradd gave $test_user no subordinate ids in /etc/subuid and /etc/subgid"; return 1; }
  mkdir -p "$home/zelko/scripts"
  cp "$here/env.sh" "$here/test_unprivileged.sh" "$home/zelko/scripts/"
  chown -R "$test_user:" "$home/zelko"
  cd "$home"
  runuser -u "$test_user" -- env -i HOME="$home" USER="$test_user" LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
    TERM="${TERM:-dumb}" CI="${CI:-}" ZELKO_MIRROR="${ZELKO_MIRROR:-}" ZELKO_EXTRA_ENV="${ZELKO_EXTRA_ENV:-}" \
    bash "$home/zelko/scripts/test_unprivileged.sh"
}

passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); log "ok: $name"
  else failed=$((failed + 1)); log "FAILED: $name"
  fi
}

# The host tools are missing: env.sh stops before any work and prints the one line to install them.
stops_without_host_tools() {
  local bin=$work/bin-without-mmdebstrap out f
  mkdir -p "$bin"
  for f in /usr/bin/* /bin/*; do
    case ${f##*/} in mmdebstrap | newuidmap | newgidmap) ;; *) ln -sf "$f" "$bin/${f##*/}" ;; esac
  done
  if out=$(PATH=$bin ZELKO_USE_HOST=0 "$BASH" -c 'source "$1" && zelko_env_ready' _ "$here/env.sh" 2>&1); then
    echo "$out" >&2
    return 1
  fi
  grep -qx '  sudo apt-get install -y mmdebstrap uidmap' <<<"$out" && [ ! -e "$ZELKO_ROOT" ] || { echo "$out" >&2; return 1; }
}

makes_root() {
  local start=$SECONDS
  zelko_env_ready && [ "$ZELKO_MODE" = root ] && [ -f "$ZELKO_ROOT/.zelko-manifest" ] || return 1
  log "root made in $((SECONDS - start)) s"
}

# uid 0 inside is the caller; the root's own users map to subordinate ids, as apt's _apt needs.
maps_ids() {
  [ "$(zelko_in_env id -u)" = 0 ] && [ "$(zelko_in_env stat -c %u /root)" = 0 ] \
    && [ "$(zelko_in_env setpriv --reuid=_apt --regid=nogroup --clear-groups id -un)" = _apt ]
}

builds_and_tests() {
  mkdir -p "$project"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(unprivileged_probe CXX)
find_package(llama 0.7.0 EXACT REQUIRED)
find_package(GTest REQUIRED)
enable_testing()
add_executable(probe_test probe_test.cpp)
target_link_libraries(probe_test PRIVATE llama GTest::gtest_main)
add_test(NAME probe_test COMMAND probe_test)
CMAKE
  cat >"$project/probe_test.cpp" <<'CPP'
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <fstream>
#include <string>

TEST(UnprivilegedRoot, LlamaLoadsItsCpuBackend) {
  ggml_backend_load_all();
  llama_backend_init();
  EXPECT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  EXPECT_NE(std::string(llama_print_system_info()).find("CPU"), std::string::npos);
  llama_backend_free();
}

TEST(UnprivilegedRoot, WritesIntoTheCheckout) {
  std::ofstream("written-inside") << "ok\n";
  std::ifstream in("written-inside");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ok");
}
CPP
  (cd "$project" && zelko_in_env cmake -S . -B build -G Ninja >/dev/null \
    && zelko_in_env cmake --build build >/dev/null && cd build && zelko_in_env ctest --output-on-failure)
}

# Everything the build wrote into the checkout belongs to the caller outside, who can delete it.
outputs_are_callers() {
  [ -f "$project/build/written-inside" ] && [ -z "$(find "$project" ! -user "$(id -u)" -print -quit)" ]
}

reuses_root() {
  local out
  out=$( (zelko_env_ready) 2>&1) && ! grep -q creating <<<"$out"
}

# The root holds files of subordinate ids, yet its owner removes it without root.
removes_root() { _remove_tree "$ZELKO_ROOT" && [ ! -e "$ZELKO_ROOT" ]; }

as_user() {
  if ! unshare --user --map-root-user true 2>/dev/null; then
    log "SKIPPED: this kernel refuses user namespaces to normal users (kernel.unprivileged_userns_clone," \
      "user.max_user_namespaces), so the build root cannot be entered without root here"
    echo "unprivileged: 0 passed, 0 failed, 1 skipped"
    return 0
  fi
  export ZELKO_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/zelko/test-unprivileged-root ZELKO_USE_HOST=0
  source "$here/env.sh"
  # What a small build and test needs, not the whole list: the path is the same, the root a fraction.
  ZELKO_ROOT_PACKAGES=(g++ cmake ninja-build libllama-dev libggml-dev libgtest-dev)
  work=$ZELKO_CHECKOUT/build/unprivileged
  project=$work/project
  _remove_tree "$ZELKO_ROOT"
  rm -rf "$work"
  mkdir -p "$work"
  trap '_remove_tree "$ZELKO_ROOT"; rm -rf "$work" "$ZELKO_ROOT.lock" "$ZELKO_ROOT.log"' EXIT
  log "as $(id -un) (uid $(id -u)), root in $ZELKO_ROOT"
  check "without mmdebstrap and uidmap, stops with the line that installs them" stops_without_host_tools
  check "makes the build root without root" makes_root
  if [ "$failed" = 0 ]; then
    check "uid 0 inside is the caller, and the root's own users exist" maps_ids
    check "configures, builds and runs a ctest test inside" builds_and_tests
    check "what the build wrote belongs to the caller" outputs_are_callers
    check "the next call reuses the root" reuses_root
    check "the caller removes the root" removes_root
  fi
  echo "unprivileged: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}

if [ "$(id -u)" = 0 ]; then as_root; else as_user; fi
