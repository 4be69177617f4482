"""The shipped nginx and lighttpd samples in front of the real daemon, checked through HTTP with curl.

Each web server runs on a free loopback port from a private configuration
in a temporary directory: a minimal main configuration that includes the
sample from deploy/, with only the upstream port replaced by the daemon's.
"""
import json
import os
import random
import re
import shutil
import subprocess

import pytest

from conftest import PREFIX, wait_for
from replies import BODY_MAX, PAGE_404, PAGE_414, PAGE_500_REDIS, UNKNOWN, invalid_request, page_405, too_large
from webserver import WebServer
AGENT = "vumoq-webserver-test/1.0"


def body_of(reply):
    """The body of one of the daemon's fixed replies, as a web server passes it on."""
    return reply.partition(b"\r\n\r\n")[2]


API_CHILDREN = {"flows", "nodes", "rates", "bw_config", "events", "meriko", "global", "versions", "policies", "blocked",
                "tovex_status", "zones", "debug"}


class Reply:
    def __init__(self, raw):
        # Skip interim 1xx blocks; then the status line, the headers and the body.
        while True:
            head, _, raw = raw.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            if status >= 200:
                break
        self.status = status
        self.headers = {}
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            self.headers[k.strip().decode("latin-1").lower()] = v.strip().decode("latin-1")
        self.body = raw

    @property
    def content_type(self):
        return self.headers.get("content-type", "")

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.status, self.headers, self.body[:300])


def curl(server, method, path, body=None, content_type=None, timeout=60, prefix=PREFIX, headers=(), curl_args=()):
    """One HTTP request with curl; the whole reply, headers included."""
    argv = ["curl", "-sS", "--include", "--max-time", str(timeout), "-A", AGENT, "-H", "Expect:",
            "-X", method] + list(curl_args)
    for h in headers:
        argv += ["-H", h]
    if body is not None:
        argv += ["--data-binary", "@-"]
        argv += ["-H", "Content-Type: %s" % content_type] if content_type else ["-H", "Content-Type:"]
    argv.append("http://127.0.0.1:%d%s%s" % (server.port, prefix, path))
    p = subprocess.run(argv, input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return Reply(p.stdout)


@pytest.fixture(params=["nginx", "lighttpd"])
def web(request, start_daemon, store, sysroot, tmpdir_path):
    """(web server, daemon): the sample of one web server in front of a fresh daemon."""
    if not shutil.which(request.param):
        pytest.skip("%s is not installed" % request.param)
    if not shutil.which("curl"):
        pytest.skip("curl is not installed")
    daemon = start_daemon()
    server = WebServer(request.param, os.path.join(tmpdir_path, request.param), daemon.port).start()
    yield server, daemon
    server.stop()


def test_listing_and_request_parameters(web):
    server, daemon = web
    r = curl(server, "GET", "/api?probe=1")
    assert r.status == 200, r
    assert r.content_type == "application/json"
    listing = json.loads(r.body)
    assert set(listing) == API_CHILDREN
    assert listing["zones"] == {"link": {"uri": "/api/zones", "rel": "/api/help/zones"}}
    # REQUEST_URI with its query, REQUEST_METHOD, SERVER_PROTOCOL, REMOTE_ADDR,
    # REMOTE_PORT and HTTP_USER_AGENT all reached the daemon.
    assert re.search(r"Received request as RESPONDER: GET %s/api\?probe=1 HTTP/1\.[01] from 127\.0\.0\.1:[1-9][0-9]*, "
                     r"agent %s\n" % (re.escape(PREFIX), re.escape(AGENT)), daemon.log()), daemon.log()


@pytest.mark.parametrize("method,path,body,ctype,status,rtype,expected", [
    ("GET", "/api/", None, None, 404, "text/html", body_of(PAGE_404)),
    ("DELETE", "/api/nodes", None, None, 405, "application/json", body_of(page_405("DELETE", "GET PUT"))),
    ("GET", "/api/" + "a" * (256 - len(PREFIX + "/api/")), None, None, 414, "text/html", body_of(PAGE_414)),
    # Not JSON by its first byte: only CONTENT_TYPE makes the daemon decode it.
    ("PUT", "/api/zones", b'["zones"', "application/json", 400, "application/json",
     b'{"error":"Malformed JSON: No JSON object could be decoded.","uri":"/api/zones"}'),
    ("GET", "/api/bw_config", None, None, 500, "text/html", body_of(PAGE_500_REDIS)),
], ids=["404-trailing-slash", "405-method", "414-long-uri", "400-malformed-json", "500-redis-error"])
def test_error_statuses_arrive_with_their_bodies(web, method, path, body, ctype, status, rtype, expected):
    server, _ = web
    r = curl(server, method, path, body, ctype)
    assert (r.status, r.content_type, r.body) == (status, rtype, expected)


@pytest.mark.parametrize("framing", [(), ("Transfer-Encoding: chunked",)], ids=["content-length", "chunked"])
def test_put_body_reaches_the_store(web, store, framing):
    """The web server hands the body over whole, with its length, however the client framed it."""
    server, _ = web
    store.set("settings:max_zone_id", "3")
    store.hset("settings:zone:0", mapping={"name": "486f6d65", "bw:up": 1, "bw:down": 2, "weight:up": 3,
                                           "weight:down": 4})
    r = curl(server, "PUT", "/api/zones?zoneid=1", b'{"zones":[{"name":"Guest","bw:down":700}]}', "application/json",
             headers=framing)
    assert r.status == 200, r
    assert store.hgetall("settings:zone:1") == {b"name": b"4775657374", b"bw:up": b"0", b"bw:down": b"700",
                                                b"weight:up": b"0", b"weight:down": b"0"}
    # the query string came along too: the reply lists zone 1 only
    assert r.body == b'{"zones":[{"ZoneID":1,"name":"Guest","bw:up":0,"bw:down":700,"weight:up":0,"weight:down":0}]}'


def test_streamed_command_output_arrives_whole(web, sysroot):
    server, _ = web
    rnd = random.Random(5)
    data = bytes(range(256)) + bytes(rnd.getrandbits(8) for _ in range(200 * 1024))
    sysroot.write("logread.out", data)
    sysroot.script("bin/logread", 'cat "%s"\n' % sysroot.path("logread.out"))
    r = curl(server, "GET", "/api/debug/logread")
    assert r.status == 200
    assert r.content_type == "text/plain"
    assert len(r.body) == len(data) + len(b"\r\n[Return code: 0]\r\n")
    assert r.body == data + b"\r\n[Return code: 0]\r\n"


def _daemon_side_connections(port):
    """TCP connections whose local port is the daemon's that are still open on the daemon's side."""
    open_states = {"01", "08"}  # ESTABLISHED, CLOSE_WAIT
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state = fields[1], fields[3]
                if int(local.rsplit(":", 1)[1], 16) == port and state in open_states:
                    found.append((fields[2], state))
    return found


def test_no_connection_is_kept_open(web):
    server, daemon = web
    for _ in range(3):
        assert curl(server, "GET", "/api/events").status == 200
    # Keep-alive off: after the responses the daemon holds no connection
    # from the web server, so it is free to accept the next one.
    assert wait_for(lambda: not _daemon_side_connections(daemon.port)), _daemon_side_connections(daemon.port)


# ---- replies at the edges, as a browser gets them ----

@pytest.mark.parametrize("path,body,ctype", [
    ("/api/flows", None, None),
    ("/api/flows", b'{"flows":[]}', "application/json"),
    ("/api/nodes?mac=aa:bb:cc:dd:ee:ff", None, None),
    ("/api/nodes", b'{"UI":{"a":1}}', "application/json"),
], ids=["flows", "flows-with-body", "nodes-without-body", "nodes-without-node"])
def test_refused_put_is_a_whole_400(web, store, path, body, ctype):
    server, _ = web
    r = curl(server, "PUT", path, body, ctype)
    assert (r.status, r.content_type, r.body) == (400, "application/json",
                                                  body_of(invalid_request(path.partition("?")[0])))
    assert store.keys("nodedb:*") == []


def zones_put(size):
    """A zones PUT that names zone 1 "Edge", padded with white space to `size` bytes."""
    doc = b'{"zones":[{"ZoneID":1,"name":"Edge"}]}'
    return doc + b" " * (size - len(doc))


def test_body_at_the_bound_is_taken(web, store):
    server, _ = web
    store.set("settings:max_zone_id", "3")
    r = curl(server, "PUT", "/api/zones?zoneid=1", zones_put(BODY_MAX), "application/json")
    assert r.status == 200, r
    assert store.hget("settings:zone:1", "name") == b"45646765"


def test_body_above_the_bound_is_refused(web, store):
    server, daemon = web
    store.set("settings:max_zone_id", "3")
    r = curl(server, "PUT", "/api/zones", zones_put(BODY_MAX + 1), "application/json")
    assert r.status == 413, r
    if server.kind == "nginx":
        # nginx takes bodies up to 1 MB: the daemon's refusal arrives whole.
        assert (r.content_type, r.body) == ("application/json", body_of(too_large("/api/zones")))
    else:
        # lighttpd has the same bound and refuses before the daemon is asked.
        assert "PUT %s/api/zones" % PREFIX not in daemon.log()
    assert store.keys("settings:zone:*") == []


def _peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmHWM:")][0].split()[1])


@pytest.mark.parametrize("size", [1 << 20, 8 << 20], ids=["1MB", "8MB"])
def test_large_body_leaves_the_daemon_flat(web, store, size):
    """Refused by the daemon or by the web server, a large body never reaches the daemon's memory,
    and the daemon answers the next request at once."""
    server, daemon = web
    before = _peak_kib(daemon.proc.pid)
    r = curl(server, "PUT", "/api/zones", zones_put(size - 1), "application/json")
    assert r.status == 413, r
    assert _peak_kib(daemon.proc.pid) - before < 512
    assert curl(server, "GET", "/api/events", timeout=5).status == 200


def head(server, path):
    """A HEAD request as a browser sends it: the reply's header, and whatever body came (none)."""
    argv = ["curl", "-sS", "--head", "--max-time", "20", "-A", AGENT,
            "http://127.0.0.1:%d%s%s" % (server.port, PREFIX, path)]
    return Reply(subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout)


@pytest.mark.parametrize("method,path,status,rtype,expected", [
    ("PATCH", "/api/zones", 405, "application/json", body_of(page_405("PATCH", "GET PUT DELETE"))),
    ("OPTIONS", "/api/nodes", 405, "application/json", body_of(page_405("OPTIONS", "GET PUT"))),
    ("PROPFIND", "/api/debug/brakk", 405, "application/json", body_of(page_405("PROPFIND", "PUT"))),
    ("PATCH", "/api/nope", 200, "text/html", body_of(UNKNOWN)),
    ("OPTIONS", "/api/nodes/abc", 200, "text/html", body_of(UNKNOWN)),
], ids=["patch", "options", "other", "patch-unknown-path", "options-below-a-resource"])
def test_unserved_methods_are_refused(web, store, method, path, status, rtype, expected):
    server, _ = web
    store.set("settings:max_zone_id", "3")
    store.hset("settings:zone:1", "name", "4775657374")
    r = curl(server, method, path, b'{"zones":[{"ZoneID":1,"name":"X"}]}', "application/json")
    assert (r.status, r.content_type, r.body) == (status, rtype, expected)
    assert store.hget("settings:zone:1", "name") == b"4775657374"


@pytest.mark.parametrize("path,status,rtype", [
    ("/api/zones", 200, "application/json"),
    ("/api/events", 200, "application/json"),
    ("/api/debug/brakk", 405, "application/json"),
    ("/api/nope", 200, "text/html"),
])
def test_head_is_answered_as_get(web, store, path, status, rtype):
    server, _ = web
    store.set("settings:max_zone_id", "3")
    store.hset("settings:zone:1", "name", "4775657374")
    r = head(server, path)
    assert (r.status, r.content_type, r.body) == (status, rtype, b"")
    assert curl(server, "GET", path).status == status


# Host of each request: the API answers an IP address, localhost or a name
# the owner added (the sample's documented change), and nothing else. A
# page that rebinds its own name to the router sends that name.
OWN_NAME = r"router\.lan"
HOSTS = [
    ("127.0.0.1:{port}", True), ("127.0.0.1", True), ("localhost:{port}", True), ("[::1]:{port}", True),
    ("192.168.1.1", True), ("router.lan", True), ("router.lan:{port}", True),
    ("attacker.example", False), ("attacker.example:{port}", False), ("127.0.0.1.attacker.example", False),
    ("localhost.attacker.example", False), ("evil-localhost", False), ("router.lan.attacker.example", False),
    ("1.2.3.4.5", False), ("routerxlan", False), (None, False),
]


@pytest.fixture(params=["nginx", "lighttpd"])
def named_web(request, start_daemon, store, tmpdir_path):
    """(web server, daemon): a sample with the owner's name router.lan added."""
    if not shutil.which(request.param) or not shutil.which("curl"):
        pytest.skip("%s or curl is not installed" % request.param)
    daemon = start_daemon()

    def add_name(text):
        out, n = re.subn(r'"\^\(localhost\|', lambda m: m.group(0) + OWN_NAME + "|", text)
        assert n == 1, "the sample must name localhost first in its allow-list"
        return out
    server = WebServer(request.param, os.path.join(tmpdir_path, request.param), daemon.port, edit=add_name).start()
    yield server, daemon
    server.stop()


def test_only_allowed_host_names_reach_the_api(named_web, store):
    server, daemon = named_web
    store.set("settings:max_zone_id", "3")
    before = store.hgetall("settings:zone:1")
    for host, allowed in HOSTS:
        header = "Host: " + host.format(port=server.port) if host is not None else "Host:"
        extra = ["-0"] if host is None else []  # HTTP/1.0 may leave Host out
        for method, body in (("GET", None), ("PUT", b'{"zones":[{"name":"Guest","bw:down":700}]}')):
            seen = daemon.log().count("Received request")
            r = curl(server, method, "/api/zones?zoneid=1", body, "application/json" if body else None,
                     headers=[header], curl_args=extra)
            if allowed:
                assert r.status == 200, (host, method, r)
            else:
                # (lighttpd refuses a malformed name itself, with 400)
                assert r.status == 403 or (r.status == 400 and server.kind == "lighttpd"), (host, method, r)
                # refused by the web server: the daemon never saw it
                assert daemon.log().count("Received request") == seen, (host, method)
                assert store.hgetall("settings:zone:1") == before
            if method == "PUT" and allowed:
                store.delete("settings:zone:1")
