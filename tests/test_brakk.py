"""The node reset page: the init script's "brakkle" output framed in HTML, byte for byte."""
import errno
import os
import resource

import pytest

import conftest

pytestmark = pytest.mark.device

HEAD = (b"Content-type: text/html\r\n\r\n<html><head><title>Vumoq FastCGI REST Debug module</title></head>"
        b"<body><h1>Dravo Node Reset (a.k.a. Brakkle)</h1>\r\n<pre>\r\n")
TAIL = b"</pre></body></html>\r\n"
EMFILE_TEXT = conftest.EMFILE_TEXT.encode()


def init_script(sysroot, body):
    """An init script that notes each call and answers "brakkle" with `body`."""
    sysroot.script("etc/init.d/brivane", 'echo "$*" >>"%s"\n%s' % (sysroot.path("calls"), body))


def calls(sysroot):
    p = sysroot.path("calls")
    return open(p).read().splitlines() if os.path.exists(p) else []


def test_reset_with_fixture(sysroot, start_daemon, store):
    sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
    r = start_daemon().request("PUT", "/api/debug/brakk")
    assert r.status == 200
    assert r.stdout.startswith(HEAD) and r.stdout.endswith(b"Node reset complete.\n" + TAIL)


@pytest.mark.parametrize("payload", [
    bytes(range(256)) * 10,                      # two full 1024-byte reads and half of one
    bytes(range(256)) * 8,                       # exactly two reads
    b'<b>100%s %d %n</b>\x00"quoted" &amp;\n',   # markup, formats and NUL stay as they are
    b"",
], ids=["2.5-chunks", "2-chunks", "odd-bytes", "empty"])
def test_output_framed_unchanged(sysroot, start_daemon, store, payload):
    sysroot.write("payload", payload)
    init_script(sysroot, 'cat "%s"\n' % sysroot.path("payload"))
    r = start_daemon().request("PUT", "/api/debug/brakk")
    assert r.stdout == HEAD + payload + TAIL
    assert calls(sysroot) == ["brakkle"]


def test_output_written_in_bursts(sysroot, start_daemon, store):
    """Reads that return less than a chunk are relayed with nothing between them."""
    init_script(sysroot, "printf 'first %%s part'; sleep 0.2; printf '\\000second'; sleep 0.2; echo third\n")
    r = start_daemon().request("PUT", "/api/debug/brakk")
    assert r.stdout == HEAD + b"first %s part\x00secondthird\n" + TAIL


@pytest.mark.parametrize("script", [None, "echo 'failed to reset' >&2; exit 4"], ids=["missing", "failing"])
def test_script_missing_or_failing(sysroot, start_daemon, store, script):
    """The shell starts either way: the page has an empty <pre> and status 200."""
    if script:
        init_script(sysroot, script + "\n")
    r = start_daemon().request("PUT", "/api/debug/brakk")
    assert r.stdout == HEAD + TAIL


def test_shell_cannot_start(sysroot, start_daemon, store):
    init_script(sysroot, "echo reset\n")
    d = start_daemon()
    for pid in d.server_pids():
        assert open("/proc/%d/comm" % pid).read().strip() == "vumoq"
        n = len(os.listdir("/proc/%d/fd" % pid))
        # Room for the connection only: no pipe can be made.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (n + 1, n + 1))
    r = d.request("PUT", "/api/debug/brakk")
    assert r.stdout == HEAD + b"FAILED: %d: %s\r\n" % (errno.EMFILE, EMFILE_TEXT) + TAIL
    assert calls(sysroot) == []


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
def test_other_methods_do_not_reset(sysroot, start_daemon, store, method):
    init_script(sysroot, "echo reset\n")
    r = start_daemon().request(method, "/api/debug/brakk")
    assert r.stdout == (b"Status: 405 Method Not Allowed\r\nContent-type: application/json\r\n\r\n"
                        b'{"error":"Unsupported Method: %s; (supported: PUT)"}' % method.encode())
    assert calls(sysroot) == []
