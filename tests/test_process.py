"""The process against its surroundings: a standard error nobody reads, signals while a child runs,
refused options, the system log, and log lines that outside text cannot garble."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

import fcgi_client
from conftest import PREFIX, SYSVIEW, VUMOQ_BIN, daemon_pids, free_port, port_answers, unprefixed, wait_for
from figures import figures  # noqa: F401 (fixture)


def _cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def _ended_by(proc, sig, within):
    """True when `proc` ends by `sig` within `within` seconds."""
    try:
        return proc.wait(within) == -sig
    except subprocess.TimeoutExpired:
        return False


# ---- a standard error whose reader went away ----

@pytest.mark.parametrize("level", ["6", "7"])
def test_broken_stderr_neither_stalls_nor_spins(sysroot, store, redis_server, figures, level):
    r, w = os.pipe()
    os.close(r)  # the reader is gone before the daemon writes its first line
    port = free_port()
    proc = subprocess.Popen([SYSVIEW, sysroot.root, VUMOQ_BIN, "--port", str(port), "--log-level", level,
                             "--redis-unixsocket", redis_server.sock],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    try:
        assert wait_for(lambda: port_answers(port), 10)
        before = _cpu_ticks(proc.pid)
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR2):
            proc.send_signal(sig)
        for path in ("/api/events", "/api/nope", "/api/zones"):
            resp = fcgi_client.request(port, "GET", PREFIX + path, timeout=5)
            assert resp.app_status == 0 and resp.stdout.startswith(b"Content-type: ")
        time.sleep(1.0)
        spent = _cpu_ticks(proc.pid) - before
        # An idle daemon uses next to nothing; a writer spinning on EPIPE uses all of it.
        assert spent <= os.sysconf("SC_CLK_TCK") // 4, "used %d ticks in about a second" % spent
        t = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        assert _ended_by(proc, signal.SIGTERM, 1.0)
        figures("broken stderr at level %s: %d CPU ticks of %d/s over 3 requests, 3 signals and a second; "
                "SIGTERM ended it in %.3f s" % (level, spent, os.sysconf("SC_CLK_TCK"), time.monotonic() - t))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# ---- a signal while the pidof child runs ----

def test_sigint_while_pidof_runs_ends_the_process(sysroot, start_daemon, store, figures):
    started = sysroot.path("pidof-started")
    sysroot.script("bin/pidof", ': >"%s"\nsleep 2\nexit 1\n' % started)
    d = start_daemon()
    replies = []
    t = threading.Thread(target=lambda: replies.append(_quietly(d, "/api/meriko")), daemon=True)
    t.start()
    assert wait_for(lambda: os.path.exists(started), 10)
    d.proc.send_signal(signal.SIGINT)
    signalled = time.monotonic()
    # The child still runs for about two seconds: the process ends by SIGINT
    # within a second of that at the latest (it need not wait for the child).
    assert _ended_by(d.proc, signal.SIGINT, 3.0)
    figures("SIGINT during a 2 s pidof: ended by SIGINT %.3f s after the signal" % (time.monotonic() - signalled))
    t.join(5)


def _quietly(d, path):
    try:
        return d.request("GET", path, timeout=10)
    except (OSError, EOFError, ValueError):
        return None


def test_pidof_child_answer_is_read_as_before(sysroot, start_daemon, store):
    calls = sysroot.path("pidof-calls")
    sysroot.script("bin/pidof", 'echo "$*" >>"%s"\nexit 0\n' % calls)
    d = start_daemon()
    assert d.request("GET", "/api/meriko").json()["measuring"] is True
    sysroot.script("bin/pidof", 'echo "$*" >>"%s"\nkill -9 $$\n' % calls)
    assert d.request("GET", "/api/meriko").json()["measuring"] is False
    assert open(calls).read().splitlines() == ["meriko", "meriko"]
    assert d.alive()


# ---- refused options ----

def run_vumoq(sysroot, args, cwd=None):
    return subprocess.run([SYSVIEW, sysroot.root, VUMOQ_BIN] + args, capture_output=True, timeout=10, cwd=cwd)


@pytest.mark.parametrize("args,message", [
    (["--port", "0", "--log-level", "3"], "invalid --port '0': give a port number from 1 to 65535"),
    (["--port=99999"], "invalid --port '99999'"),
    (["-p", "http"], "invalid --port 'http'"),
    (["--redis-port", "70000"], "invalid --redis-port '70000'"),
    (["--log-level=verbose"], "invalid --log-level 'verbose': give a number from 0 to 7"),
    (["--host", "::1"], "invalid --host '::1'"),
    (["--host", "run/fcgi.sock"], "invalid --host 'run/fcgi.sock'"),
    (["--host=127.0.0.1:9001"], "invalid --host '127.0.0.1:9001'"),
    (["-d", "--debug-fastcgi"], "--debug-fastcgi cannot be used with --daemon"),
    (["--debug-fastcgi", "-d"], "--daemon cannot be used with --debug-fastcgi"),
])
def test_refused_option_ends_the_start(sysroot, redis_server, tmpdir_path, args, message):
    work = os.path.join(tmpdir_path, "work")
    os.makedirs(work)
    p = run_vumoq(sysroot, args + ["--redis-unixsocket", redis_server.sock], cwd=work)
    assert p.returncode == 64
    err = p.stderr.decode()
    assert err.startswith("vumoq: " + message), err
    assert "--help" in err
    assert "Connecting" not in err and "Listening" not in err
    assert os.listdir(work) == []  # no socket file made of the host text


# ---- the system log ----

class SyslogSocket:
    """A datagram socket at ROOT/dev/log, which the private view makes the daemon's /dev/log.
    Read all the time, as a system log daemon does: the sender blocks on a full queue."""

    def __init__(self, sysroot):
        path = sysroot.path("dev/log")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.messages = []
        self.done = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.done:
            try:
                self.messages.append(self.sock.recv(65536))
            except socket.timeout:
                pass
            except OSError:
                return

    def drain(self):
        return list(self.messages)

    def close(self):
        self.done = True
        self.reader.join(2)
        self.sock.close()


@pytest.fixture
def syslog_socket(sysroot):
    s = SyslogSocket(sysroot)
    yield s
    s.close()


def test_use_syslog_sends_each_class_at_its_priority(start_daemon, store, syslog_socket):
    d = start_daemon(["--use-syslog"], wait=False)
    assert wait_for(lambda: port_answers(d.port), 10)
    d.request("PUT", "/api/debug", prefix="")  # ERROR and WARNING
    d.request("GET", "/api/nope", extra={"HTTP_USER_AGENT": "evil\x1b[2J\x08"})  # NOTICE, VERBOSE
    d.proc.send_signal(signal.SIGHUP)  # INFO
    assert wait_for(lambda: any(b"SIGHUP" in m for m in syslog_socket.drain()), 5), b"".join(syslog_socket.drain()).decode()
    pids = daemon_pids(d.proc.pid)  # the daemon, and its workers: each line carries its sender's pid
    assert d.stop() == -signal.SIGTERM
    msgs = syslog_socket.drain()
    parsed = []
    for m in msgs:
        g = re.match(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d vumoq\[(\d+)\]: (.*)\Z", m, re.S)
        assert g, m
        assert int(g.group(2)) in pids
        parsed.append((int(g.group(1)), g.group(3)))
    facility = 3 << 3  # LOG_DAEMON

    def priority_of(text):
        found = [pri for pri, body in parsed if body.startswith(text) or text in body]
        assert found, (text, parsed)
        return set(found)

    assert priority_of(b"URI doesn't contain the prefix /cgi-bin/vumoq.\n") == {facility + 3}
    assert priority_of(b"Method PUT forbidden for /api/debug\n") == {facility + 4}
    assert priority_of(b"(NOTICE): Node not found for GET /cgi-bin/vumoq/api/nope\n") == {facility + 5}
    assert priority_of(b"(INFO): Listening on 127.0.0.1:%d\n" % d.port) == {facility + 6}
    assert priority_of(b"(INFO): SIGHUP received - nothing to reload\n") == {facility + 6}
    assert priority_of(b"agent evil\\x1b[2J\\x08\n") == {facility + 7}
    assert all(body.startswith(b"(VERBOSE: ") for pri, body in parsed if pri == facility + 7)
    assert d.log() == ""  # nothing on standard error


# ---- log lines and outside text ----

def test_outside_text_cannot_garble_the_log(daemon, store):
    daemon.request("GET", b"/api/\xffnope\x1b[1A", prefix=PREFIX.encode(),
                   extra={"HTTP_USER_AGENT": b"agent\x1b[31m\x08\r\nforged: yes"})
    daemon.request("PUT", "/api/zones", body=b'{"nozones":[]}', content_type="application/json")
    daemon.request("GET", "/api/events")
    time.sleep(0.1)
    with open(daemon.logfile, "rb") as f:
        log = unprefixed(f.read())
    assert (b"GET /cgi-bin/vumoq/api/\\xffnope\\x1b[1A HTTP/1.1 from 127.0.0.1:40000, "
            b"agent agent\\x1b[31m\\x08\\x0d\\x0aforged: yes\n") in log
    assert b"(NOTICE): Node not found for GET /cgi-bin/vumoq/api/\\xffnope\\x1b[1A\n" in log
    # The zones line ends; the next request's line starts on a line of its own.
    assert b"\n(INFO): zones_j is null returning REST_INVALID_REQUEST\n(VERBOSE: " in log
    for line in log.split(b"\n")[:-1]:
        assert not re.search(rb"[\x00-\x1f\x7f]", line), line
        line.decode("utf-8")
    assert log.endswith(b"\n")


# ---- the leak check of the sanitizer build ----

LEAK_C = b"""
#include <stdlib.h>
#include <string.h>
/* 4 KB that nothing points to once the constructor returns. */
__attribute__((constructor)) static void plant(void) {
  char *volatile p = malloc(4096);
  memset(p, 1, 4096);
  p = 0;
}
"""


def sanitizer_runtime():
    """The address sanitizer's run-time library that the daemon is linked with, or None."""
    p = subprocess.run(["ldd", VUMOQ_BIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    m = re.search(rb"\slibasan\.so\S*\s+=>\s+(\S+)", p.stdout)
    return m.group(1).decode() if m else None


@pytest.mark.skipif(sanitizer_runtime() is None, reason="needs the sanitizer build")
@pytest.mark.parametrize("planted", [True, False], ids=["planted", "clean"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGUSR1])
def test_leak_check_runs_when_a_signal_ends_the_daemon(start_daemon, store, tmpdir_path, planted, sig):
    """A leak is reported however the daemon ends: after a termination signal too (the check runs before the
    signal is raised again), and a daemon without a leak still ends by the signal, its teardown leaving none."""
    src, lib = os.path.join(tmpdir_path, "leak.c"), os.path.join(tmpdir_path, "leak.so")
    with open(src, "wb") as f:
        f.write(LEAK_C)
    subprocess.run(["cc", "-shared", "-fPIC", "-O0", "-o", lib, src], check=True)
    # The sanitizer's run-time must come first among the libraries; the shell of the private view would get
    # the planted library too, so the daemon is started directly.
    env = {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0"}
    if planted:
        env["LD_PRELOAD"] = sanitizer_runtime() + ":" + lib
    d = start_daemon(env=env, use_sysview=False)
    assert d.request("GET", "/api/zones").status == 200
    rc = d.stop(sig)
    log = d.log()
    if planted:
        assert "ERROR: LeakSanitizer: detected memory leaks" in log, log[-2000:]
        assert "Direct leak of 4096 byte(s) in 1 object(s)" in log, log[-2000:]
        assert rc > 0, rc  # the exit-time check's status (the sanitizer's exitcode), not the signal
    else:
        assert "LeakSanitizer" not in log, log[-3000:]
        assert rc == -sig, rc
    # --version reports the planted leak the same way (the check at exit)
    p = subprocess.run([VUMOQ_BIN, "--version"], env=dict(os.environ, **env), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    assert (b"detected memory leaks" in p.stderr) == planted, p.stderr[-2000:]
