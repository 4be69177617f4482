"""The CGI bridge's relay (vumoq-cgi) takes the request's body whole before it
reaches the daemon: a client that sends its body slowly holds up no one else."""
import os
import socket
import subprocess
import threading

import pytest

import fcgi_client
from conftest import PREFIX, VUMOQ_BIN
from replies import BODY_MAX, JSON_HEADER

RELAY = os.environ.get("VUMOQ_CGI_BIN", os.path.join(os.path.dirname(VUMOQ_BIN), "vumoq-cgi"))


def cgi_env(method, uri, length, content_type="application/json"):
    """The CGI environment uhttpd gives the bridge."""
    env = {"REQUEST_METHOD": method, "REQUEST_URI": PREFIX + uri, "SCRIPT_NAME": PREFIX,
           "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "40000",
           "GATEWAY_INTERFACE": "CGI/1.1", "CONTENT_LENGTH": str(length)}
    if content_type:
        env["CONTENT_TYPE"] = content_type
    return env


def relay(address, env, *options):
    return subprocess.Popen([RELAY] + list(options) + [address], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Listener:
    """A port that counts the connections made to it, and answers none."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            c.close()

    def close(self):
        self.sock.close()


def relay_with_part_of_a_body(daemon, path, *args, meanwhile=None):
    """Runs the relay for a PUT announcing 100 bytes, of which it gets 5; `meanwhile` runs while the
    relay waits (stdin is then closed), or stdin stays open. Returns the relay's status, output and
    standard error."""
    p = relay("127.0.0.1:%d" % daemon.port, cgi_env("PUT", path, 100), *args)
    try:
        p.stdin.write(b'{"zon')
        p.stdin.flush()
        if meanwhile:
            meanwhile(p)
            p.stdin.close()
        out, err = p.stdout.read(), p.stderr.read()
        p.wait(20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out, err


def test_stalled_body_holds_up_no_one(daemon):
    zones = "/api/zones"

    def others_are_answered(p):
        # The relay waits for the rest of the body; the daemon meanwhile answers others.
        r = daemon.request("GET", "/api/global")
        assert r.status == 200 and r.app_status == 0, r
        assert p.poll() is None, "the relay did not wait for the body"

    # The body ends short: the client's answer comes from the relay.
    status, out, err = relay_with_part_of_a_body(daemon, zones, meanwhile=others_are_answered)
    assert status == 1
    assert out == (b"Status: 400 Bad Request\r\nContent-type: text/plain\r\n\r\n"
                   b"The request body ended before its announced length.\r\n")
    assert b"ended before its announced length" in err
    # The daemon never saw the request.
    assert "PUT " + PREFIX + zones not in daemon.log()
    assert "/api/global" in daemon.log()


def test_body_that_does_not_come_in_time_gets_408(daemon):
    # stdin stays open: the relay answers on its own
    status, out, err = relay_with_part_of_a_body(daemon, "/api/zones", "-b", "200")
    assert status == 1
    assert out == (b"Status: 408 Request Timeout\r\nContent-type: text/plain\r\n\r\n"
                   b"The request body did not arrive in time.\r\n")
    assert b"did not arrive in time" in err
    assert "/api/zones" not in daemon.log()
    assert daemon.request("GET", "/api/global").status == 200


@pytest.mark.parametrize("uri", ["/api/zones", "/api/zones?zoneid=1&x=%22", "/api/policies"])
def test_body_above_the_limit_gets_the_daemons_413_without_connecting(daemon, uri):
    env = cgi_env("PUT", uri, BODY_MAX + 1)
    direct = fcgi_client.request(daemon.port, "PUT", PREFIX + uri, b"", "application/json",
                                 {"CONTENT_LENGTH": str(BODY_MAX + 1), "SCRIPT_NAME": PREFIX})
    assert direct.status == 413, direct
    lsn = Listener()
    try:
        p = relay(lsn.address, env)
        out, _ = p.communicate(b"x" * 100, timeout=20)
        assert (p.returncode, out) == (0, direct.stdout)
        assert lsn.accepted == 0
    finally:
        lsn.close()


# A path the relay names in its 413 as the daemon's JSON writer would: the
# daemon answers such paths 404, so the text is given here.
NAMED = [
    (b"/api/a\"b\\c/", b'"/api/a\\"b\\\\c/"'),
    (b"/api/\x01\x1f\x7f\t\n", b'"/api/\\u0001\\u001F\x7f\\t\\n"'),
    (b"/api/caf\xc3\xa9\xf0\x9f\x98\x80", b'"/api/caf\xc3\xa9\xf0\x9f\x98\x80"'),
    (b"/api/\xff", None),            # not UTF-8: left out
    (b"/api/\xc0\xaf", None),        # an overlong form
    (b"/api/\xed\xa0\x80", None),    # a surrogate
    (b"/api/\xe2\x82", None),        # cut short
]


@pytest.mark.parametrize("uri,named", NAMED)
def test_413_names_any_path_as_the_daemon_would(uri, named):
    env = {k.encode(): v.encode() for k, v in cgi_env("PUT", "", BODY_MAX + 1).items()}
    env[b"REQUEST_URI"] = PREFIX.encode() + uri + b"?q=1"
    lsn = Listener()
    try:
        p = relay(lsn.address, env)
        out, _ = p.communicate(b"", timeout=20)
    finally:
        lsn.close()
    doc = b'{"error":"Request body too large."' + (b',"uri":' + named if named else b"") + b"}"
    assert (p.returncode, out) == (0, b"Status: 413 Request Entity Too Large\r\n" + JSON_HEADER + doc)
    assert lsn.accepted == 0


def test_body_at_the_limit_reaches_the_daemon(daemon):
    body = b'{"zones":[]}' + b" " * (BODY_MAX - 12)
    p = relay("127.0.0.1:%d" % daemon.port, cgi_env("PUT", "/api/zones", len(body)))
    out, _ = p.communicate(body, timeout=20)
    direct = fcgi_client.request(daemon.port, "PUT", PREFIX + "/api/zones", body, "application/json")
    assert direct.status != 413, direct
    assert (p.returncode, out) == (0, direct.stdout)
    assert daemon.log().count("PUT " + PREFIX + "/api/zones") == 2
