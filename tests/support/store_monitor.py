"""The commands that reach the private store, as MONITOR reports them."""
import re


def cmd(*args):
    """A command as StoreMonitor gives it: its arguments as bytes (text is UTF-8 encoded)."""
    return [a.encode("utf-8") if isinstance(a, str) else a for a in args]


class StoreMonitor:
    """Records, through MONITOR, every command that reaches the store, each as its
    list of argument bytes; commands() gives those since the start or its last call."""
    END = b"vumoq-test-monitor-end"
    SORT_RO_PROBE = [b"COMMAND", b"INFO", b"SORT_RO"]
    # MONITOR quotes every argument; inside, a backslash escapes '\\' and '"', names
    # \n \r \t \a \b, or gives any other unprintable byte as \xHH.
    _ARG = re.compile(rb'"((?:[^"\\]|\\.)*)"', re.S)
    _ESCAPE = re.compile(rb'\\(x[0-9a-fA-F]{2}|.)', re.S)
    _NAMED = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"a": b"\a", b"b": b"\b"}

    def __init__(self, client):
        """Starts recording on a connection of its own from `client`'s pool."""
        self.client = client
        self.mon = client.monitor()
        self.mon.__enter__()

    @classmethod
    def unescape(cls, quoted):
        """The bytes of one argument as MONITOR wrote it between its quotes."""
        def one(m):
            e = m.group(1)
            if len(e) == 3:
                return bytes([int(e[1:], 16)])
            return cls._NAMED.get(e, e)

        return cls._ESCAPE.sub(one, quoted)

    @classmethod
    def parse(cls, line):
        """The arguments of one MONITOR line: 'time [db client] "arg" "arg" ...'."""
        return [cls.unescape(a) for a in cls._ARG.findall(line.split(b"] ", 1)[1])]

    def commands(self):
        """Every command since the start or the last call; recording goes on."""
        self.client.echo(self.END)
        out = []
        while True:
            args = self.parse(self.mon.connection.read_response())
            if len(args) == 2 and args[0].upper() == b"ECHO" and args[1] == self.END:
                return out
            if args == self.SORT_RO_PROBE:
                continue  # a connect's own question, not part of any request
            out.append(args)

    def close(self):
        self.mon.__exit__(None, None, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
