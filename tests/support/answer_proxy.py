"""A store in front of the test's redis-server that answers chosen commands itself.

Every command is read whole and recorded (`commands`, lists of argument
bytes). `answer(args)`, which the test sets, returns the bytes to answer
with instead of the real server's answer (a protocol value such as an
error line), or None to relay the command to the real server and its
answer back. An answer of b"" (CLOSE) closes the connection instead, as a
store that goes away does; RELAY_THEN_CLOSE relays the command and closes
the connection before its answer, as a store lost right after it took a
command. Pipelined commands are relayed one at a time,
in order.
"""
import socket

from resp_wire import bulk, read_command, read_reply, serve_unix

CLOSE = b""
RELAY_THEN_CLOSE = b"relay, then close"


class AnswerProxy:
    def __init__(self, upstream, path, answer=None):
        self.upstream = upstream
        self.path = path
        self.answer = answer or (lambda args: None)
        self.commands = []
        self.connections = 0
        self.closed = False
        self.lsn = serve_unix(path, self._serve)

    def _serve(self, c):
        self.connections += 1
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        cf, uf = c.makefile("rb"), up.makefile("rb")
        try:
            while True:
                args = read_command(cf)
                self.commands.append(args)
                out = self.answer(args)
                if out is None or out == RELAY_THEN_CLOSE:
                    up.sendall(b"*%d\r\n" % len(args) + b"".join(bulk(a) for a in args))
                    relayed = read_reply(uf)
                    if out == RELAY_THEN_CLOSE:
                        return
                    out = relayed
                elif out == CLOSE:
                    return
                c.sendall(out)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            c.close()
            up.close()

    def names(self):
        """The command names sent so far, upper case."""
        return [a[0].upper() for a in self.commands if a]

    def close(self):
        self.closed = True
        self.lsn.close()


def naming(key, reply):
    """An `answer` that gives `reply` to every command with `key` among its arguments."""
    key = key.encode() if isinstance(key, str) else key

    def answer(args):
        return reply if key in args[1:] else None
    return answer
