"""The command output resources: debug commands, versions, connection-manager and flow-event dumps."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import threading

import pytest

import fcgi_client
from conftest import HERE, PREFIX, wait_for

pytestmark = pytest.mark.device

TEXT = b"Content-type: text/plain\r\n\r\n"
XML = b"Content-type: text/xml\r\n\r\n"
JSON = b"Content-type: application/json\r\n\r\n"
FIXTURES = os.path.join(HERE, "fixtures")

# path, header, command words as handed to the shell, whether the return code line follows
RESOURCES = [
    ("/api/debug/logread", TEXT, ["logread"], True),
    ("/api/debug/status", TEXT, ["brivane", "status"], True),
    ("/api/debug/ps", TEXT, ["ps"], True),
    ("/api/debug/version", TEXT, ["brivane", "version"], True),
    ("/api/debug/top", TEXT, ["top", "-b", "-n", "1"], True),
    ("/api/versions", TEXT, ["brivane", "print_versions"], False),
    ("/api/tovex_status", XML, ["tovex_dump.sh"], False),
    ("/api/events/flows", JSON, ["dump_flow_events_json"], False),
]


def by_path(rows):
    return [pytest.param(*r, id=r[0]) for r in rows]


ODD_BYTES = b'nul\x00 pct %s %d %% %n quote " \' back \\ high \xff\x80\xe9 end'
# The same bytes as a printf format of the shell (octal escapes, %% for %).
ODD_PRINTF = r"""'nul\000 pct %%s %%d %%%% %%n quote " \047 back \\ high \377\200\351 end'"""


def return_line(rc):
    return b"\r\n[Return code: %d]\r\n" % rc


def expected_body(out, debug, rc=0):
    return out + return_line(rc) if debug else out


@pytest.fixture
def fixtures(sysroot):
    """Every command stand-in, the init script included."""
    sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
    for name in ("brivane", "logread", "tovex_dump.sh", "dump_flow_events_json"):
        sysroot.install_fixture(name, "bin/" + name)
    return sysroot


def stand_in(sysroot, word, body):
    """An ad-hoc command on the daemon's PATH that also notes how it was called."""
    sysroot.script("bin/" + word, 'echo "$0 $*" >>"%s"\n%s' % (sysroot.path("calls"), body))


def calls(sysroot):
    p = sysroot.path("calls")
    if not os.path.exists(p):
        return []
    with open(p) as f:
        return [line.split(None, 1)[1].strip() if " " in line.strip() else "" for line in f]


@pytest.mark.parametrize("path,header,fixture,args,debug", by_path([
    ("/api/debug/logread", TEXT, "logread", [], True),
    ("/api/debug/status", TEXT, "brivane-init", ["status"], True),
    ("/api/debug/version", TEXT, "brivane-init", ["version"], True),
    ("/api/versions", TEXT, "brivane-init", ["print_versions"], False),
    ("/api/tovex_status", XML, "tovex_dump.sh", [], False),
    ("/api/events/flows", JSON, "dump_flow_events_json", [], False),
]))
def test_platform_stand_ins(fixtures, start_daemon, store, path, header, fixture, args, debug):
    out = subprocess.run([os.path.join(FIXTURES, fixture)] + args, stdout=subprocess.PIPE, check=True).stdout
    assert out
    r = start_daemon().request("GET", path)
    assert r.status == 200
    assert r.stdout == header + expected_body(out, debug)


def test_flow_events_are_json(fixtures, start_daemon, store):
    r = start_daemon().request("GET", "/api/events/flows")
    assert r.json()["events"][1]["event"] == "classified"


@pytest.mark.parametrize("path,header,words,debug", by_path(RESOURCES))
def test_output_relayed_unchanged(sysroot, start_daemon, store, path, header, words, debug):
    """The command text reaches the shell as it stands; odd bytes pass untouched, nothing is added."""
    stand_in(sysroot, words[0], "printf %s\n" % ODD_PRINTF)
    r = start_daemon().request("GET", path)
    assert r.status == 200
    assert r.stdout == header + expected_body(ODD_BYTES, debug)
    assert calls(sysroot) == [" ".join(words[1:])]


def test_long_output_relayed_whole(sysroot, start_daemon, store):
    payload = bytes(range(256)) * 800 + b"tail without newline"
    sysroot.write("payload", payload)
    stand_in(sysroot, "logread", 'cat "%s"\n' % sysroot.path("payload"))
    r = start_daemon().request("GET", "/api/debug/logread")
    assert r.body == payload + return_line(0)


@pytest.mark.parametrize("script,rc", [
    ("exit 0", 0),
    ("echo partial; exit 1", 256),
    ("exit 3", 768),
], ids=["silent-success", "exit-1", "exit-3"])
def test_debug_return_code_is_raw_wait_status(sysroot, start_daemon, store, script, rc):
    stand_in(sysroot, "logread", script + "\n")
    r = start_daemon().request("GET", "/api/debug/logread")
    out = b"partial\n" if "partial" in script else b""
    assert r.stdout == TEXT + out + return_line(rc)


@pytest.mark.parametrize("path,header,words,debug",
                         by_path(r for r in RESOURCES if r[2][0] not in ("logread", "ps", "top")))
def test_missing_command(sysroot, start_daemon, store, path, header, words, debug):
    """The shell runs but finds no such command: exit code 127, nothing logged by the daemon."""
    d = start_daemon()
    r = d.request("GET", path)
    assert r.status == 200
    assert r.stdout == header + expected_body(b"", debug, 127 * 256)
    assert "Couldn't run" not in d.log()


def test_command_stderr_is_not_relayed(sysroot, start_daemon, store):
    stand_in(sysroot, "logread", "echo out; echo 'complaint on stderr' >&2\n")
    d = start_daemon()
    r = d.request("GET", "/api/debug/logread")
    assert r.body == b"out\n" + return_line(0)
    assert wait_for(lambda: "complaint on stderr" in d.log())


def test_command_holds_only_its_standard_streams(sysroot, start_daemon, store):
    """A command sees none of the daemon's sockets or files; its stdout is the pipe."""
    # sh -c lists its own descriptors (those it inherited through the chain of
    # execs) from a child; the trailing ":" keeps sh from exec'ing ls itself.
    stand_in(sysroot, "logread", "exec /bin/sh -c 'ls -l /proc/$$/fd; :'\n")
    d = start_daemon()
    with d.connect() as c:  # a second, idle connection that must not leak either
        c.request(fcgi_client.make_params("GET", PREFIX + "/api"), keep_conn=True)
        r = d.request("GET", "/api/debug/logread")
    fds = {}
    for line in r.body.decode("utf-8", "replace").splitlines():
        if " -> " in line:
            left, target = line.split(" -> ", 1)
            fds[int(left.split()[-1])] = target
    assert sorted(fds) == [0, 1, 2], r.body
    assert fds[1].startswith("pipe:")


def test_real_ps_and_top(sysroot, start_daemon, store):
    if shutil.which("top") is None:
        stand_in(sysroot, "top", "echo 'top - 10:00:00 up 1 day'; echo '  PID USER  COMMAND'\n")
    d = start_daemon()
    for path in ("/api/debug/ps", "/api/debug/top"):
        r = d.request("GET", path)
        assert r.stdout.startswith(TEXT)
        assert b"PID" in r.body
        assert r.body.endswith(return_line(0)), r.body[-200:]


@pytest.mark.parametrize("path,header,words,debug", by_path(RESOURCES))
def test_other_methods_refused_without_running(sysroot, start_daemon, store, path, header, words, debug):
    stand_in(sysroot, words[0], "echo ran\n")
    d = start_daemon()
    for method in ("PUT", "POST", "DELETE"):
        r = d.request(method, path)
        assert r.stdout == (b"Status: 405 Method Not Allowed\r\n" + JSON +
                            b'{"error":"Unsupported Method: %s; (supported: GET)"}' % method.encode())
    assert calls(sysroot) == []


def limit_descriptors_to_current(d):
    """Leaves the daemon room for one more descriptor (the next connection): a pipe cannot be made."""
    for pid in d.server_pids():
        assert open("/proc/%d/comm" % pid).read().strip() == "vumoq"
        n = len(os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (n + 1, n + 1))


@pytest.mark.parametrize("path,header,words,debug",
                         by_path(r for r in RESOURCES if r[0] == "/api/debug/logread" or not r[3]))
def test_shell_cannot_start(fixtures, start_daemon, store, path, header, words, debug):
    d = start_daemon()
    limit_descriptors_to_current(d)
    r = d.request("GET", path)
    assert r.stdout == header + (return_line(-24) if debug else b"")
    assert "Couldn't run %s. (24)\n" % " ".join(words) in d.log()
    assert d.alive()


def test_client_gone_while_streaming(sysroot, start_daemon, store):
    """The command is read to its end; the daemon goes on serving."""
    sysroot.write("payload", b"x" * 3000000)
    stand_in(sysroot, "logread", 'cat "%s"; touch "%s"\n' % (sysroot.path("payload"), sysroot.path("done")))
    d = start_daemon()
    s = socket.create_connection(("127.0.0.1", d.port))
    params = fcgi_client.make_params("GET", PREFIX + "/api/debug/logread")
    s.sendall(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0") +
              fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params)) +
              fcgi_client.stream_records(fcgi_client.STDIN, 1, b""))
    s.recv(100)
    s.close()
    assert wait_for(lambda: os.path.exists(sysroot.path("done")), 20)
    r = d.request("GET", "/api/debug/version")
    assert r.stdout.startswith(TEXT) and r.body.endswith(return_line(127 * 256))
    assert d.alive()


@pytest.mark.parametrize("body", [
    'i=0; while [ $i -lt 300 ]; do echo "line $i"; sleep 0.1; i=$((i + 1)); done\n',
    "exec sleep 30\n",
], ids=["streaming", "silent"])
def test_termination_signal_while_command_runs(sysroot, start_daemon, store, body):
    started = sysroot.path("started")
    stand_in(sysroot, "logread", 'echo $$ >"%s.tmp" && mv "%s.tmp" "%s"\n%s' % (started, started, started, body))
    d = start_daemon()
    t = threading.Thread(target=_request_quietly, args=(d,), daemon=True)
    t.start()
    try:
        assert wait_for(lambda: os.path.exists(started), 10)
        # The command would run for 30 s; the daemon must not wait for it.
        assert d.stop(signal.SIGTERM, timeout=3) == -signal.SIGTERM
        assert "(INFO): Termination signal 15 received, exiting\n" in d.log()
    finally:
        if os.path.exists(started):
            try:
                os.kill(int(open(started).read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
    t.join(5)


def _request_quietly(d):
    try:
        d.request("GET", "/api/debug/logread", timeout=40)
    except Exception:  # the daemon ends under the request
        pass
