"""A store in front of the test's redis-server that counts what a request costs:
the commands the daemon sends and its round trips.

A round trip is what the daemon sends before it waits for an answer. The
proxy holds its answers until the daemon has sent nothing for QUIET seconds
(a daemon that waits for an answer sends nothing more), then relays every
command it holds to the real server, in order, and answers them all at
once: each such answer is one round trip. Commands that the daemon sends in
several writes without waiting in between thus count as one round trip,
and a daemon that waits for each answer counts one round trip per command.
"""
import os
import select
import socket
import threading

from resp_wire import bulk, read_reply, serve_unix

# A connect's own question, not part of any request.
SORT_RO_PROBE = [b"COMMAND", b"INFO", b"SORT_RO"]


def split_commands(buf):
    """The whole commands at the start of `buf` (lists of argument bytes) and the bytes left over."""
    out, pos = [], 0
    while pos < len(buf):
        if buf[pos:pos + 1] != b"*":
            raise ValueError("inline commands are not spoken here")
        end = buf.find(b"\r\n", pos)
        if end < 0:
            break
        n, p, args = int(buf[pos + 1:end]), end + 2, []
        for _ in range(n):
            e = buf.find(b"\r\n", p)
            if e < 0 or len(buf) < e + 2 + int(buf[p + 1:e]) + 2:
                return out, buf[pos:]
            size = int(buf[p + 1:e])
            args.append(buf[e + 2:e + 2 + size])
            p = e + 2 + size + 2
        out.append(args)
        pos = p
    return out, buf[pos:]


class RoundProxy:
    # Long enough that a daemon never pauses that long between two writes without waiting, also when it
    # runs under the sanitizers or an emulator.
    QUIET = 0.2 if os.environ.get("VUMOQ_EMULATED") == "1" or os.environ.get("VUMOQ_SANITIZED") == "1" else 0.05

    def __init__(self, upstream, path):
        self.upstream = upstream
        self.path = path
        self.lock = threading.Lock()
        self.rounds = []  # each round trip's commands, in order
        self.lsn = serve_unix(path, self._serve)

    def _serve(self, c):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        uf = up.makefile("rb")
        pending = b""
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                pending += data
                # Everything the daemon sends before it goes quiet is one round trip.
                while True:
                    ready, _, _ = select.select([c], [], [], self.QUIET)
                    if not ready:
                        cmds, rest = split_commands(pending)
                        if cmds and not rest:
                            break
                        continue  # half a command: the daemon is still sending
                    more = c.recv(65536)
                    if not more:
                        return
                    pending += more
                pending = b""
                up.sendall(b"".join(b"*%d\r\n" % len(a) + b"".join(bulk(x) for x in a) for a in cmds))
                answers = b"".join(read_reply(uf) for _ in cmds)
                with self.lock:
                    self.rounds.append([a for a in cmds if a != SORT_RO_PROBE])
                c.sendall(answers)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            c.close()
            up.close()

    def take(self):
        """(commands, round trips) since the start or the last call, as a Cost."""
        with self.lock:
            rounds = [r for r in self.rounds if r]
            self.rounds = []
        return Cost(rounds)

    def close(self):
        self.lsn.close()


class Cost:
    """What a request sent to the store: `rounds`, each round trip's commands."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.commands = [a for r in rounds for a in r]

    def within(self, commands, rounds):
        """True when the request sent at most `commands` commands in at most `rounds` round trips."""
        return len(self.commands) <= commands and len(self.rounds) <= rounds

    def arguments(self, part):
        """Every argument sent that holds the bytes `part`."""
        return [a for c in self.commands for a in c[1:] if part in a]

    def names(self):
        """The command names sent, upper case, in order."""
        return [a[0].upper() for a in self.commands]

    def __repr__(self):
        return "Cost(%d commands in %d round trips: %s)" % (
            len(self.commands), len(self.rounds),
            [[b" ".join(a[:2]).decode("utf-8", "replace") for a in r] for r in self.rounds])
