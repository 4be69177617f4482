"""Signal storms under load: termination signals end the daemon by the signal in time; the others change nothing.

A termination signal at any moment ends the daemon by that signal within a
second; SIGHUP, SIGUSR2 and SIGPIPE change no reply."""
import os
import random
import select
import signal
import socket
import struct
import sys
import threading
import time

import pytest

import fcgi_client as fc
from conftest import PREFIX, ROOT, RedisServer, load_sample
from figures import figures, scaled  # noqa: F401  (fixture)
from replies import JSON_HEADER, normalized

sys.path.insert(0, os.path.join(ROOT, "bench"))
import gen_store  # noqa: E402

pytestmark = pytest.mark.reliability

TERMINATION = [signal.SIGTERM, signal.SIGINT, signal.SIGUSR1]
INFORMATIONAL = [signal.SIGHUP, signal.SIGUSR2, signal.SIGPIPE]
# Every run must end within a second of its signal. The daemon's own bound
# is its 800 ms watchdog; the slack covers the measuring side only: this
# process wakes from its wait on the exit behind the load threads that share
# its interpreter lock (one switch interval, 5 ms, each).
EXIT_BOUND = 1.0
SLACK = 0.05
EVENTS = JSON_HEADER + b'{"flows":{"link":{"uri":"/api/events/flows","rel":"/api/help/events/flows"}}}'
# A command that prints for about a second, a line at a time.
SLOW_COMMAND = 'i=0\nwhile [ $i -lt 20 ]; do echo "line $i"; sleep 0.05; i=$((i + 1)); done\n'
SEED = int(os.environ.get("VUMOQ_SEED", time.time_ns() % 1000000))


def params(method, path, body=b"", ctype=None):
    return fc.make_params(method, PREFIX + path, body, ctype)


def raw_request(p, body=b"", rid=1):
    return (fc.record(fc.BEGIN_REQUEST, rid, struct.pack(">HB5x", fc.RESPONDER, 0))
            + fc.stream_records(fc.PARAMS, rid, fc.encode_params(p)) + fc.stream_records(fc.STDIN, rid, body))


def send_slowly(port, data, pieces, pause, timeout=20):
    """Sends a request in `pieces` writes `pause` seconds apart; the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        step = max(1, len(data) // pieces)
        for i in range(0, len(data), step):
            s.sendall(data[i:i + step])
            time.sleep(pause)
        conn = fc.Connection.__new__(fc.Connection)
        conn.sock, conn.buf = s, b""
        return conn.read_response(1)


def read_slowly(port, p, pause, timeout=20):
    """A request whose reply is read in small pieces `pause` seconds apart."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        s.sendall(raw_request(p))
        raw = b""
        while True:
            time.sleep(pause)
            chunk = s.recv(16384)
            if not chunk:
                break
            raw += chunk
    conn = fc.Connection.__new__(fc.Connection)
    conn.sock, conn.buf = None, raw
    return conn.read_response(1)


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    """A private store with 1000 flows over 50 nodes: long listings."""
    srv = RedisServer(str(tmp_path_factory.mktemp("storm"))).start()
    gen_store.generate(srv.client(), 1000, 50, seed=1)
    yield srv
    srv.stop()


# ---- an informational signal while the daemon waits on its peer ----

def logread_output(sysroot, size):
    sysroot.script("bin/logread", "head -c %d /dev/zero | tr '\\0' x\n" % size)
    return JSON_HEADER.replace(b"application/json", b"text/plain") + b"x" * size + b"\r\n[Return code: 0]\r\n"


@pytest.mark.parametrize("sig", INFORMATIONAL, ids=lambda s: s.name)
@pytest.mark.parametrize("phase", ["parameters", "body", "response"])
def test_informational_signal_while_waiting_on_the_peer(start_daemon, store, sysroot, sig, phase):
    """The signal arrives while the daemon waits for the rest of a request, or for the peer to take its reply."""
    expected = logread_output(sysroot, 4000000)
    d = start_daemon()
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.settimeout(20)
        s.connect(("127.0.0.1", d.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if phase == "response":
            data, cut = raw_request(params("GET", "/api/debug/logread")), None
        else:
            body = b'{"zones":[]}'
            data = raw_request(params("PUT", "/api/zones", body, "application/json"), body)
            expected = JSON_HEADER + b'{"zones":[]}'
            cut = 30 if phase == "parameters" else len(data) - 14
        s.sendall(data[:cut] if cut else data)
        time.sleep(0.2)
        for _ in range(3):
            os.kill(d.proc.pid, sig)
            time.sleep(0.05)
        if cut:
            s.sendall(data[cut:])
        conn = fc.Connection.__new__(fc.Connection)
        conn.sock, conn.buf = s, b""
        r = conn.read_response(1)
    assert r.stdout == expected
    assert d.alive()


# ---- termination signals at random moments ----

class Load:
    """Client threads that keep the daemon busy in one way until stopped; they ignore the daemon's end."""

    def __init__(self, port, kind, rng):
        self.port, self.kind, self.rng = port, kind, rng
        self.stop = threading.Event()
        self.threads = []

    def _loop(self, job):
        while not self.stop.is_set():
            try:
                job()
            except (OSError, ConnectionError):
                time.sleep(0.005)

    def start(self):
        p = self.port
        jobs = {
            "waiting": [],
            "mid-request": [lambda: send_slowly(p, raw_request(params("GET", "/api/events")), 8, 0.03, 3)],
            "mid-listing": [lambda: fc.request(p, "GET", PREFIX + "/api/flows", timeout=5)],
            "mid-command": [lambda: fc.request(p, "GET", PREFIX + "/api/debug/logread", timeout=5)],
            "mid-store-write": [lambda: fc.request(p, "PUT", PREFIX + "/api/nodes?mac=00:00:00:00:00:01",
                                                   b'{"UI":{"n":1}}', "application/json", timeout=5),
                                lambda: fc.request(p, "PUT", PREFIX + "/api/zones", b'{"zones":[{"ZoneID":1}]}',
                                                   "application/json", timeout=5)],
        }
        if self.kind == "mixed":
            chosen = [j for k in ("mid-request", "mid-listing", "mid-command", "mid-store-write") for j in jobs[k]]
            chosen += [lambda: fc.request(p, "GET", PREFIX + "/api/nodes", timeout=5)]
        else:
            chosen = jobs[self.kind]
        for job in chosen:
            t = threading.Thread(target=self._loop, args=(job,), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


KINDS = ["waiting", "mid-request", "mid-listing", "mid-command", "mid-store-write", "mixed"]


def one_run(start_daemon, big_store, rng, kind):
    """Starts a daemon, loads it, signals it; returns (signals sent, return code, seconds to exit, its log)."""
    d = start_daemon(redis_sock=big_store.sock)
    load = Load(d.port, kind, rng).start()
    time.sleep(rng.uniform(0.02, 0.35))
    first = rng.choice(TERMINATION)
    second = rng.choice(TERMINATION) if rng.random() < 0.4 else None
    pidfd = os.pidfd_open(d.proc.pid)
    try:
        timer = None
        t0 = time.monotonic()
        os.kill(d.proc.pid, first)
        if second:
            # during the teardown: from a few to some tens of milliseconds later
            timer = threading.Timer(rng.uniform(0.0005, 0.05), os.kill, (d.proc.pid, second))
            timer.start()
        ready = select.select([pidfd], [], [], 10)[0]
        took = time.monotonic() - t0
        if timer:
            timer.join()
    finally:
        os.close(pidfd)
    if not ready:
        d.proc.kill()
    rc = d.proc.wait()
    load.end()
    d._log.close()
    sent = [first] + ([second] if second else [])
    return sent, rc, took if ready else None, d.log()


def test_termination_signal_at_random_moments(start_daemon, big_store, sysroot, figures):
    sysroot.script("bin/logread", SLOW_COMMAND)
    rng = random.Random(SEED)
    runs = scaled(30, 240)
    worst, worst_kind, seconds = 0.0, None, []
    for i in range(runs):
        kind = KINDS[i % len(KINDS)]
        sent, rc, took, log = one_run(start_daemon, big_store, rng, kind)
        what = "run %d (%s, signals %s, seed %d)" % (i, kind, [s.name for s in sent], SEED)
        assert took is not None, "%s: still running 10 s after the signal" % what
        assert rc in [-s for s in sent], "%s: return code %d\n%s" % (what, rc, log[-2000:])
        assert took < EXIT_BOUND + SLACK, "%s: ended %.3f s after the signal" % (what, took)
        assert "runtime error" not in log and "AddressSanitizer" not in log, "%s:\n%s" % (what, log[-3000:])
        seconds.append(took)
        if took > worst:
            worst, worst_kind = took, kind
    seconds.sort()
    figures("signal storm: %d runs (SIGTERM/SIGINT/SIGUSR1 at random moments, some with a second during the "
            "teardown), all ended by the signal; time to exit median %.3f s, worst %.3f s (%s); seed %d"
            % (runs, seconds[len(seconds) // 2], worst, worst_kind, SEED))


# ---- informational signals during load change no reply ----

def test_informational_signals_change_no_reply(start_daemon, store, sysroot, redis_server, figures):
    load_sample(redis_server.sock)
    expected_log = logread_output(sysroot, 300000)
    uid = sorted(store.smembers("flowdb:flows"))[0].decode()
    mac = sorted(store.smembers("nodedb:nodeset"))[0].decode()
    zone_put = b'{"zones":[{"ZoneID":1,"name":"Family","bw:up":10,"bw:down":20,"weight:up":1,"weight:down":2}]}'
    d = start_daemon()
    port = d.port
    requests = {
        "events": lambda: fc.request(port, "GET", PREFIX + "/api/events"),
        "zones": lambda: fc.request(port, "GET", PREFIX + "/api/zones"),
        "zones-put": lambda: fc.request(port, "PUT", PREFIX + "/api/zones", zone_put, "application/json"),
        "flow": lambda: fc.request(port, "GET", PREFIX + "/api/flows?uid=" + uid),
        "node": lambda: fc.request(port, "GET", PREFIX + "/api/nodes?mac=" + mac),
        "policies": lambda: fc.request(port, "GET", PREFIX + "/api/policies"),
        "blocked": lambda: fc.request(port, "GET", PREFIX + "/api/blocked"),
        "logread": lambda: fc.request(port, "GET", PREFIX + "/api/debug/logread"),
        "slow-sender": lambda: send_slowly(port, raw_request(params("GET", "/api/zones")), 6, 0.01),
        "slow-reader": lambda: read_slowly(port, params("GET", "/api/debug/logread"), 0.002),
    }

    def seen(r):
        return (r.app_status, r.protocol_status, r.stderr, normalized(r.stdout))

    requests["zones-put"]()  # from here on every reply is the same each time
    expected = {name: seen(job()) for name, job in requests.items()}
    assert expected["logread"][3] == expected_log and expected["slow-reader"][3] == expected_log
    assert expected["slow-sender"] == expected["zones"]

    stop = threading.Event()
    wrong, done, signals = [], [0], [0]

    def client(seed):
        rng = random.Random(seed)
        names = sorted(requests)
        while not stop.is_set():
            name = rng.choice(names)
            try:
                got = seen(requests[name]())
            except Exception as e:  # a broken reply is a wrong reply
                got = repr(e)
            if got != expected[name]:
                wrong.append((name, str(got)[:300]))
            done[0] += 1

    def signaller(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            os.kill(d.proc.pid, rng.choice(INFORMATIONAL))
            signals[0] += 1
            time.sleep(rng.uniform(0.0005, 0.01))

    threads = [threading.Thread(target=client, args=(SEED + i,)) for i in range(3)]
    threads.append(threading.Thread(target=signaller, args=(SEED,)))
    for t in threads:
        t.start()
    time.sleep(scaled(5, 60))
    stop.set()
    for t in threads:
        t.join(30)
    assert not wrong, "seed %d: %d of %d replies changed, first %r" % (SEED, len(wrong), done[0], wrong[:3])
    assert d.alive()
    figures("informational signals: %d of SIGHUP/SIGUSR2/SIGPIPE during %d requests, no reply changed; seed %d"
            % (signals[0], done[0], SEED))
