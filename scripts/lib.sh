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

# hiredis 1.x, the router's client library, from Debian 13 (trixie), by
# exact version, through an apt configuration of its own (sources, lists,
# caches under build-trixie/apt): nothing of it touches this machine's apt
# state, and nothing is installed. The mirror is the one this machine's
# own sources name.
TRIXIE_HIREDIS_VERSION=1.2.0-6+b3   # the binary packages (a rebuild of the source below)
TRIXIE_HIREDIS_SOURCE=1.2.0-6
TRIXIE_APT_DIR=${TRIXIE_APT_DIR:-$PWD/build-trixie/apt}

trixie_mirror() {
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's|^URIs:[[:space:]]*\([^[:space:]]*/debian\)/*$|\1|p' \
      -e 's|^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*/debian\)/*[[:space:]].*|\2|p' | head -1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# trixie_apt COMMAND [ARGS...]: apt-get on trixie's lists alone (updated
# once, kept in $TRIXIE_APT_DIR).
trixie_apt() {
  d=$TRIXIE_APT_DIR
  if [ ! -s "$d/updated" ]; then
    mkdir -p "$d/lists/partial" "$d/archives/partial" "$d/cache" "$d/parts"
    m=$(trixie_mirror)
    printf 'deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$m" \
      >"$d/sources.list"
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$m" \
      >>"$d/sources.list"
    _trixie_apt_get update -qq || return 1
    echo "$m" >"$d/updated"
  fi
  _trixie_apt_get "$@"
}
_trixie_apt_get() {
  d=$TRIXIE_APT_DIR
  apt-get -o Dir::Etc::SourceList="$d/sources.list" -o Dir::Etc::SourceParts="$d/parts" \
    -o Dir::State::Lists="$d/lists" -o Dir::Cache="$d/cache" -o Dir::Cache::Archives="$d/archives" \
    -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}

# fetch_trixie_hiredis PREFIX: libhiredis-dev and libhiredis1.1.0 of
# $TRIXIE_HIREDIS_VERSION unpacked (dpkg -x) into PREFIX, with a
# pkg-config file of its own in PREFIX/pkgconfig naming PREFIX (point
# PKG_CONFIG_PATH there). Kept once fetched.
fetch_trixie_hiredis() {
  prefix=$1
  [ -f "$prefix/pkgconfig/hiredis.pc" ] && return 0
  mkdir -p "$prefix/debs"
  (cd "$prefix/debs" && trixie_apt download -qq "libhiredis-dev=$TRIXIE_HIREDIS_VERSION" \
    "libhiredis1.1.0=$TRIXIE_HIREDIS_VERSION") || return 1
  for deb in "$prefix"/debs/*.deb; do dpkg -x "$deb" "$prefix/root"; done
  lib=$(dirname "$(find "$prefix/root" -name 'libhiredis.so.*' | head -1)")
  inc=$prefix/root/usr/include
  [ -f "$inc/hiredis/hiredis.h" ] && [ -d "$lib" ] || return 1
  mkdir -p "$prefix/pkgconfig"
  cat >"$prefix/pkgconfig/hiredis.pc.tmp" <<PC
includedir=$inc
libdir=$lib

Name: hiredis
Description: hiredis $TRIXIE_HIREDIS_VERSION of Debian 13, unpacked
Version: ${TRIXIE_HIREDIS_VERSION%-*}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -lhiredis
Cflags: -I\${includedir} -I\${includedir}/hiredis -D_FILE_OFFSET_BITS=64
PC
  mv "$prefix/pkgconfig/hiredis.pc.tmp" "$prefix/pkgconfig/hiredis.pc"
}

# fetch_trixie_hiredis_source DIR: the source package of hiredis
# $TRIXIE_HIREDIS_SOURCE (its .dsc, .orig and .debian tarballs), downloaded
# into DIR and not unpacked (dpkg-source -x DIR/hiredis_*.dsc does that).
fetch_trixie_hiredis_source() {
  dir=$1
  ls "$dir"/hiredis_*.dsc >/dev/null 2>&1 && return 0
  mkdir -p "$dir"
  (cd "$dir" && trixie_apt source --download-only -qq "hiredis=$TRIXIE_HIREDIS_SOURCE")
}
