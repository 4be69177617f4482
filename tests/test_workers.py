"""--workers: a supervisor and its workers on one listening socket. A request is served while another
worker is held by a listing or a stalled peer; a killed worker is replaced; a termination signal ends every
process and removes the socket and pid files; the measurement is one across workers; a start-up fault that
every worker meets ends the daemon with its status."""
import os
import re
import signal
import socket
import struct
import threading
import time

import pytest

import fcgi_client as fc
from answer_proxy import AnswerProxy
from conftest import PREFIX, daemon_pids, fastcgi_limits, load_sample, wait_for
from resp_wire import read_command, serve_unix

WORKERS = ["--workers", "2"]
# A held worker waits out a request's own deadline, not the test's pace.
PATIENT = fastcgi_limits(request_ms=30000)


class Events:
    """What happened, in the order it happened, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def add(self, what):
        with self.lock:
            self.seen.append(what)


class HoldingProxy(AnswerProxy):
    """A store proxy that holds the answer of every listing's whole-list SORT until released (or, so that a
    daemon that serves one request at a time is not waited for for ever, until HOLD_MAX seconds passed)."""
    HOLD_MAX = 8.0

    def __init__(self, upstream, path, events):
        self.events = events
        self.held = threading.Event()
        self.released = threading.Event()
        super().__init__(upstream, path, self._hold)

    def _hold(self, args):
        if args and args[0].upper() in (b"SORT", b"SORT_RO") and b"flowdb:flows" in args[1:2]:
            self.events.add("listing held")
            self.held.set()
            if not self.released.wait(self.HOLD_MAX):
                self.events.add("released")  # by the time-out, not by the test
        return None

    def release(self):
        self.events.add("released")
        self.released.set()


def children(d):
    """The supervisor's workers."""
    return daemon_pids(d.proc.pid)[1:]


def held(d, method, path):
    """A connection whose request is sent but for its parameters' end: the worker that took it waits on it
    (within the request's deadline) until `finish`, and no other connection reaches that worker meanwhile."""
    c = d.connect(timeout=30)
    c.send(fc.record(fc.BEGIN_REQUEST, 1, struct.pack(">HB5x", fc.RESPONDER, 0)) +
           fc.record(fc.PARAMS, 1, fc.encode_params(fc.make_params(method, PREFIX + path))))
    return c


def finish(c):
    c.send(fc.record(fc.PARAMS, 1) + fc.record(fc.STDIN, 1))
    try:
        return c.read_response(1)
    finally:
        c.close()


def through_both(d, method, path):
    """The same request through each of two workers: one is held by the first connection while the second
    is answered by the other, then the first is answered."""
    first = held(d, method, path)
    time.sleep(0.2)  # taken by a worker before the second connects
    other = d.request(method, path)
    return [other, finish(first)]


# ---- no request waits behind another ----

def test_light_request_answered_while_a_listing_is_held(start_daemon, store, redis_server, tmpdir_path):
    load_sample(redis_server.sock)
    events = Events()
    proxy = HoldingProxy(redis_server.sock, os.path.join(tmpdir_path, "held.sock"), events)
    try:
        d = start_daemon(WORKERS + ["--redis-timeout", "30000"], redis_sock=proxy.path)
        listing = []

        def list_flows():
            listing.append(d.request("GET", "/api/flows", timeout=30))
            events.add("listing answered")
        t = threading.Thread(target=list_flows)
        t.start()
        assert proxy.held.wait(10), "the listing never asked for its SORT"
        light = d.request("GET", "/api/global", timeout=30)
        assert light.status == 200 and "uptime" in light.json()
        events.add("light answered")
        proxy.release()
        t.join(30)
        assert events.seen == ["listing held", "light answered", "released", "listing answered"]
        assert listing[0].status == 200 and len(listing[0].json()["flows"]) == 200
    finally:
        proxy.close()


def test_a_stalled_peer_delays_no_other(start_daemon, store):
    # The real limits: the stalled peer would be dropped only after a second of silence in a single process.
    d = start_daemon(WORKERS)
    stalled = socket.create_connection(("127.0.0.1", d.port))
    stalled.sendall(fc.record(fc.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0"))
    time.sleep(0.1)
    for _ in range(5):
        assert d.request("GET", "/api/events").status == 200
    # ... all of them answered while the stalled one is still held open, not after its drop.
    stalled.setblocking(False)
    with pytest.raises(BlockingIOError):
        stalled.recv(1)
    stalled.setblocking(True)
    stalled.settimeout(10)
    assert stalled.recv(1) == b""  # dropped in the end, by the limit
    stalled.close()


def test_zone_writes_through_two_workers_take_turns(start_daemon, store, redis_server, tmpdir_path):
    """Two workers write zones one at a time, as one process does: the second waits while the first's
    transaction is held, then both are stored, each decided once."""
    store.set("settings:max_zone_id", "4")
    events = Events()
    go = threading.Event()

    def hold_first_multi(args):
        if args[0].upper() == b"MULTI" and not events.seen:
            events.add("first transaction held")
            go.wait(8)
        return None
    proxy = AnswerProxy(redis_server.sock, os.path.join(tmpdir_path, "multi.sock"), hold_first_multi)
    try:
        d = start_daemon(WORKERS + ["--redis-timeout", "30000", "--log-level", "7"], redis_sock=proxy.path)
        put = lambda name: d.request("PUT", "/api/zones", b'{"zones":[{"name":"%s"}]}' % name.encode(),
                                     "application/json", timeout=30)
        first, second = [], []
        t = threading.Thread(target=lambda: first.append(put("first")))
        t.start()
        assert wait_for(lambda: events.seen)
        u = threading.Thread(target=lambda: (second.append(put("second")), events.add("second answered")))
        u.start()
        time.sleep(0.3)  # the second request has reached the other worker by then
        events.add("released")
        go.set()
        t.join(30)
        u.join(30)
        assert events.seen == ["first transaction held", "released", "second answered"]
        assert first[0].status == 200 and second[0].status == 200, (first[0].stdout, second[0].stdout)
        names = {z["ZoneID"]: z["name"] for z in second[0].json()["zones"]}
        assert names == {0: "first", 1: "second"}
        assert "deciding the write again" not in d.log()
    finally:
        proxy.close()


def test_zone_writes_at_once_through_two_workers_all_land(start_daemon, store):
    store.set("settings:max_zone_id", "200")
    d = start_daemon(WORKERS)
    results = []

    def put(name):
        results.append(d.request("PUT", "/api/zones", b'{"zones":[{"name":"%s"}]}' % name.encode(),
                                 "application/json", timeout=30))
    threads = [threading.Thread(target=put, args=("z%d" % i,)) for i in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(r.status for r in results) == [200] * 60
    stored = {store.hget("settings:zone:%d" % i, "name") for i in range(61)} - {None}
    assert stored == {("z%d" % i).encode().hex().encode() for i in range(60)}


# ---- supervision ----

def test_killed_worker_is_replaced_and_requests_go_on(start_daemon, store):
    d = start_daemon(WORKERS)
    assert wait_for(lambda: len(children(d)) == 2)
    before = children(d)

    def answered(n):
        return [d.request("GET", "/api/events", timeout=10).status for _ in range(n)]
    assert answered(10) == [200] * 10
    os.kill(before[0], signal.SIGKILL)  # between requests: none of them is cut
    assert answered(20) == [200] * 20  # by the other worker while the replacement starts
    assert wait_for(lambda: len(children(d)) == 2 and before[0] not in children(d))
    assert answered(10) == [200] * 10
    log = d.raw_log()
    assert re.search(r"\nWorker \d \(pid %d\) ended by signal 9; starting it again in \d+ ms\n" % before[0], log), log
    replacement = [p for p in children(d) if p not in before][0]
    assert re.search(r"\(INFO\): Worker \d started, pid %d\n" % replacement, log)
    # SIGHUP is passed on: each worker says so under its own pid
    d.proc.send_signal(signal.SIGHUP)
    for pid in children(d):
        assert wait_for(lambda: "vumoq[%d]: (INFO): SIGHUP received - nothing to reload\n" % pid in d.raw_log())
    assert d.stop() == -signal.SIGTERM


def test_sigterm_with_requests_in_flight_ends_every_process(start_daemon, store, redis_server, tmpdir_path):
    load_sample(redis_server.sock)
    events = Events()
    proxy = HoldingProxy(redis_server.sock, os.path.join(tmpdir_path, "held.sock"), events)
    sock, pid_file = os.path.join(tmpdir_path, "fcgi.sock"), os.path.join(tmpdir_path, "run", "vumoq.pid")
    try:
        d = start_daemon(WORKERS + ["-d", "--run-dir", os.path.dirname(pid_file), "--pid-file", pid_file,
                                    "--socket", sock, "--redis-timeout", "30000"],
                         redis_sock=proxy.path, wait=False)
        assert d.proc.wait(10) == 0
        assert wait_for(lambda: os.path.exists(sock) and os.path.exists(pid_file))
        supervisor = int(open(pid_file).read())
        assert wait_for(lambda: len(daemon_pids(supervisor)) == 3)
        pids = daemon_pids(supervisor)
        replies = {}

        def ask(name, path):
            try:
                replies[name] = fc.unix_request(sock, "GET", PREFIX + path, timeout=20)
            except (OSError, ConnectionError) as e:
                replies[name] = e
        listing = threading.Thread(target=ask, args=("listing", "/api/flows"))
        listing.start()
        assert proxy.held.wait(10)
        waiting = held_unix(sock)  # the other worker, waiting for the rest of its request
        time.sleep(0.2)
        os.kill(supervisor, signal.SIGTERM)
        proxy.release()
        listing.join(20)
        # The listing under way is answered whole; the request that had not arrived is cut.
        assert replies["listing"].status == 200 and len(replies["listing"].json()["flows"]) == 200
        waiting.settimeout(10)
        assert waiting.recv(100) == b""
        assert wait_for(lambda: not any(os.path.exists("/proc/%d" % p) for p in pids), 10)
        assert not os.path.exists(sock) and not os.path.exists(pid_file)
    finally:
        proxy.close()


def held_unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(fc.record(fc.BEGIN_REQUEST, 1, struct.pack(">HB5x", fc.RESPONDER, 0)))
    return s


class OneShotStore:
    """A store that answers its first connection (the supervisor's check) and then is gone, so that every
    worker's own connection fails."""

    def __init__(self, upstream, path):
        self.upstream, self.path = upstream, path
        self.connections = 0
        self.lsn = serve_unix(path, self._serve)

    def _serve(self, c):
        self.connections += 1
        self.lsn.close()
        os.unlink(self.path)
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        try:
            f = c.makefile("rb")
            while True:
                args = read_command(f)
                up.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
                c.sendall(up.recv(65536))
        except (EOFError, OSError, ValueError):
            pass
        finally:
            c.close()
            up.close()


def test_start_up_failure_of_every_worker_ends_the_daemon(start_daemon, store, redis_server, tmpdir_path):
    one = OneShotStore(redis_server.sock, os.path.join(tmpdir_path, "once.sock"))
    d = start_daemon(["--workers", "3"], redis_sock=one.path)
    assert d.proc.wait(20) == 254
    log = d.log()
    assert one.connections == 1
    assert log.count("error connecting to redis server\n") == 3, log
    assert re.search(r"\nWorker \d \(pid \d+\) exited with status 254 before it served, 3 times in a row; "
                     r"the daemon ends\n", log), log


def test_workers_option_is_checked(sysroot, redis_server):
    from test_process import run_vumoq
    p = run_vumoq(sysroot, ["--workers", "2", "--debug-fastcgi", "--redis-unixsocket", redis_server.sock])
    assert p.returncode == 64
    assert p.stderr.decode() == "vumoq: --debug-fastcgi cannot be used with --workers above 1\n"


# ---- the measurement is one across workers ----

MEASURE = """case "$1" in
measure)
    while [ ! -e "%s" ]; do sleep 0.05; done
    exit 3 ;;
esac
"""


def test_one_measurement_across_workers(sysroot, start_daemon, store):
    go = sysroot.path("measurement-may-end")
    sysroot.script("etc/init.d/brivane", MEASURE % go)
    sysroot.script("bin/pidof", "exit 1\n")
    d = start_daemon(WORKERS, env=PATIENT)
    assert wait_for(lambda: len(children(d)) == 2)
    started = lambda: re.findall(r"\n(vumoq\[\d+\]: )\(INFO\): PID (\d+): Running /etc/init\.d/brivane measure\n",
                                 "\n" + d.raw_log())
    first, second = through_both(d, "PUT", "/api/meriko")
    # one started, the other answered as a start while one runs is
    assert first.json()["measuring"] is True and second.json()["measuring"] is True
    assert len(started()) == 1, d.raw_log()
    assert [r.json()["measuring"] for r in through_both(d, "GET", "/api/meriko")] == [True, True]
    (starter, child), = started()
    assert "vumoq[%d]: " % int(child) not in d.raw_log()
    open(go, "w").close()
    assert wait_for(lambda: not os.path.exists("/proc/%s/status" % child) or _state(int(child)) == "Z")
    # after a request through each worker the child is reaped by the one that started it, and logged
    assert [r.json()["measuring"] for r in through_both(d, "GET", "/api/meriko")] == [False, False]
    assert starter + "(INFO): PID %s: exited (3)\n" % child in d.raw_log()
    assert not os.path.exists("/proc/%s" % child)
    for pid in children(d):
        assert [c for c in daemon_pids(pid)[1:] if _state(c) == "Z"] == []
    # and the next start runs again
    assert d.request("PUT", "/api/meriko").json()["measuring"] is True
    assert len(started()) == 2


def _state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None
