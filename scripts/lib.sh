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

BUILD_PACKAGES="build-essential cmake pkg-config libjansson-dev libhiredis-dev libfcgi-dev libcurl4-openssl-dev"
RUN_PACKAGES="redis-server python3 python3-redis procps util-linux"

# build_tree DIR [cmake args...]: configures and builds one build tree.
build_tree() {
  dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)"
}
