# Shared by the project's scripts: makes (once) and enters the Debian unstable build root that carries
# llama.cpp 0.7.0 and the toolchain, or uses the host directly when it already has them.
#
#   ZELKO_ROOT      folder of the build root (default: ~/.cache/zelko/sid-root, outside the checkout)
#   ZELKO_MIRROR    Debian mirror (default: http://deb.debian.org/debian)
#   ZELKO_USE_HOST  1: build on the host, 0: always use the root; unset: host only if it has llama.cpp 0.7.0
#
# Source this file, then call `zelko_env_ready` once and run commands with `zelko_in_env CMD...`.

set -euo pipefail

ZELKO_CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
ZELKO_ROOT=${ZELKO_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/zelko/sid-root}
ZELKO_MIRROR=${ZELKO_MIRROR:-http://deb.debian.org/debian}

# Everything the build, the tests and the demo need inside the root. Changing this list remakes the root.
ZELKO_ROOT_PACKAGES=(
  g++ cmake ninja-build pkgconf ca-certificates
  libllama-dev libggml-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libnlohmann-json-schema-validator-dev python3 python3-gguf python3-numpy python3-pil
  llama.cpp-tools llama.cpp-tools-extra llama.cpp-examples
  libcpp-httplib-dev nodejs npm python3-pytest python3-setuptools python3-pip python3-venv python3-jsonschema
  g++-mingw-w64-x86-64-posix mingw-w64-tools googletest wine wine64
  clang llvm libclang-rt-dev libfuzzer-dev ccache
)

zelko_log() { printf '\033[1m[zelko]\033[0m %s\n' "$*" >&2; }

_apt_opts=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -o Dpkg::Use-Pty=0)

_root_manifest() { printf '%s\n' "sid ${ZELKO_MIRROR}" "${ZELKO_ROOT_PACKAGES[@]}"; }

# True when the host itself can build: CMake finds llama 0.7.0 and the other development packages.
_host_has_toolchain() {
  command -v cmake >/dev/null && command -v ninja >/dev/null && command -v python3 >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  cat >"$probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(probe CXX)
find_package(llama 0.7.0 EXACT REQUIRED)
find_package(fmt 11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
CMAKE
  local ok=1
  cmake -S "$probe" -B "$probe/b" -G Ninja >/dev/null 2>&1 && python3 -c 'import gguf' 2>/dev/null && ok=0
  rm -rf "$probe"
  return $ok
}

# Makes the root in a sibling folder and moves it into place only when complete, so an interrupted
# run never leaves a root that looks usable.
_make_root() {
  local partial="${ZELKO_ROOT}.partial"
  if ! command -v debootstrap >/dev/null; then
    zelko_log "installing debootstrap on the host"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  rm -rf --one-file-system "$partial"
  mkdir -p "$(dirname "$ZELKO_ROOT")"
  zelko_log "creating the Debian unstable build root in $ZELKO_ROOT (about a minute)"
  debootstrap --variant=minbase sid "$partial" "$ZELKO_MIRROR" >"$partial.log" 2>&1 \
    || { tail -n 20 "$partial.log" >&2; zelko_log "debootstrap failed (log: $partial.log)"; return 1; }
  zelko_log "installing packages into the build root"
  _chroot_run "$partial" / apt-get "${_apt_opts[@]}" update -qq >>"$partial.log" 2>&1 \
    && _chroot_run "$partial" / env DEBIAN_FRONTEND=noninteractive apt-get "${_apt_opts[@]}" install -y -qq \
         "${ZELKO_ROOT_PACKAGES[@]}" >>"$partial.log" 2>&1 \
    || { tail -n 20 "$partial.log" >&2; zelko_log "apt-get failed in the build root (log: $partial.log)"; return 1; }
  _chroot_run "$partial" / apt-get clean
  _chroot_run "$partial" / dpkg-query -W -f '${Package} ${Version}\n' >"$partial/.zelko-installed"
  _root_manifest >"$partial/.zelko-manifest"
  rm -rf --one-file-system "$ZELKO_ROOT"
  mv "$partial" "$ZELKO_ROOT"
  mv "$partial.log" "$ZELKO_ROOT.log"
  zelko_log "build root ready: $(grep -E '^libllama-dev ' "$ZELKO_ROOT/.zelko-installed")"
}

# Runs a command inside ROOT with proc and dev mounted and the checkout (and the shared folder beside
# it, which holds the test models) bind-mounted at their own paths. The private mount namespace takes
# every mount away when the command ends.
_chroot_run() {
  local root=$1 cwd=$2
  shift 2
  local shared
  shared=$(dirname "$ZELKO_CHECKOUT")/shared
  unshare --mount --fork -- /bin/bash -euc '
    root=$1 cwd=$2 checkout=$3 shared=$4; shift 4
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mkdir -p "$root$checkout"
    mount --bind "$checkout" "$root$checkout"
    if [ -d "$shared" ]; then mkdir -p "$root$shared"; mount --bind "$shared" "$root$shared"; fi
    # The host'"'"'s trust store, so that npm and pip inside reach registries through the host'"'"'s TLS setup.
    bundle=/etc/ssl/certs/ca-certificates.crt
    if [ -f "$bundle" ] && [ -f "$root$bundle" ]; then mount --bind -o ro "$bundle" "$root$bundle"; fi
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CI="${CI:-}" GGML_NO_BACKTRACE=1 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt ${ZELKO_EXTRA_ENV:-} \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' _ "$root" "$cwd" "$ZELKO_CHECKOUT" "$shared" "$@"
}

ZELKO_MODE=
zelko_env_ready() {
  if [ "${ZELKO_USE_HOST:-}" = 1 ] || { [ -z "${ZELKO_USE_HOST:-}" ] && _host_has_toolchain; }; then
    ZELKO_MODE=host
    return 0
  fi
  ZELKO_MODE=root
  _root_current && return 0
  if [ "$(id -u)" != 0 ]; then
    zelko_log "making the build root needs root (debootstrap, unshare, chroot): run this script as root"
    return 1
  fi
  # One maker at a time; whoever waited finds the root made by the other.
  mkdir -p "$(dirname "$ZELKO_ROOT")"
  exec {lock_fd}>"$ZELKO_ROOT.lock"
  flock "$lock_fd"
  local rc=0
  _root_current || _make_root || rc=$?
  flock -u "$lock_fd"
  exec {lock_fd}>&-
  return $rc
}

_root_current() {
  [ -f "$ZELKO_ROOT/.zelko-manifest" ] && [ "$(_root_manifest)" = "$(cat "$ZELKO_ROOT/.zelko-manifest")" ]
}

# Runs a command in the build environment, in the current folder.
zelko_in_env() {
  if [ "$ZELKO_MODE" = host ]; then
    GGML_NO_BACKTRACE=1 "$@"
  else
    _chroot_run "$ZELKO_ROOT" "$(pwd -P)" "$@"
  fi
}
