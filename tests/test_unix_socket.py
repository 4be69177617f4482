"""Listening on a unix socket (--socket, --socket-mode, --socket-group) and on a socket handed over as
descriptor 0 (spawn-fcgi), checked with the FastCGI client and through nginx and lighttpd."""
import grp
import os
import re
import shutil
import signal
import socket
import stat
import subprocess

import pytest

import fcgi_client as fc
from conftest import PREFIX, SYSVIEW, VUMOQ_BIN, wait_for
from replies import JSON_HEADER
from webserver import WebServer

EVENTS = JSON_HEADER + b'{"flows":{"link":{"uri":"/api/events/flows","rel":"/api/help/events/flows"}}}'


def events(path):
    return fc.unix_request(path, "GET", PREFIX + "/api/events").stdout


def refused_tcp(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


@pytest.fixture
def sock_path(tmpdir_path):
    return os.path.join(tmpdir_path, "vumoq.socket")


def other_group():
    """A group other than the test's own, for the socket to be handed to."""
    for g in grp.getgrall():
        if g.gr_gid != os.getgid():
            return g
    pytest.skip("no second group on this machine")


@pytest.mark.parametrize("args,mode", [([], 0o660), (["--socket-mode=0600"], 0o600), (["--socket-mode", "666"], 0o666)],
                         ids=["default-0660", "0600", "666"])
def test_socket_serves_with_its_mode_and_no_tcp_port(start_daemon, store, sock_path, args, mode):
    d = start_daemon(["--socket", sock_path] + args)
    st = os.stat(sock_path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == mode
    assert "(INFO): Listening on %s\n" % sock_path in d.log()
    assert events(sock_path) == EVENTS
    assert refused_tcp(d.port)


def test_socket_group(start_daemon, store, sock_path):
    if os.geteuid() != 0:
        pytest.skip("handing a file to another group needs root or a second group of one's own")
    g = other_group()
    start_daemon(["--socket", sock_path, "--socket-group", g.gr_name])
    assert os.stat(sock_path).st_gid == g.gr_gid
    assert events(sock_path) == EVENTS


def test_stale_socket_is_replaced_and_removed_at_teardown(start_daemon, store, sock_path):
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(sock_path)
    stale.close()  # the file stays, nobody listens on it
    d = start_daemon(["--socket", sock_path])
    assert events(sock_path) == EVENTS
    assert d.stop() == -signal.SIGTERM
    assert not os.path.exists(sock_path)


@pytest.mark.parametrize("occupant", ["live-listener", "regular-file"])
def test_socket_path_in_use_is_refused(start_daemon, store, sock_path, occupant):
    if occupant == "live-listener":
        live = socket.socket(socket.AF_UNIX)
        live.bind(sock_path)
        live.listen(1)
        message = "another process listens on %s" % sock_path
    else:
        with open(sock_path, "w") as f:
            f.write("keep me\n")
        message = "%s exists and is not a socket" % sock_path
    d = start_daemon(["--socket", sock_path])
    assert d.proc.wait(10) != 0
    assert message in d.log()
    assert os.path.exists(sock_path)
    if occupant == "regular-file":
        assert open(sock_path).read() == "keep me\n"


@pytest.mark.parametrize("args,message", [
    (["--socket", "/tmp/" + "s" * 110], "--socket: the path"),
    (["--socket", ""], "--socket: the path"),
    (["--socket-mode", "abc"], "--socket-mode: \"abc\" is not an octal mode"),
    (["--socket-mode", "0689"], "--socket-mode: \"0689\" is not an octal mode"),
    (["--socket-mode", "17777"], "--socket-mode: \"17777\" is not an octal mode"),
    (["--socket-mode", "7777"], "--socket-mode: \"7777\" is not an octal mode of permission bits"),
    (["--socket-mode", "-1"], "--socket-mode: \"-1\" is not an octal mode"),
    (["--socket-group", "no-such-group-here"], "--socket-group: no group \"no-such-group-here\""),
], ids=["path-too-long", "path-empty", "mode-letters", "mode-not-octal", "mode-too-big", "mode-setuid-setgid-sticky",
        "mode-negative",
        "unknown-group"])
def test_socket_option_errors(args, message):
    p = subprocess.run([VUMOQ_BIN] + args, capture_output=True, timeout=30)
    assert p.returncode == 64
    assert message in p.stderr.decode()


@pytest.mark.parametrize("family", [socket.AF_INET, socket.AF_UNIX], ids=["tcp", "unix"])
def test_descriptor_0_handed_over(start_daemon, store, tmpdir_path, family):
    """A listening socket as standard input is served, before --port and --socket."""
    lsock = socket.socket(family)
    if family == socket.AF_UNIX:
        where = os.path.join(tmpdir_path, "handed.socket")
        lsock.bind(where)
    else:
        lsock.bind(("127.0.0.1", 0))
        where = lsock.getsockname()
    lsock.listen(8)
    ignored = os.path.join(tmpdir_path, "ignored.socket")
    d = start_daemon(["--socket", ignored], stdin=lsock.fileno())
    lsock.close()
    assert "(INFO): Listening on the socket handed over as descriptor 0\n" in d.log()
    assert not os.path.exists(ignored) and refused_tcp(d.port)
    if family == socket.AF_UNIX:
        r = fc.unix_request(where, "GET", PREFIX + "/api/events")
    else:
        r = fc.request(where[1], "GET", PREFIX + "/api/events")
    assert r.stdout == EVENTS
    # Standard input no longer is the socket: children get /dev/null, known
    # by its device numbers (a chroot or a private /dev names it otherwise).
    fd0, null = os.stat("/proc/%d/fd/0" % daemon_pid(d)), os.stat("/dev/null")
    assert stat.S_ISCHR(fd0.st_mode) and fd0.st_rdev == null.st_rdev


def daemon_pid(d):
    """The daemon's own pid (the fixture starts it through the private-view wrapper)."""
    pid = d.proc.pid
    for _ in range(5):
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == "vumoq":
                return pid
        children = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
        assert children, "no daemon under %d" % pid
        pid = int(children[0])
    raise AssertionError("no daemon process found")


def test_spawn_fcgi(sysroot, redis_server, store, tmpdir_path, sock_path):
    """spawn-fcgi makes the socket with its mode and runs the daemon on it as descriptor 0."""
    if not shutil.which("spawn-fcgi"):
        pytest.skip("spawn-fcgi is not installed")
    log = open(os.path.join(tmpdir_path, "spawned.log"), "wb")
    p = subprocess.Popen(["spawn-fcgi", "-n", "-s", sock_path, "-M", "0640", "--", SYSVIEW, sysroot.root, VUMOQ_BIN,
                          "--redis-unixsocket", redis_server.sock], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        assert wait_for(lambda: try_events(sock_path) == EVENTS, 10)
        assert stat.S_IMODE(os.stat(sock_path).st_mode) == 0o640
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(10)
        log.close()
    assert "(INFO): Listening on the socket handed over as descriptor 0\n" in open(log.name).read()


def try_events(path):
    try:
        return events(path)
    except OSError:
        return None


def point_at_socket(kind, text, path):
    """The sample with its upstream (/var/run/vumoq.socket) moved to the daemon's socket."""
    pattern = {"nginx": r"(fastcgi_pass unix:)/var/run/vumoq\.socket;", "lighttpd": r'("socket" => ")/var/run/vumoq\.socket"'}
    repl = {"nginx": r"\g<1>%s;" % path, "lighttpd": r'\g<1>%s"' % path}
    out, n = re.subn(pattern[kind], repl[kind], text)
    assert n == 1, "the %s socket sample must name /var/run/vumoq.socket exactly once" % kind
    return out


SOCKET_SAMPLES = {"nginx": "nginx/vumoq-socket.locations", "lighttpd": "lighttpd/vumoq-socket.conf"}


@pytest.mark.parametrize("kind", ["nginx", "lighttpd"])
def test_web_server_over_the_socket(start_daemon, store, tmpdir_path, kind):
    if not shutil.which(kind) or not shutil.which("curl"):
        pytest.skip("%s or curl is not installed" % kind)
    path = os.path.join(tmpdir_path, "vumoq.socket")
    start_daemon(["--socket", path])
    server = WebServer(kind, os.path.join(tmpdir_path, kind), 9000)
    # The server includes the sample it was given; the socket sample takes its place.
    with open(os.path.join(os.path.dirname(__file__), "..", "deploy", SOCKET_SAMPLES[kind])) as f:
        text = point_at_socket(kind, f.read(), path)
    with open(server.sample_path, "w") as f:
        f.write(text)
    server.start()
    try:
        out = subprocess.run(["curl", "-sS", "--include", "--max-time", "30",
                              "http://127.0.0.1:%d%s/api/events" % (server.port, PREFIX)],
                             capture_output=True, check=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        assert head.split(b" ", 2)[1] == b"200", out
        assert body == EVENTS.partition(b"\r\n\r\n")[2]
    finally:
        server.stop()
