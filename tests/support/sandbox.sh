#!/bin/sh
# Runs a program with the sandbox of a systemd unit applied by hand, for a
# machine whose PID 1 is not systemd (run as root; the process keeps its pid
# through every step, each one exec'ing the next):
#   sandbox.sh UNIT PROGRAM [ARGS...]
# - a private mount namespace in which every file system is read-only
#   (ProtectSystem=strict) but /proc, /sys, /dev, the ReadWritePaths= and the
#   RuntimeDirectory= (under /run, made and given to the unit's user);
#   ProtectHome= covers /home, /root and /run/user with empty, closed
#   directories; PrivateDevices= gives a /dev of null, zero, full, random,
#   urandom and tty (and a log socket that is there already);
# - the user: DynamicUser= takes uid and gid 61200 (in systemd's range for
#   dynamic users), with no supplementary groups; the ReadWritePaths= under
#   /run are given to that user, as the owner of the router's run directory
#   would. Only under tests/support/sysview.sh, whose /run is a private tmpfs;
# - no capabilities (bounding, inheritable and ambient sets emptied) and
#   no_new_privs (setpriv), the unit's UMask=;
# - the seccomp filter of tests/support/unit_sandbox.py (system calls, address
#   families, no writable and executable memory).
# - what runs inside (this directory's unit_sandbox.py, the unit and the
#   program) is bound onto files under the private /run before ProtectHome=
#   hides /home and /root: a checkout there runs as one under /srv does.
# Not emulated: PrivateTmp= (the tests keep their store's socket and files in
# the machine's /tmp, which stays visible, read-only), ProtectKernel*=,
# ProtectClock=, ProtectControlGroups= and ProtectHostname= beyond what
# the read-only mounts, the missing capabilities and the system call filter
# already refuse.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
unit=$(readlink -f "$1")
program=$2
shift 2
case $program in
  */*) program=$(readlink -f "$program") ;;
esac
eval "$(/usr/bin/python3 "$here/unit_sandbox.py" settings "$unit")"
if [ -n "$SB_CapabilityBoundingSet$SB_AmbientCapabilities" ]; then
  echo "sandbox.sh: only a unit without capabilities is emulated" >&2
  exit 1
fi
export SB_USER SB_RW SB_RUNTIME SB_ProtectSystem SB_ProtectHome SB_PrivateDevices SB_NoNewPrivileges SB_UMask \
  SB_CapabilityBoundingSet SB_AmbientCapabilities
exec unshare -m sh -eu -c '
here=$1 unit=$2 program=$3
shift 3
. "$here/small_dev.sh"
mount --make-rprivate /
# Only inside tests/support/sysview.sh, whose /run is a tmpfs of its own: nothing
# here may change the machine'"'"'s /run.
awk "\$5 == \"/run\" {print \$0}" /proc/self/mountinfo | grep -q " vumoq-run " || {
  echo "sandbox.sh: run it under tests/support/sysview.sh" >&2
  exit 1
}
case $SB_USER in
  dynamic) uid=61200 gid=61200 ;;
  root) uid=0 gid=0 ;;
  *) uid=$(id -u "$SB_USER") gid=$(id -g "$SB_USER") ;;
esac
writable=""
for d in $SB_RUNTIME; do
  mkdir -p "/run/$d"
  chown "$uid:$gid" "/run/$d"
  chmod 0755 "/run/$d"
  writable="$writable /run/$d"
done
for p in $SB_RW; do
  p=${p#-}
  [ -e "$p" ] || continue
  p=$(readlink -f "$p")
  case $p in
    /run/*) chown "$uid:$gid" "$p" ;;
  esac
  writable="$writable $p"
done
# VUMOQ_SANDBOX_WRITABLE: further writable directories, for what a test
# runs under the daemon (its stand-ins keep records there).
for p in ${VUMOQ_SANDBOX_WRITABLE:-}; do
  [ -d "$p" ] && writable="$writable $(readlink -f "$p")"
done
for p in $writable; do
  mount --bind "$p" "$p"
done
if [ "$SB_PrivateDevices" = yes ]; then
  dev=$(mktemp -d /run/.sandbox-dev.XXXXXX)
  small_dev "$dev" sandbox-dev
  if [ -S /dev/log ]; then
    : >"$dev/log"
    mount --bind /dev/log "$dev/log"
  fi
  mkdir "$dev/pts" "$dev/shm"
  mount --move "$dev" /dev
fi
# The files the sandboxed side runs, each bound onto an empty file of the
# private /run: ProtectHome= below hides a checkout under /home or /root
# from the daemon'"'"'s user, and a bound file needs only its own mode (the
# read-only pass below covers these mounts too). A program given by name
# alone comes from PATH, which stays visible.
stage=/run/.sandbox-exec
mkdir -p "$stage"
chmod 0755 "$stage"
for f in "$here/unit_sandbox.py" "$unit"; do
  : >"$stage/${f##*/}"
  mount --bind "$f" "$stage/${f##*/}"
done
unit=$stage/${unit##*/}
case $program in
  */*)
    mkdir -p "$stage/bin"
    : >"$stage/bin/${program##*/}"
    mount --bind "$program" "$stage/bin/${program##*/}"
    program=$stage/bin/${program##*/}
    ;;
esac
if [ "$SB_ProtectHome" = yes ]; then
  for d in /home /root /run/user; do
    [ -d "$d" ] && mount -t tmpfs -o mode=0000 sandbox-home "$d"
  done
fi
if [ "$SB_ProtectSystem" = strict ]; then
  # Every mount point, deepest last, but the kernel interfaces and the
  # writable paths: read-only.
  awk "{print \$5}" /proc/self/mountinfo | sort -u | while read -r mp; do
    case $mp in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;;
    esac
    keep=""
    for w in $writable; do
      [ "$mp" = "$w" ] && keep=1
    done
    [ -n "$keep" ] || mount -o remount,bind,ro "$mp" 2>/dev/null || true
  done
fi
[ -n "$SB_UMask" ] && umask "$SB_UMask"
set -- --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all -- \
  /usr/bin/python3 "$stage/unit_sandbox.py" exec "$unit" "$program" "$@"
[ "$SB_NoNewPrivileges" = yes ] || [ "$SB_USER" = dynamic ] && set -- --no-new-privs "$@"
exec setpriv "$@"
' sandbox "$here" "$unit" "$program" "$@"
