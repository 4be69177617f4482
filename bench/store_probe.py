#!/usr/bin/python3
"""Store probe: records the Redis commands that one request makes, by MONITOR and by the commandstats counters.

Used as a module by bench/harness.py:

    probe = StoreProbe(socket_path)
    result = probe.capture(lambda: do_one_request())
    result.commands     # [[b"GET", b"key"], ...] as the server received them
    result.stats_total  # calls counted by INFO commandstats for the request
    result.stats        # {"get": 17, "hget": 12, ...}
    write_replay_file(result.commands, path)   # for bench/store_replay

The probe uses its own connections: one in MONITOR mode and one redis-py
client for CONFIG RESETSTAT, the end marker (an ECHO) and INFO. Nothing else
may talk to the store during a capture.
"""
import os
import socket
import uuid

import redis

_IGNORED_STATS = ("config", "info", "echo", "monitor", "ping")


def parse_monitor_line(line):
    """The arguments of one MONITOR line (without the leading '+'), as bytes."""
    i = line.find(b"] ")
    if i < 0:
        return None
    s = line[i + 2:]
    args, n, pos = [], len(s), 0
    esc = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("a"): b"\a", ord("b"): b"\b",
           ord('"'): b'"', ord("\\"): b"\\"}
    while pos < n:
        while pos < n and s[pos] == 0x20:
            pos += 1
        if pos >= n:
            break
        if s[pos] != 0x22:
            return None
        pos += 1
        out = bytearray()
        while pos < n and s[pos] != 0x22:
            c = s[pos]
            if c == 0x5C and pos + 1 < n:
                d = s[pos + 1]
                if d == ord("x") and pos + 3 < n:
                    out.append(int(s[pos + 2:pos + 4], 16))
                    pos += 4
                    continue
                out += esc.get(d, bytes([d]))
                pos += 2
                continue
            out.append(c)
            pos += 1
        pos += 1
        args.append(bytes(out))
    return args


class Capture:
    def __init__(self, commands, stats, value):
        self.commands = commands
        self.stats = stats
        self.stats_total = sum(stats.values())
        self.value = value


class StoreProbe:
    def __init__(self, socket_path):
        self.path = socket_path
        self.client = redis.Redis(unix_socket_path=socket_path)

    def _stats(self):
        info = self.client.execute_command("INFO", "commandstats")
        out = {}
        for key, val in info.items():
            if not key.startswith("cmdstat_"):
                continue
            name = key[len("cmdstat_"):]
            if name.split("|")[0] in _IGNORED_STATS:
                continue
            calls = val.get("calls", 0) if isinstance(val, dict) else 0
            if calls:
                out[name] = int(calls)
        return out

    def capture(self, action, timeout=120.0):
        """Runs action() while recording the store's commands; returns a Capture."""
        mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mon.settimeout(timeout)
        mon.connect(self.path)
        try:
            mon.sendall(b"*1\r\n$7\r\nMONITOR\r\n")
            buf = b""
            while b"\r\n" not in buf:
                chunk = mon.recv(65536)
                if not chunk:
                    raise ConnectionError("MONITOR connection closed")
                buf += chunk
            first, _, buf = buf.partition(b"\r\n")
            if first != b"+OK":
                raise ConnectionError("MONITOR refused: %r" % first)
            self.client.config_resetstat()
            value = action()
            marker = ("bench-capture-end-" + uuid.uuid4().hex).encode()
            self.client.echo(marker)
            stats = self._stats()
            commands = []
            done = False
            while not done:
                while b"\r\n" in buf:
                    line, _, buf = buf.partition(b"\r\n")
                    if not line.startswith(b"+"):
                        continue
                    args = parse_monitor_line(line[1:])
                    if not args:
                        continue
                    if args[0].upper() == b"ECHO" and len(args) == 2 and args[1] == marker:
                        done = True
                        break
                    if args[0].lower().decode("latin-1") in _IGNORED_STATS:
                        continue
                    commands.append(args)
                if done:
                    break
                chunk = mon.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("MONITOR connection closed")
                buf += chunk
            return Capture(commands, stats, value)
        finally:
            mon.close()

    def close(self):
        self.client.close()


def write_replay_file(commands, path):
    """Writes commands in the format of bench/store_replay (hex arguments, one command a line)."""
    with open(path, "w") as f:
        for args in commands:
            f.write(" ".join(a.hex() for a in args))
            f.write("\n")
    return path


if __name__ == "__main__":
    import sys
    print("store_probe is a module of bench/harness.py", file=sys.stderr)
    sys.exit(os.EX_USAGE)
