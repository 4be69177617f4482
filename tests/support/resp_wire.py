"""The store's wire protocol as the tests' proxies speak it: RESP values and commands read from a
socket's file, a bulk text, and a unix socket served by a thread per connection."""
import os
import socket
import threading


def read_line(f):
    line = f.readline()
    if not line:
        raise EOFError
    return line


def read_reply(f):
    """One whole RESP value from f, as the bytes that came."""
    line = read_line(f)
    kind = line[:1]
    if kind in (b"+", b"-", b":"):
        return line
    if kind == b"$":
        n = int(line[1:])
        return line + (f.read(n + 2) if n >= 0 else b"")
    if kind == b"*":
        n = int(line[1:])
        return line + b"".join(read_reply(f) for _ in range(max(n, 0)))
    raise ValueError("unexpected %r" % line)


def read_command(f):
    line = read_line(f)
    if line[:1] != b"*":
        raise ValueError("inline commands are not spoken here")
    args = []
    for _ in range(int(line[1:])):
        n = int(read_line(f)[1:])
        args.append(f.read(n + 2)[:-2])
    return args


def serve_unix(path, handle):
    """A listening unix socket at `path`; `handle` serves each connection in a thread of its own
    until the socket is closed."""
    lsn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    lsn.bind(path)
    if os.environ.get("VUMOQ_SANDBOXED"):
        os.chmod(path, 0o777)  # the daemon runs as the unit's own user there
    lsn.listen(8)

    def accept():
        while True:
            try:
                c, _ = lsn.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return lsn


def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)
