"""The command recorder of the other tests: what it gives is what reached the store."""
import pytest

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
