"""A store in front of the test's redis-server that answers SCAN itself, in steps of its choosing.

Every other command goes to the real server unchanged. SCAN answers come
from a list of steps (lists of key names) that the test sets: step i
answers cursor i with the cursor of step i + 1 ("0" after the last), so
that a test can make a walk meet a key twice, or fail at a given step
(an error answer, or a closed connection, as a real store may; or an
answer of another shape).
"""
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


class ScanProxy:
    def __init__(self, upstream, path):
        self.upstream = upstream
        self.path = path
        self.steps = []
        self.fail_at = None  # (step, "error" | "close")
        self.scans = []      # the cursors asked for
        self.closed = False
        self.lsn = serve_unix(path, self._serve)

    def _scan(self, cursor):
        i = int(cursor)
        self.scans.append(i)
        if self.fail_at and self.fail_at[0] == i:
            return {"close": None, "error": b"-LOADING Redis is loading the dataset in memory\r\n",
                    "malformed": b":1\r\n"}[self.fail_at[1]]
        names = self.steps[i] if i < len(self.steps) else []
        nxt = b"%d" % (i + 1) if i + 1 < len(self.steps) else b"0"
        return b"*2\r\n" + bulk(nxt) + b"*%d\r\n" % len(names) + b"".join(bulk(n) for n in names)

    def _serve(self, c):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        cf, uf = c.makefile("rb"), up.makefile("rb")
        try:
            while True:
                args = read_command(cf)
                if args and args[0].upper() == b"SCAN":
                    out = self._scan(args[1])
                    if out is None:
                        return
                    c.sendall(out)
                    continue
                up.sendall(b"*%d\r\n" % len(args) + b"".join(bulk(a) for a in args))
                c.sendall(read_reply(uf))
        except (EOFError, OSError, ValueError):
            pass
        finally:
            c.close()
            up.close()

    def close(self):
        self.closed = True
        self.lsn.close()
