# Shared by the project's scripts: makes (once) and enters the Debian unstable build root that carries
# llama.cpp 0.7.0 and the toolchain, or uses the host directly when it already has them.
#
# As root, the root is made by debootstrap and entered with chroot in a private mount namespace. As
# anyone else, it is made by mmdebstrap and entered with chroot in a user namespace in which uid 0 is the
# caller and uids 1-65536 are the caller's subordinate ids (/etc/subuid, /etc/subgid): files the build
# writes into the checkout stay the caller's, and the root's own users (_apt, nobody) exist inside.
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
  clang llvm libclang-rt-dev libfuzzer-dev ccache chromium
  libggml0-backend-vulkan mesa-vulkan-drivers libggml0-backend-rpc iproute2 nftables python3-jinja2
)

zelko_log() { printf '\033[1m[zelko]\033[0m %s\n' "$*" >&2; }

_apt_opts=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -o Dpkg::Use-Pty=0)

_privileged() { [ "$(id -u)" = 0 ]; }

# A root made by one kind of maker cannot be entered the other way (its files belong to other ids).
_root_manifest() {
  printf '%s\n' "sid ${ZELKO_MIRROR}" "${ZELKO_ROOT_PACKAGES[@]}"
  _privileged || echo "unshare"
}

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
  _remove_tree "$partial"
  mkdir -p "$(dirname "$ZELKO_ROOT")"
  zelko_log "creating the Debian unstable build root in $ZELKO_ROOT (about a minute)"
  if _privileged; then _bootstrap "$partial"; else _bootstrap_unprivileged "$partial"; fi || return 1
  _chroot_run "$partial" / dpkg-query -W -f '${Package} ${Version}\n' >"$partial/.zelko-installed"
  _root_manifest >"$partial/.zelko-manifest"
  _remove_tree "$ZELKO_ROOT"
  mv "$partial" "$ZELKO_ROOT"
  mv "$partial.log" "$ZELKO_ROOT.log"
  zelko_log "build root ready: $(grep -E '^libllama-dev ' "$ZELKO_ROOT/.zelko-installed")"
}

_bootstrap() {
  local partial=$1
  if ! command -v debootstrap >/dev/null; then
    zelko_log "installing debootstrap on the host"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  debootstrap --variant=minbase sid "$partial" "$ZELKO_MIRROR" >"$partial.log" 2>&1 \
    || { tail -n 20 "$partial.log" >&2; zelko_log "debootstrap failed (log: $partial.log)"; return 1; }
  zelko_log "installing packages into the build root"
  _chroot_run "$partial" / apt-get "${_apt_opts[@]}" update -qq >>"$partial.log" 2>&1 \
    && _chroot_run "$partial" / env DEBIAN_FRONTEND=noninteractive apt-get "${_apt_opts[@]}" install -y -qq \
         "${ZELKO_ROOT_PACKAGES[@]}" >>"$partial.log" 2>&1 \
    || { tail -n 20 "$partial.log" >&2; zelko_log "apt-get failed in the build root (log: $partial.log)"; return 1; }
  _chroot_run "$partial" / apt-get clean
}

# mmdebstrap runs as uid 0 of the caller's user namespace rather than making one of its own: its own puts
# the root's uid 0 at the first subordinate id, and the root's files would then not be the caller's.
# As root there, it still unshares its mount and pid namespaces and cleans the package cache at the end.
_bootstrap_unprivileged() {
  local partial=$1 packages
  packages=$(IFS=,; echo "${ZELKO_ROOT_PACKAGES[*]}")
  _in_userns mmdebstrap --mode=unshare --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' \
      --aptopt='APT::Install-Recommends "false"' --include="$packages" sid "$partial" "$ZELKO_MIRROR" \
      >"$partial.log" 2>&1 \
    || { tail -n 20 "$partial.log" >&2; zelko_log "mmdebstrap failed (log: $partial.log)"; return 1; }
}

# A root made without root holds files of subordinate ids, which only the user namespace may remove.
_remove_tree() {
  if _privileged; then rm -rf --one-file-system "$1"
  elif [ -e "$1" ]; then _in_userns rm -rf --one-file-system "$1"
  fi
}

# Runs a command in a new user and mount namespace with the caller as uid 0 and its subordinate ids
# as uids 1-65536 (newuidmap and newgidmap set the maps).
_in_userns() {
  local uids gids
  uids=$(_subid_range /etc/subuid) gids=$(_subid_range /etc/subgid)
  unshare --map-root-user --map-users="${uids% *},1,65536" --map-groups="${gids% *},1,65536" --mount -- "$@"
}

# Prints "START COUNT" of the caller's first subordinate range of at least 65536 ids in FILE.
_subid_range() {
  awk -F: -v name="$(id -un)" -v uid="$(id -u)" \
    '($1 == name || $1 == uid) && $3 >= 65536 { print $2, $3; found = 1; exit } END { exit !found }' "$1"
}

# Runs a command inside ROOT with proc and dev mounted and the checkout (and the shared folder beside
# it, which holds the test models) bind-mounted at their own paths. The private mount namespace takes
# every mount away when the command ends. In a user namespace a new proc needs a pid namespace of its
# own too (which would make the command its init), so the host's proc is bound there instead.
_chroot_run() {
  local root=$1 cwd=$2
  shift 2
  local shared enter=(unshare --mount --fork --) proc=new
  shared=$(dirname "$ZELKO_CHECKOUT")/shared
  _privileged || enter=(_in_userns) proc=bind
  "${enter[@]}" /bin/bash -euc '
    root=$1 cwd=$2 checkout=$3 shared=$4 proc=$5; shift 5
    mount --make-rprivate /
    if [ "$proc" = bind ]; then mount --rbind /proc "$root/proc"; else mount -t proc proc "$root/proc"; fi
    mount --rbind /dev "$root/dev"
    mkdir -p "$root$checkout"
    mount --bind "$checkout" "$root$checkout"
    if [ -d "$shared" ]; then mkdir -p "$root$shared"; mount --bind "$shared" "$root$shared"; fi
    # The host'"'"'s trust store, so that npm and pip inside reach registries through the host'"'"'s TLS setup.
    bundle=/etc/ssl/certs/ca-certificates.crt
    if [ -f "$bundle" ] && [ -f "$root$bundle" ]; then mount --bind -o ro "$bundle" "$root$bundle"; fi
    exec /usr/sbin/chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CI="${CI:-}" GGML_NO_BACKTRACE=1 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt ${ZELKO_EXTRA_ENV:-} \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' _ "$root" "$cwd" "$ZELKO_CHECKOUT" "$shared" "$proc" "$@"
}

ZELKO_MODE=
zelko_env_ready() {
  if [ "${ZELKO_USE_HOST:-}" = 1 ] || { [ -z "${ZELKO_USE_HOST:-}" ] && _host_has_toolchain; }; then
    ZELKO_MODE=host
    return 0
  fi
  ZELKO_MODE=root
  _privileged || _userns_ready || return 1
  _root_current && return 0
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

# Without root: stops before any work when the host lacks a piece, with the one line that mends it.
_userns_ready() {
  local missing=() me
  _root_current || command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
  { command -v newuidmap && command -v newgidmap; } >/dev/null || missing+=(uidmap)
  if [ ${#missing[@]} -gt 0 ]; then
    zelko_log "without root, the build root is made and entered with ${missing[*]// / and }, missing on this host; install them with:"
    printf '  sudo apt-get install -y %s\n' "${missing[*]}" >&2
    return 1
  fi
  me=$(id -un)
  if ! _subid_range /etc/subuid >/dev/null || ! _subid_range /etc/subgid >/dev/null; then
    zelko_log "$me has no 65536 subordinate ids in /etc/subuid and /etc/subgid; add them with:"
    printf '  sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 %s\n' "$me" >&2
    return 1
  fi
  if ! unshare --user --map-root-user true 2>/dev/null; then
    zelko_log "this kernel refuses user namespaces to normal users (sysctl kernel.unprivileged_userns_clone," \
      "user.max_user_namespaces), which the build root needs without root: enable them, or run as root"
    return 1
  fi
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
