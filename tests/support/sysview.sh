#!/bin/sh
# Runs a command in a private mount namespace where /etc/init.d,
# /var/run/tolvix and /usr/lib/vumoq are directories of a test root, so the
# daemon sees its platform paths without the host's being touched.
#   sysview.sh ROOT command [args...]
# ROOT holds etc/init.d, var/run/tolvix, usr/lib/vumoq and bin (put first on PATH).
# A ROOT/dev/log (a datagram socket the test listens on) stands in for the
# system log socket /dev/log; without it /dev is left as it is.
set -e
root=$1
shift
exec unshare -m sh -e -c '
root=$1 here=$2
shift 2
. "$here/small_dev.sh"
mount --make-rprivate /
mount --bind "$root/etc/init.d" /etc/init.d
# /var/run is /run: cover it with an empty tmpfs holding only tolvix.
mount -t tmpfs -o mode=0755 vumoq-run /run
mkdir -p /run/tolvix
mount --bind "$root/var/run/tolvix" /run/tolvix
# /usr/lib has no vumoq directory to mount over: a read-only overlay of
# /usr/lib under a layer that holds only an empty vumoq gives it one, and
# the directory of the test root is bound there. Where overlays cannot be mounted,
# a copy of /usr/lib on a tmpfs from bind mounts of its entries, with vumoq
# added, is moved over it (the tools used here still need the real one
# while it is built); that takes a process per entry, ten times the time.
mkdir -p "$root/.usrlib-top/vumoq"
if mount -t overlay -o "lowerdir=$root/.usrlib-top:/usr/lib" vumoq-usrlib /usr/lib 2>/dev/null; then
  mount --bind "$root/usr/lib/vumoq" /usr/lib/vumoq
else
  stage="$root/.usrlib"
  mkdir -p "$stage"
  mount -t tmpfs -o mode=0755 vumoq-usrlib "$stage"
  for e in /usr/lib/* /usr/lib/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n=${e##*/}
    if [ -L "$e" ]; then cp -P "$e" "$stage/$n"
    elif [ -d "$e" ]; then mkdir "$stage/$n"; mount --bind "$e" "$stage/$n"
    else : > "$stage/$n"; mount --bind "$e" "$stage/$n"
    fi
  done
  mkdir -p "$stage/vumoq"
  mount --bind "$root/usr/lib/vumoq" "$stage/vumoq"
  mount --move "$stage" /usr/lib
fi
# The host may have no /dev/log to mount over: build a small /dev with the
# devices the daemon and its commands use, and the socket of the test as log.
if [ -S "$root/dev/log" ]; then
  dev="$root/.dev"
  mkdir -p "$dev"
  small_dev "$dev" vumoq-dev
  : > "$dev/log"
  mount --bind "$root/dev/log" "$dev/log"
  mount --move "$dev" /dev
fi
PATH="$root/bin:$PATH"
export PATH
exec "$@"
' sysview "$root" "$(cd "$(dirname "$0")" && pwd)" "$@"
