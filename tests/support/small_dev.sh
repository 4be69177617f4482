# Sourced by sysview.sh and sandbox.sh: small_dev DIR NAME mounts a tmpfs
# named NAME on DIR and fills it with the devices the daemon and its
# commands use (bound from the host's) and the /dev/fd links, as a /dev
# to be moved over the real one.
small_dev() {
  mount -t tmpfs -o mode=0755 "$2" "$1"
  for n in null zero full random urandom tty; do
    [ -e "/dev/$n" ] || continue
    : >"$1/$n"
    mount --bind "/dev/$n" "$1/$n"
  done
  for n in fd stdin stdout stderr; do
    [ -L "/dev/$n" ] && cp -P "/dev/$n" "$1/$n"
  done
  return 0
}
