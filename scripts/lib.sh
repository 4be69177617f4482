# Shared helpers of the scripts: package installation and the build.

# Installs the Debian packages named in $@ that are missing (needs root).
ensure_packages() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "== installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

BUILD_PACKAGES="build-essential cmake pkg-config libjansson-dev libhiredis-dev"
RUN_PACKAGES="redis-server python3 python3-redis procps util-linux"

# build_tree DIR [cmake args...]: configures and builds one build tree.
build_tree() {
  dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)"
}

# The router build, as OpenWrt's CMake rules make it: the armhf cross
# toolchain, Release with the package build's flags (-Os, and NDEBUG as the
# whole per-type set), prefix /usr, tests off, installed with DESTDIR into
# build-router/root (stripping is left to the packaging, as there).
# Optional arguments: another source tree and build directory.
ROUTER_PACKAGES="crossbuild-essential-armhf qemu-user libjansson-dev:armhf libhiredis-dev:armhf"
router_build() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "$0: the armhf architecture is not enabled (run as root to add it)" >&2
      exit 1
    fi
    dpkg --add-architecture armhf
  fi
  # shellcheck disable=SC2086
  ensure_packages $ROUTER_PACKAGES
  src=${1:-.}
  dir=${2:-build-router}
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$(cd "$src" && pwd)/deploy/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Os -DCMAKE_CXX_FLAGS=-Os \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)"
  DESTDIR="$PWD/$dir/root" cmake --install "$dir" >/dev/null
}
