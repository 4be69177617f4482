"""Hostile FastCGI peers against the live daemon: after each one it still answers a good request byte for byte."""
import os
import random
import shutil
import socket
import struct
import subprocess
import time

import pytest

import fcgi_client as fc
from conftest import PREFIX, fastcgi_limits, load_sample, wait_for
from figures import figures  # noqa: F401  (fixture)
from replies import JSON_HEADER, PAGE_404, STATUS_400, too_large

pytestmark = pytest.mark.reliability

EVENTS = JSON_HEADER + b'{"flows":{"link":{"uri":"/api/events/flows","rel":"/api/help/events/flows"}}}'
MALFORMED_ZONES = (STATUS_400 + JSON_HEADER +
                   b'{"error":"Malformed JSON: No JSON object could be decoded.","uri":"/api/zones"}')
# The daemons here run on short limits (their defaults are in docs/limits.md),
# so that a peer that meets one is dropped in a fraction of the real time: a
# connection that sends nothing for FIRST_BYTE seconds is dropped, a request
# must arrive whole within REQUEST_DEADLINE, a peer that takes nothing of the
# reply for WRITE_IDLE is dropped, and from REPLY_GRACE on a peer must take at
# least 16 KiB/s of the reply, counted over each RATE_WINDOW that the daemon
# spends waiting for it.
FIRST_BYTE, REQUEST_DEADLINE, WRITE_IDLE, REPLY_GRACE, RATE_WINDOW = 0.3, 1.0, 1.0, 2.0, 1.0
SHORT = fastcgi_limits(first_byte_ms=FIRST_BYTE * 1000, request_ms=REQUEST_DEADLINE * 1000,
                       write_idle_ms=WRITE_IDLE * 1000, reply_grace_ms=REPLY_GRACE * 1000,
                       rate_window_ms=RATE_WINDOW * 1000)
# The longest any of these limits holds the daemon.
LONGEST = max(FIRST_BYTE, REQUEST_DEADLINE, WRITE_IDLE)
UNKNOWN_TYPE, GET_VALUES, GET_VALUES_RESULT = 11, 9, 10
CANT_MPX_CONN = 1
ROLE_FILTER = 3


def begin(rid=1, role=fc.RESPONDER, flags=0, version=fc.VERSION, body=None):
    return fc.record(fc.BEGIN_REQUEST, rid, struct.pack(">HB5x", role, flags) if body is None else body, version)


def params(p, rid=1):
    return fc.stream_records(fc.PARAMS, rid, fc.encode_params(p))


def stdin(body=b"", rid=1):
    return fc.stream_records(fc.STDIN, rid, body)


def get_params(path="/api/events", **extra):
    return fc.make_params("GET", PREFIX + path, extra=extra or None)


def request(path="/api/events", rid=1, flags=0, **extra):
    """A whole, well-formed request in one piece."""
    return begin(rid, flags=flags) + params(get_params(path, **extra), rid) + stdin(b"", rid)


GOOD = request()


def put_zones(content_length, body=b'{"zones":[]}'):
    p = fc.make_params("PUT", PREFIX + "/api/zones", body, "application/json")
    p["CONTENT_LENGTH"] = content_length
    return begin() + params(p) + stdin(body)


def chunks(data, sizes):
    """`data` cut into pieces of the given sizes (the rest as the last piece), for separate writes."""
    out, i = [], 0
    for n in sizes:
        out += [data[i:i + n], 0.01]
        i += n
    return out + [data[i:]]


def lengths(name_len, value_len, present=b""):
    """A parameter stream whose two four-byte lengths are as given, followed by `present` bytes only."""
    content = struct.pack(">II", name_len | 0x80000000, value_len | 0x80000000) + present
    return begin() + fc.record(fc.PARAMS, 1, content) + fc.record(fc.PARAMS, 1)


def padded(rtype, rid, content, pad):
    """A record with `pad` bytes of padding, whatever its length."""
    return struct.pack(">BBHHBB", fc.VERSION, rtype, rid, len(content), pad, 0) + content + b"\0" * pad


def one_byte_records(p):
    """The parameter stream sent as one record per byte."""
    data = fc.encode_params(p)
    return b"".join(fc.record(fc.PARAMS, 1, data[i:i + 1]) for i in range(len(data))) + fc.record(fc.PARAMS, 1)


class Peer:
    """A raw FastCGI connection that sends exactly what a case says and reads whatever comes back."""

    def __init__(self, port, small_window=False):
        self.sock = socket.socket()
        if small_window:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(LONGEST + 10)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.raw = b""
        self.closed_by_us = False

    def play(self, steps):
        for step in steps:
            if isinstance(step, (int, float)):
                time.sleep(step)
            elif step == "close":
                self.sock.close()
                self.closed_by_us = True
                return
            elif step == "shut":
                self.sock.shutdown(socket.SHUT_WR)
            elif isinstance(step, tuple) and step[0] == "read":
                while len(self.raw) < step[1]:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        break
                    self.raw += chunk
            else:
                try:
                    self.sock.sendall(step)
                except OSError:
                    return  # the daemon dropped us already

    def read_to_end(self):
        """Reads until the daemon closes; returns how long that took."""
        t = time.monotonic()
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.raw += chunk
        except ConnectionResetError:
            pass
        finally:
            self.sock.close()
        return time.monotonic() - t

    def records(self):
        out, buf = [], self.raw
        while len(buf) >= 8:
            version, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", buf[:8])
            if len(buf) < 8 + clen + plen:
                break
            out.append((rtype, rid, buf[8:8 + clen]))
            buf = buf[8 + clen + plen:]
        return out

    def stdout(self, rid=1):
        return b"".join(c for t, r, c in self.records() if t == fc.STDOUT and r == rid)

    def ends(self, rid=1):
        """The (app status, protocol status) of each END_REQUEST for `rid`."""
        return [struct.unpack(">IB", c[:5]) for t, r, c in self.records() if t == fc.END_REQUEST and r == rid]


def big_logread(sysroot, redis_server):
    sysroot.script("bin/logread", "head -c 4000000 /dev/zero | tr '\\0' x\n")


def huge_logread(sysroot, redis_server):
    """More output than the socket buffers of both ends hold."""
    sysroot.script("bin/logread", "head -c 16000000 /dev/zero | tr '\\0' x\n")


def sample_store(sysroot, redis_server):
    load_sample(redis_server.sock)


# Outcomes: answered with the expected stdout; dropped before any answer; cut
# off part way through the answer; ended with no reply; refused for its role;
# either.
ANSWERED, DROPPED, CUT, ENDED, REFUSED, EITHER = "answered", "dropped", "cut", "ended", "refused", "either"
UNKNOWN_ROLE = 3

# id, steps (bytes to send, pauses, "close", "shut", ("read", n); "small-window"
# first for a peer with a small receive buffer), outcome, expected stdout of
# request 1 when answered, set-up.
CASES = [
    # well-formed requests in awkward pieces are served whole
    ("one-byte-writes", [GOOD[i:i + 1] for i in range(len(GOOD))], ANSWERED, EVENTS, None),
    ("split-inside-headers-and-lengths", chunks(GOOD, [3, 6, 5, 1, 9, 2, 17]), ANSWERED, EVENTS, None),
    ("params-one-byte-per-record", [begin() + one_byte_records(get_params()) + stdin()], ANSWERED, EVENTS, None),
    ("full-padding", [begin() + padded(fc.PARAMS, 1, fc.encode_params(get_params()), 255)
                      + padded(fc.PARAMS, 1, b"", 255) + stdin()], ANSWERED, EVENTS, None),
    ("one-MiB-parameter", [request(HTTP_X_BIG="v" * (1 << 20))], ANSWERED, EVENTS, None),
    ("thousand-parameters", [begin() + params(dict(get_params(), **{"HTTP_X_%d" % i: "y" for i in range(1000)}))
                             + stdin()], ANSWERED, EVENTS, None),
    ("no-parameters", [begin() + fc.record(fc.PARAMS, 1) + stdin()], ANSWERED, PAGE_404, None),
    # a role other than responder is refused with its own end of the request
    ("filter-role", [begin(role=ROLE_FILTER) + params(get_params()) + stdin()], REFUSED, None, None),
    ("records-after-the-request", [GOOD + fc.record(fc.STDIN, 1, b"late") + b"\x01\x05"], ANSWERED, EVENTS, None),
    # records of other requests, and management records, are answered or skipped
    ("unknown-management-record", [fc.record(99, 0) + GOOD], ANSWERED, EVENTS, None),
    ("unknown-management-record-with-content", [fc.record(99, 0, b"abcdefgh") + GOOD], ANSWERED, EVENTS, None),
    ("get-values", [fc.record(GET_VALUES, 0, fc.encode_params({"FCGI_MAX_CONNS": "", "FCGI_MPXS_CONNS": ""}))
                    + GOOD], ANSWERED, EVENTS, None),
    ("params-of-another-request", [begin() + fc.record(fc.PARAMS, 7, fc.encode_params({"REQUEST_URI": "/x"}))
                                   + params(get_params()) + stdin()], ANSWERED, EVENTS, None),
    ("stdin-of-another-request", [begin() + params(get_params()) + fc.record(fc.STDIN, 3, b"{x") + stdin()],
     ANSWERED, EVENTS, None),
    ("abort-before-begin", [fc.record(fc.ABORT_REQUEST, 1) + GOOD], ANSWERED, EVENTS, None),
    ("empty-params-of-another-request", [begin() + params({"REQUEST_URI": "/x"}, rid=7) + params(get_params())
                                         + stdin()], ANSWERED, EVENTS, None),
    ("second-begin-other-id", [begin() + begin(rid=2) + params(get_params()) + stdin()], ANSWERED, EVENTS, None),
    ("second-begin-same-id", [begin() + params(get_params()) + begin() + stdin()], DROPPED, None, None),
    # protocol errors: the connection is dropped
    ("unknown-record-type-of-the-request", [begin() + fc.record(20, 1, b"x") + params(get_params()) + stdin()],
     DROPPED, None, None),
    # an abort ends the request: before its parameters are complete with no
    # reply; after them the body ends there
    ("abort-during-parameters", [begin() + fc.record(fc.PARAMS, 1, fc.encode_params(get_params()))
                                 + fc.record(fc.ABORT_REQUEST, 1) + fc.record(fc.PARAMS, 1) + stdin()],
     ENDED, None, None),
    ("abort-after-parameters", [begin() + params(get_params()) + fc.record(fc.ABORT_REQUEST, 1) + stdin()],
     ANSWERED, EVENTS, None),
    ("begin-with-short-body", [begin(body=b"\0\1\0\0") + params(get_params()) + stdin()], DROPPED, None, None),
    ("begin-with-request-id-0", [begin(rid=0) + params(get_params(), rid=0) + stdin(rid=0)], DROPPED, None, None),
    ("unknown-role", [begin(role=77) + params(get_params()) + stdin()], REFUSED, None, None),
    ("wrong-version-on-begin", [begin(version=2) + params(get_params()) + stdin()], DROPPED, None, None),
    ("wrong-version-mid-stream", [begin() + fc.record(fc.PARAMS, 1, fc.encode_params(get_params()), version=0)
                                  + fc.record(fc.PARAMS, 1) + stdin()], DROPPED, None, None),
    ("truncated-header-then-close", [begin() + params(get_params())[:5], "close"], DROPPED, None, None),
    ("name-length-2^31-1", [lengths(0x7fffffff, 0, b"x" * 16)], DROPPED, None, None),
    ("name-length-1MiB-with-20-bytes", [lengths(1 << 20, 5, b"n" * 20)], DROPPED, None, None),
    ("value-length-past-the-stream", [begin() + fc.record(fc.PARAMS, 1, b"\x0b\x40REQUEST_URI/cgi") + fc.record(
        fc.PARAMS, 1) + stdin()], DROPPED, None, None),
    ("four-byte-length-cut-short", [begin() + fc.record(fc.PARAMS, 1, b"\x80\x00") + fc.record(fc.PARAMS, 1)
                                    + stdin()], DROPPED, None, None),
    ("garbage-http-request", [b"GET /cgi-bin/vumoq/api HTTP/1.1\r\nHost: x\r\n\r\n"], DROPPED, None, None),
    ("garbage-random-bytes", [b"\x7f" + random.Random(6).randbytes(4000)], DROPPED, None, None),
    # bodies that do not match their length
    ("content-length-above-the-body", [put_zones("100")], ANSWERED, MALFORMED_ZONES, None),
    ("content-length-2GB-small-body", [put_zones("2147483648")], ANSWERED, too_large("/api/zones"), None),
    ("content-length-negative", [put_zones("-5")], ANSWERED, MALFORMED_ZONES, None),
    ("content-length-not-a-number", [put_zones("abc")], ANSWERED, MALFORMED_ZONES, None),
    ("body-without-end-record", [put_zones("100")[:-8], "shut"], ANSWERED, MALFORMED_ZONES, None),
    # peers that go away, or stop reading, part way
    ("connect-and-close", ["close"], EITHER, None, None),
    ("closed-mid-record", [begin() + params(get_params())[:30], "close"], DROPPED, None, None),
    ("closed-mid-body", [put_zones("100")[:-20], "close"], EITHER, None, None),
    ("closed-mid-streamed-command", [request("/api/debug/logread"), ("read", 20000), "close"], EITHER, None,
     big_logread),
    ("stops-reading-a-streamed-command", ["small-window", request("/api/debug/logread"), WRITE_IDLE + 1.5], CUT,
     None, huge_logread),
    ("closed-mid-listing", [request("/api/flows"), ("read", 3000), "close"], EITHER, None, sample_store),
    ("two-requests-in-one-write-kept", [request(flags=fc.FCGI_KEEP_CONN) + request(rid=2), "shut"],
     ANSWERED, EVENTS, None),
]


@pytest.fixture(scope="module")
def tried(figures):
    """The cases run; their number goes into the figures."""
    done = []
    yield done
    if done:
        figures("hostile FastCGI peers: %d cases tried, the good request answered byte for byte after each"
                % len(done))


@pytest.mark.parametrize("steps,outcome,expected,setup", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_hostile_peer(start_daemon, store, sysroot, redis_server, tried, steps, outcome, expected, setup):
    if setup:
        setup(sysroot, redis_server)
    d = start_daemon(env=SHORT)
    peer = Peer(d.port, small_window=steps[0] == "small-window")
    peer.play(steps[1:] if steps[0] == "small-window" else steps)
    if not peer.closed_by_us:
        took = peer.read_to_end()
        # Nothing holds the daemon longer than its limits.
        assert took < LONGEST + 3, "the daemon kept a hostile connection %.1f s" % took
        if outcome == ANSWERED:
            assert peer.stdout() == expected
            assert peer.ends() == [(0, 0)]
        elif outcome == DROPPED:
            assert peer.ends() == [] and peer.stdout() == b""
        elif outcome == CUT:
            assert peer.ends() == [] and peer.stdout() != b""
        elif outcome in (ENDED, REFUSED):
            assert peer.ends() == [(0, UNKNOWN_ROLE if outcome == REFUSED else 0)] and peer.stdout() == b""
    r = d.request("GET", "/api/events")
    assert r.stdout == EVENTS and r.stderr == b"" and (r.app_status, r.protocol_status) == (0, 0)
    assert d.alive()
    tried.append(1)


def _peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmHWM:")][0].split()[1])


@pytest.mark.parametrize("announced,expected", [
    ("100000000", too_large("/api/zones")),
    ("12", JSON_HEADER + b'{"zones":[]}'),  # only the announced 12 bytes are taken
], ids=["announced-above-the-bound", "longer-than-announced"])
def test_large_body_is_never_held(start_daemon, store, announced, expected):
    """8 MB of body: the daemon answers from what it takes and holds none of the rest."""
    d = start_daemon()
    before = _peak_kib(d.proc.pid)
    body = b'{"zones":[]}' + b" " * (8 << 20)
    p = fc.make_params("PUT", PREFIX + "/api/zones", body, "application/json")
    p["CONTENT_LENGTH"] = announced
    peer = Peer(d.port)
    peer.play([begin() + params(p) + stdin(body)])
    peer.read_to_end()
    assert peer.stdout() == expected and peer.ends() == [(0, 0)]
    assert _peak_kib(d.proc.pid) - before < 1024
    assert d.request("GET", "/api/events").stdout == EVENTS


def test_management_and_multiplexing_replies(daemon):
    """The answers to a management record and to a second request on the connection."""
    peer = Peer(daemon.port)
    peer.play([fc.record(99, 0) + begin() + begin(rid=2) + params(get_params()) + stdin()])
    peer.read_to_end()
    recs = peer.records()
    assert (UNKNOWN_TYPE, 0) == recs[0][:2] and recs[0][2][0] == 99
    assert peer.ends(2) == [(0, CANT_MPX_CONN)]
    assert peer.stdout() == EVENTS


@pytest.mark.parametrize("names,answer", [
    # the record that once overflowed an answer buffer: one name, four times
    ([b"FCGI_MPXS_CONNS"] * 4, b"\x0f\x01FCGI_MPXS_CONNS0"),
    ([b"FCGI_MAX_REQS", b"FCGI_UNKNOWN", b"FCGI_MAX_CONNS", b"FCGI_MAX_REQS"],
     b"\x0e\x01FCGI_MAX_CONNS1\x0d\x01FCGI_MAX_REQS1"),
    ([], b""),
], ids=["one-name-four-times", "known-and-unknown", "none"])
def test_get_values_answers_each_name_asked_once(daemon, names, answer):
    """GET_VALUES: exactly the names asked, once each, padding all zero; the request after it is served."""
    content = b"".join(fc.name_value(n, b"") for n in names)
    peer = Peer(daemon.port)
    peer.play([get_values(content) + GOOD])
    peer.read_to_end()
    head = peer.raw[:8]
    version, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", head)
    assert (version, rtype, rid, clen) == (1, GET_VALUES_RESULT, 0, len(answer))
    assert peer.raw[8:8 + clen + plen] == answer + b"\0" * plen
    assert peer.stdout() == EVENTS and peer.ends() == [(0, 0)]


def test_kept_connection_serves_requests_split_anywhere(daemon):
    """Several requests on one kept connection, the bytes cut at random places: each answered whole."""
    rng = random.Random(1)
    data = b"".join(request(rid=i, flags=fc.FCGI_KEEP_CONN) for i in range(1, 6))
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=20) as s:
        conn = fc.Connection.__new__(fc.Connection)
        conn.sock, conn.buf = s, b""
        per_request = len(data) // 5
        for i in range(5):
            piece = data[i * per_request:(i + 1) * per_request]
            cut = sorted(rng.sample(range(1, len(piece)), 6))
            for a, b in zip([0] + cut, cut + [len(piece)]):
                s.sendall(piece[a:b])
                time.sleep(0.005)
            r = conn.read_response(i + 1)
            assert r.stdout == EVENTS


def get_values(content):
    return fc.record(GET_VALUES, 0, content)


def four(n):
    return struct.pack(">I", n | 0x80000000)


def big_params(count, size):
    """`count` parameters of `size` bytes each, every one sent whole."""
    return begin() + params(dict(get_params(), **{"HTTP_X_%d" % i: "v" * size for i in range(count)})) + stdin()


BOUND = 4 << 20  # what one request's parameters may declare (docs/limits.md)
DECLARED = "declared parameters of more than %d bytes" % BOUND

# Messages whose declared parameter lengths the FastCGI library would try to
# allocate at once, before it reads a byte of them: near 2^31 the allocation
# fails and the library stops the process with an assertion; 300 MB fail the
# same way where the address space is limited (as on a 32-bit router).
OVERSIZED = [
    ("both-lengths-near-2^31", [lengths(0x7ffffffe, 0x7ffffffe, b"x" * 16)]),
    ("name-length-300MB", [lengths(300 << 20, 0, b"x" * 16)]),
    ("value-length-300MB", [lengths(4, 300 << 20, b"NAME")]),
    ("value-length-one-byte-past-the-bound", [lengths(0, BOUND + 1)]),
    ("length-split-across-records", [begin() + fc.record(fc.PARAMS, 1, b"\x01\xff"), 0.05,
                                     fc.record(fc.PARAMS, 1, b"\xff\xff\xf0") + fc.record(fc.PARAMS, 1)]),
    ("lengths-of-several-parameters-add-up", [big_params(5, 1 << 20)]),
    ("get-values-record", [get_values(b"\x0e" + four(0x7ffffff0) + b"FCGI_MAX_CONNS") + GOOD]),
    ("get-values-record-mid-body", [begin() + params(fc.make_params("PUT", PREFIX + "/api/zones", b"x" * 20,
                                                                    "application/json"))
                                    + fc.record(fc.STDIN, 1, b"x" * 10)
                                    + get_values(b"\x0e" + four(300 << 20) + b"FCGI_MAX_CONNS")
                                    + fc.record(fc.STDIN, 1, b"x" * 10) + fc.record(fc.STDIN, 1)]),
]


def address_space_limit():
    """The daemon's command prefix that limits its address space, where that can be done."""
    if os.environ.get("VUMOQ_SANITIZED") == "1" or os.environ.get("VUMOQ_EMULATED") == "1":
        return None  # the sanitizers and qemu-user reserve more address space than that
    return shutil.which("prlimit")


@pytest.mark.parametrize("steps", [pytest.param(c[1], id=c[0]) for c in OVERSIZED])
def test_oversized_parameter_lengths_drop_the_connection(start_daemon, store, steps):
    store.set("kept", "1")
    d = start_daemon(env=SHORT)
    limit = address_space_limit()
    if limit:
        subprocess.run([limit, "--pid", str(d.proc.pid), "--as=%d" % (256 << 20)], check=True)
    peer = Peer(d.port)
    peer.play(steps)
    took = peer.read_to_end()
    assert took < LONGEST + 3
    assert peer.ends() == [] and peer.stdout() == b""
    assert d.alive()
    assert wait_for(lambda: DECLARED in d.log()), d.log()
    r = d.request("GET", "/api/events")
    assert r.stdout == EVENTS and r.stderr == b"" and (r.app_status, r.protocol_status) == (0, 0)
    assert store.get("kept") == b"1"


def test_parameters_within_the_bound_are_served(daemon):
    """Parameters just under the bound in all still reach the request."""
    peer = Peer(daemon.port)
    peer.play([big_params(3, 1 << 20)])
    peer.read_to_end()
    assert peer.stdout() == EVENTS and peer.ends() == [(0, 0)]


def trickle(port):
    peer = Peer(port)
    for i in range(len(GOOD)):
        try:
            peer.sock.sendall(GOOD[i:i + 1])
        except OSError:
            break
        time.sleep(REQUEST_DEADLINE / 20)
    peer.sock.close()


def slow_reader(port):
    peer = Peer(port, small_window=True)
    peer.sock.sendall(request("/api/debug/logread"))
    # past the bound on the good request, which would otherwise see it end
    end = time.monotonic() + REPLY_GRACE + RATE_WINDOW + 2
    while time.monotonic() < end:
        try:
            if not peer.sock.recv(4096):
                break
        except OSError:
            break
        # often enough never to be idle, at 8 KiB/s at most: half the least rate
        time.sleep(WRITE_IDLE / 2)
    peer.sock.close()


def sends_on_after_its_reply(port):
    """Reads its whole reply, then neither closes nor stops sending."""
    peer = Peer(port)
    peer.sock.sendall(GOOD)
    peer.play([("read", len(EVENTS))])
    for _ in range(40):
        try:
            peer.sock.sendall(b"x")
        except OSError:
            break
        time.sleep(FIRST_BYTE / 2)
    peer.sock.close()


def floods_management_records(port):
    """Keeps the daemon's queue full: empty GET_VALUES records as fast as they go, their answers read apart."""
    import threading
    peer = Peer(port)
    stop = time.monotonic() + REQUEST_DEADLINE + 10

    def drain():
        try:
            while peer.sock.recv(65536):
                pass
        except OSError:
            pass
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    burst = get_values(b"") * 4096
    try:
        while time.monotonic() < stop:
            peer.sock.sendall(burst)
    except OSError:
        pass
    peer.sock.close()


def three_mb_logread(sysroot):
    sysroot.script("bin/logread", "head -c 3000000 /dev/zero | tr '\\0' x\n")


# id, the hostile peer (run beside the good request), silent connections
# opened first, the longest the good request may take, the log line.
WHOLE = "did not arrive whole within %d ms" % (REQUEST_DEADLINE * 1000)
HOLDERS = [
    ("trickling-request", trickle, 0, REQUEST_DEADLINE + 1, WHOLE),
    ("five-silent-connections", None, 5, 5 * FIRST_BYTE + 1, "sent nothing for %d ms" % (FIRST_BYTE * 1000)),
    ("slow-reader-of-3MB", slow_reader, 0, REPLY_GRACE + RATE_WINDOW + 1, "slower than 16384 bytes/s"),
    ("sends-on-after-its-reply", sends_on_after_its_reply, 0, 1.0, None),
    ("floods-management-records", floods_management_records, 0, REQUEST_DEADLINE + 1, WHOLE),
]


@pytest.mark.parametrize("hostile,silent,bound,line", [pytest.param(*c[1:], id=c[0]) for c in HOLDERS])
def test_no_peer_holds_the_daemon(start_daemon, store, sysroot, hostile, silent, bound, line):
    import threading
    three_mb_logread(sysroot)
    d = start_daemon(env=SHORT)
    quiet = [socket.create_connection(("127.0.0.1", d.port)) for _ in range(silent)]
    t = None
    if hostile:
        t = threading.Thread(target=hostile, args=(d.port,), daemon=True)
        t.start()
        time.sleep(0.3)  # the daemon is busy with the hostile peer now
    started = time.monotonic()
    r = d.request("GET", "/api/events", timeout=90)
    took = time.monotonic() - started
    assert r.stdout == EVENTS and (r.app_status, r.protocol_status) == (0, 0)
    assert took < bound, "the good request waited %.1f s" % took
    if line:
        # the hostile peer's end; under workers another one served the good request at once, and the
        # hostile one's drop may still be to come
        assert wait_for(lambda: line in d.log(), bound), d.log()[-3000:]
    if t:
        t.join(90)
    for s in quiet:
        s.close()
    assert d.alive()
