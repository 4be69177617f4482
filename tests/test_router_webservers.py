"""The router's web servers: the nginx sample in OpenWrt's conf.d layout, and the CGI
bridge for uhttpd (which speaks no FastCGI) under a CGI-capable web server, lighttpd
with mod_cgi, both through HTTP.
"""
import json
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import ROOT, VUMOQ_BIN, daemon_pids, free_port, wait_for
from procd import run_init
from test_webservers import API_CHILDREN, HOSTS, curl
from webserver import WebServer

BRIDGE = os.path.join(ROOT, "deploy", "uhttpd", "vumoq.cgi")
# The bridge's relay, built beside the daemon under test.
RELAY = os.environ.get("VUMOQ_CGI_BIN", os.path.join(os.path.dirname(VUMOQ_BIN), "vumoq-cgi"))


def need(*programs):
    for p in programs:
        if not shutil.which(p):
            pytest.skip("%s is not installed" % p)


# ---- nginx as OpenWrt lays it out ----

def test_nginx_layout_accepts_the_locations_file_and_rejects_it_as_conf(tmp_path):
    need("nginx")
    server = WebServer("nginx", str(tmp_path / "nginx"), 9000)
    status, out = server.check()
    assert status == 0, out
    # The same block at the http level, as conf.d/vumoq.conf: nginx -t fails,
    # and on the router the web interface with it.
    os.rename(server.sample_path, os.path.join(os.path.dirname(server.sample_path), "vumoq.conf"))
    status, out = server.check()
    assert status != 0
    assert '"location" directive is not allowed here' in out, out


def test_nginx_layout_serves_the_api(start_daemon, store, tmpdir_path):
    need("nginx", "curl")
    daemon = start_daemon()
    server = WebServer("nginx", os.path.join(tmpdir_path, "nginx"), daemon.port).start()
    try:
        r = curl(server, "GET", "/api?probe=%31")
        assert r.status == 200, r
        assert set(json.loads(r.body)) == API_CHILDREN
        assert "GET /cgi-bin/vumoq/api?probe=%31 " in daemon.log()
    finally:
        server.stop()


# ---- uhttpd's way: the CGI bridge ----

def bridge_text(address_file, allow_file):
    """The bridge as shipped, reading the daemon's address from `address_file`
    and the allowed names from `allow_file`, with the relay under test."""
    with open(BRIDGE) as f:
        text = f.read()
    for name, value in (("ADDRESS_FILE", address_file), ("ALLOW_FILE", allow_file), ("RELAY", RELAY)):
        text, n = re.subn(r"^%s=.*$" % name, "%s=%s" % (name, value), text, flags=re.M)
        assert n == 1, name
    return text


class CgiServer:
    """lighttpd running the bridge as /cgi-bin/vumoq with mod_cgi, as uhttpd runs CGIs
    from /www/cgi-bin; the path after it reaches the bridge with REQUEST_URI intact."""

    def __init__(self, directory, address, allow="router.lan"):
        self.dir = directory
        self.port = free_port()
        www = os.path.join(directory, "www", "cgi-bin")
        os.makedirs(www)
        os.makedirs(os.path.join(directory, "tmp"))
        addr_file = os.path.join(directory, "fcgi-address")
        with open(addr_file, "w") as f:
            f.write(address + "\n")
        allow_file = os.path.join(directory, "allow-hosts")
        with open(allow_file, "w") as f:
            f.write(allow + "\n")
        self.bridge = os.path.join(www, "vumoq")
        with open(self.bridge, "w") as f:
            f.write(bridge_text(addr_file, allow_file))
        os.chmod(self.bridge, 0o755)
        conf = os.path.join(directory, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("""server.modules += ( "mod_cgi" )
server.document-root = "{d}/www"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
server.upload-dirs = ( "{d}/tmp" )
$HTTP["url"] =~ "^/cgi-bin/" {{
  cgi.assign = ( "" => "" )
}}
""".format(d=directory, port=self.port))
        self.argv = ["lighttpd", "-D", "-f", conf]
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        assert wait_for(lambda: self.proc.poll() is not None or answers(), 10) and self.proc.poll() is None
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def bridge(start_daemon, store, tmpdir_path):
    need("lighttpd", "curl")
    assert os.access(RELAY, os.X_OK), RELAY
    daemon = start_daemon()
    server = CgiServer(os.path.join(tmpdir_path, "cgi"), "127.0.0.1:%d" % daemon.port).start()
    yield server, daemon
    server.stop()


def test_bridge_passes_requests_and_replies(bridge, store):
    server, daemon = bridge
    # Replies through the bridge are the daemon's own, status, type and body.
    for method, path, body, ctype in [
        ("GET", "/api?probe=1", None, None),
        ("GET", "/api/zones?zoneid=%31", None, None),
        ("GET", "/api/", None, None),  # the daemon's 404 page
        ("DELETE", "/api/nodes", None, None),  # 405 with its JSON body
        ("PUT", "/api/zones", b'["zones"', "application/json"),  # 400: the body reached it
    ]:
        direct = daemon.request(method, path, body or b"", content_type=ctype)
        r = curl(server, method, path, body, ctype)
        assert (r.status, r.body) == (direct.status, direct.body), (method, path, r)
        assert r.content_type == direct.headers["content-type"], (method, path, r, direct.headers)
    # A write through the bridge, body and query intact.
    store.set("settings:max_zone_id", "3")
    store.hset("settings:zone:0", mapping={"name": "486f6d65", "bw:up": 1, "bw:down": 2, "weight:up": 3,
                                           "weight:down": 4})
    r = curl(server, "PUT", "/api/zones?zoneid=1", b'{"zones":[{"name":"Guest","bw:down":700}]}', "application/json")
    assert r.status == 200, r
    assert store.hgetall("settings:zone:1") == {b"name": b"4775657374", b"bw:up": b"0", b"bw:down": b"700",
                                                b"weight:up": b"0", b"weight:down": b"0"}
    assert r.body == b'{"zones":[{"ZoneID":1,"name":"Guest","bw:up":0,"bw:down":700,"weight:up":0,"weight:down":0}]}'
    # the request line the daemon saw is the client's, query and prefix intact
    assert "PUT /cgi-bin/vumoq/api/zones?zoneid=1 " in daemon.log()


def test_bridge_without_a_daemon_fails_the_request_and_recovers(bridge):
    server, daemon = bridge
    daemon.stop()
    r = curl(server, "GET", "/api", timeout=20)
    assert r.status == 502 and b"cannot be reached" in r.body, r


def test_bridge_gives_up_on_a_daemon_that_does_not_answer(bridge, tmpdir_path):
    """A daemon that accepts nothing (stopped, its queue still open): a 504 within the relay's wait
    (its -t, 10 s by default, shortened here)."""
    import signal
    import time
    server, daemon = bridge
    wait = 1.0
    relay = os.path.join(tmpdir_path, "relay-short")
    with open(relay, "w") as f:
        f.write('#!/bin/sh\nexec "%s" -t %d "$@"\n' % (RELAY, wait * 1000))
    os.chmod(relay, 0o755)
    with open(server.bridge) as f:
        text, n = re.subn(r"^RELAY=.*$", "RELAY=" + relay, f.read(), flags=re.M)
    assert n == 1
    with open(server.bridge, "w") as f:
        f.write(text)
    stopped = daemon_pids(daemon.proc.pid)  # the daemon, or the supervisor and every worker
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        r = curl(server, "GET", "/api", timeout=30)
        took = time.monotonic() - started
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    assert r.status == 504 and b"did not answer" in r.body, r
    assert wait <= took < wait + 4, took
    assert curl(server, "GET", "/api").status == 200


def test_bridge_serves_only_allowed_host_names(bridge, store):
    server, daemon = bridge
    store.set("settings:max_zone_id", "3")
    for host, allowed in HOSTS:
        header = "Host: " + host.format(port=server.port) if host is not None else "Host:"
        seen = daemon.log().count("Received request")
        r = curl(server, "PUT", "/api/zones?zoneid=1", b'{"zones":[{"name":"Guest"}]}', "application/json",
                 headers=[header], curl_args=[] if host else ["-0"])
        if allowed:
            assert r.status == 200, (host, r)
            store.delete("settings:zone:1")
        else:
            # (lighttpd, in uhttpd's place, refuses a malformed name itself)
            assert (r.status, r.body) == (403, b"Forbidden\n") or r.status == 400, (host, r)
            assert daemon.log().count("Received request") == seen, host
            assert not store.exists("settings:zone:1")


# ---- the nginx location that the init script writes ----

with open(os.path.join(ROOT, "deploy", "nginx", "vumoq.locations")) as _f:
    NGINX_TEMPLATE = _f.read()


def uci(**options):
    lists = options.pop("lists", [])
    lines = ["config vumoq 'main'"] + ["\toption %s '%s'" % kv for kv in options.items()]
    lines += ["\tlist allow_host '%s'" % v for v in lists]
    return "\n".join(lines) + "\n"


def test_init_script_writes_the_nginx_location_of_the_configuration(tmp_path):
    # the shipped configuration: the template as it is, nginx reloaded once
    r = run_init(tmp_path, None, nginx_template=NGINX_TEMPLATE)
    assert r.status == 0, r.stderr
    assert r.nginx_locations == NGINX_TEMPLATE
    assert r.calls("nginx_reload") == [[]]
    # the same again: nothing rewritten, no reload
    assert run_init(tmp_path, None, nginx_template=NGINX_TEMPLATE).calls("nginx_reload") == []
    # the socket, another TCP address, the owner's names
    for options, passes in [
        (dict(socket="/var/run/vumoq/vumoq.socket", lists=["Router.lan", "vumoq"]),
         "unix:/var/run/vumoq/vumoq.socket"),
        (dict(host="192.168.1.1", port="9100", lists=["router.lan"]), "192.168.1.1:9100"),
    ]:
        r = run_init(tmp_path, uci(**options), nginx_template=NGINX_TEMPLATE)
        assert r.status == 0, r.stderr
        assert r.calls("nginx_reload") == [[]]
        assert re.findall(r"^\s*fastcgi_pass (.*);$", r.nginx_locations, re.M) == [passes]
        names = "".join(re.escape(n.lower()) + "|" for n in options["lists"])
        assert '"^(localhost|%s[0-9]' % names in r.nginx_locations
        # nothing else changed
        assert len(r.nginx_locations.splitlines()) == len(NGINX_TEMPLATE.splitlines())
    # without vumoq-nginx there is no template, and no location
    (tmp_path / "plain").mkdir()
    r = run_init(tmp_path / "plain", None)
    assert r.status == 0 and r.nginx_locations is None and r.calls("nginx_reload") == []


def test_written_nginx_location_serves_the_socket_and_the_owners_name(start_daemon, store, tmpdir_path, tmp_path):
    need("nginx", "curl")
    sock = os.path.join(tmpdir_path, "vumoq.sock")
    daemon = start_daemon(args=["--socket", sock])
    r = run_init(tmp_path, uci(socket=sock, lists=["router.lan"]), nginx_template=NGINX_TEMPLATE)
    assert r.status == 0, r.stderr
    server = WebServer("nginx", os.path.join(tmpdir_path, "nginx"), 9000,
                       edit=lambda text: r.nginx_locations).start()
    try:
        status, out = server.check()
        assert status == 0, out
        assert curl(server, "GET", "/api", headers=["Host: router.lan"]).status == 200
        assert "GET /cgi-bin/vumoq/api " in daemon.log()
        assert curl(server, "GET", "/api", headers=["Host: attacker.example"]).status == 403
    finally:
        server.stop()
