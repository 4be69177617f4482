"""The command recorders of the other tests: what they give is what reached the store."""
import os
import socket
import time

import pytest
import redis as redis_py

from round_proxy import RoundProxy
from resp_wire import read_reply
from store_monitor import StoreMonitor, cmd


@pytest.mark.parametrize("line,args", [
    (b'1700000000.000001 [0 unix:/tmp/r.sock] "GET" "k"', [b"GET", b"k"]),
    (b'1.2 [0 127.0.0.1:5] "SET" "a\\"b\\\\c" "\\x00\\xff\\xAB"', [b"SET", b'a"b\\c', b"\x00\xff\xab"]),
    (b'1.2 [0 lua] "SET" "\\n\\r\\t\\a\\b" "\\\\x41" ""', [b"SET", b"\n\r\t\a\b", b"\\x41", b""]),
])
def test_parse(line, args):
    assert StoreMonitor.parse(line) == args


def test_every_byte_comes_back_whole(store, monitor):
    value = bytes(range(256)) + b'\\"\\x41"'
    monitor.commands()
    store.set(value, value)
    store.get("second")
    assert monitor.commands() == [cmd("SET", value, value), cmd("GET", "second")]
    assert monitor.commands() == []


@pytest.fixture
def round_proxy(redis_server, tmpdir_path):
    p = RoundProxy(redis_server.sock, os.path.join(tmpdir_path, "rounds.sock"))
    yield p
    p.close()


def test_round_trips_are_the_waits_for_an_answer(store, round_proxy):
    """A client that waits for each answer costs a round trip per command; a pipeline, even one written
    in pieces, one; every command is relayed and answered as the store answers it."""
    c = redis_py.Redis(unix_socket_path=round_proxy.path)
    round_proxy.take()
    for i in range(3):
        c.set("k%d" % i, "v%d" % i)
    one_by_one = round_proxy.take()
    assert one_by_one.commands == [cmd("SET", "k%d" % i, "v%d" % i) for i in range(3)]
    assert len(one_by_one.rounds) == 3 and one_by_one.within(3, 3) and not one_by_one.within(3, 2)
    p = c.pipeline(transaction=False)
    for i in range(3):
        p.get("k%d" % i)
    assert p.execute() == [b"v0", b"v1", b"v2"]
    assert [len(r) for r in round_proxy.take().rounds] == [3]
    c.close()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(round_proxy.path)
    for piece in (b"*2\r\n$3\r\nGET\r\n$2\r\nk1\r\n", b"*2\r\n$3\r\nGE", b"T\r\n$2\r\nk2\r\n"):
        s.sendall(piece)
        time.sleep(round_proxy.QUIET / 5)
    f = s.makefile("rb")
    assert [read_reply(f), read_reply(f)] == [b"$2\r\nv1\r\n", b"$2\r\nv2\r\n"]
    s.close()
    pieces = round_proxy.take()
    assert pieces.rounds == [[cmd("GET", "k1"), cmd("GET", "k2")]]
    assert pieces.arguments(b"k") == [b"k1", b"k2"]
