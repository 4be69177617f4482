"""The serving core end to end: listings, dispatcher replies, modes, start-up and signals."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import fcgi_client
from conftest import PREFIX, VUMOQ_BIN, SYSVIEW, fastcgi_limits, free_port, port_answers, wait_for
from replies import JSON_HEADER, PAGE_404, PAGE_414, STATUS_400, UNKNOWN, compact, page_405


def links(parent, names):
    return {n: {"link": {"uri": "%s/%s" % (parent, n), "rel": "/api/help%s/%s" % (parent[4:], n)}} for n in names}


API_CHILDREN = ["flows", "nodes", "rates", "bw_config", "events", "meriko", "global", "versions", "policies", "blocked",
                "tovex_status", "zones", "debug"]


@pytest.mark.parametrize("path,parent,names", [
    ("/api", "/api", API_CHILDREN),
    ("/api/debug", "/api/debug", ["brakk", "logread", "status", "ps", "version", "top"]),
    ("/api/events", "/api/events", ["flows"]),
])
def test_listing_documents(daemon, path, parent, names):
    r = daemon.request("GET", path)
    assert r.status == 200
    assert r.stdout.startswith(JSON_HEADER)
    assert r.body == compact(links(parent, names))


def test_listing_follows_most_recently_used_order(daemon):
    # (each worker keeps its own order: the request reaches each one)
    assert [r.status for r in daemon.request_each("GET", "/api/debug")] == [200] * daemon.workers
    r = daemon.request("GET", "/api")
    assert list(r.json())[0] == "debug"


@pytest.mark.parametrize("method,uri,body,ctype,expected", [
    ("GET", PREFIX + "/api/", b"", None, PAGE_404),
    ("GET", "api/zones", b"", None, PAGE_404),
    ("GET", "", b"", None, PAGE_404),
    ("GET", PREFIX + "/api/nope", b"", None, UNKNOWN),
    ("GET", PREFIX + "/api/nodes/abc", b"", None, UNKNOWN),
    # Any method text on an existing resource is refused with its methods;
    # below a resource there is still no resource, whatever the method.
    ("PATCH", PREFIX + "/api/zones", b"", None, page_405("PATCH", "GET PUT DELETE")),
    ("OPTIONS", PREFIX + "/api/debug/brakk", b"", None, page_405("OPTIONS", "PUT")),
    ("get", PREFIX + "/api", b"", None, page_405("get", "GET")),
    ("", PREFIX + "/api/events", b"", None, page_405("", "GET")),
    ("HEAD", PREFIX + "/api/debug/brakk", b"", None, page_405("HEAD", "PUT")),
    ("PATCH", PREFIX + "/api/nope", b"", None, UNKNOWN),
    ("OPTIONS", PREFIX + "/api/nodes/abc", b"", None, UNKNOWN),
    ("GET", PREFIX, b"", None, UNKNOWN),
    ("DELETE", PREFIX + "/api/nodes", b"", None, page_405("DELETE", "GET PUT")),
    ("PUT", PREFIX + "/api/debug", b"", None, page_405("PUT", "GET")),
    ("POST", PREFIX + "/api/zones", b"", None, page_405("POST", "GET PUT DELETE")),
    ("GET", PREFIX + "/api/debug/brakk", b"", None, page_405("GET", "PUT")),
    # JSON by type (any case, optionally with parameters) and by first byte
    ("PUT", PREFIX + "/api/debug", b'{"a":1,"a":2}', "application/json", None),
    ("PUT", PREFIX + "/api/debug", b'{"a":', "Application/JSON; charset=utf-8", None),
    ("PUT", PREFIX + "/api/debug", b'{"a":', "application/jsonx", None),
    ("PUT", PREFIX + "/api/debug", b'{"a":', "text/plain", None),
    ("PUT", PREFIX + "/api/debug", b"", "application/json", None),
    ("PUT", PREFIX + "/api/debug", b'{"a":1} x', "application/json", None),
    ("PUT", PREFIX + "/api/debug", b'"text"', "application/json", None),
])
def test_dispatcher_replies(daemon, method, uri, body, ctype, expected):
    with daemon.connect() as c:
        r = c.request(fcgi_client.make_params(method, uri, body, ctype), body)
    if expected is None:
        expected = (STATUS_400 + JSON_HEADER +
                    b'{"error":"Malformed JSON: No JSON object could be decoded.","uri":"/api/debug"}')
    assert r.stdout == expected


def test_body_not_json_reaches_method_check(daemon):
    r = daemon.request("PUT", "/api/debug", body=b"x{", content_type="text/plain")
    assert r.status == 405
    r = daemon.request("PUT", "/api/debug", body=b'{"a":[1]}', content_type="application/json")
    assert r.status == 405


def test_malformed_body_logs(daemon):
    daemon.request("PUT", "/api/debug", body=b"", content_type="application/json")
    daemon.request("PUT", "/api/debug", body=b"{", extra={"CONTENT_LENGTH": "9"})
    log = daemon.log()
    assert "Zero-length content.\n" in log
    assert "Content too short. (Expected 9 bytes)\n" in log


def test_uri_length_boundary(daemon):
    base = PREFIX + "/api/"
    ok = base + "a" * (255 - len(base))
    long = ok + "b"
    assert len(ok) == 255
    r = daemon.request("GET", "", extra={"REQUEST_URI": ok + "?" + "q" * 300}, prefix="")
    assert r.stdout == UNKNOWN
    r = daemon.request("GET", "", extra={"REQUEST_URI": long}, prefix="")
    assert r.stdout == PAGE_414
    assert "(NOTICE): Request too long: GET %s\n" % long in daemon.log()


def test_uri_without_prefix_is_routed_whole(daemon):
    r = daemon.request("GET", "/api/events", prefix="")
    assert r.status == 200 and "flows" in r.json()
    assert "URI doesn't contain the prefix /cgi-bin/vumoq.\n" in daemon.log()


def test_empty_prefix_and_custom_prefix(start_daemon, store):
    d = start_daemon(["--uri-prefix", ""])
    assert d.request("GET", "/api/events", prefix="").status == 200
    d2 = start_daemon(["--uri-prefix", "/x"])
    assert d2.request("GET", "/x/api/events", prefix="").json() == links("/api/events", ["flows"])


def test_query_in_earlier_segment_is_not_split(daemon):
    r = daemon.request("GET", "/api?x=/events")
    assert r.stdout == UNKNOWN


def test_log_lines_of_a_request(daemon):
    daemon.request("GET", "/api/nope", extra={"HTTP_USER_AGENT": "pytest"})
    log = daemon.log()
    assert ("Received request as RESPONDER: GET /cgi-bin/vumoq/api/nope HTTP/1.1 from 127.0.0.1:40000, "
            "agent pytest\n") in log
    assert "(NOTICE): Node not found for GET /cgi-bin/vumoq/api/nope\n" in log
    assert "Unknown request: GET /cgi-bin/vumoq/api/nope\n" in log


@pytest.mark.parametrize("level,present,absent", [
    ("3", ["URI doesn't contain the prefix"], ["(NOTICE)", "(VERBOSE", "(INFO)", "Method PUT forbidden"]),
    ("4", ["Method PUT forbidden for /api/debug\n"], ["(NOTICE)", "(INFO)"]),
    ("0", [], ["URI doesn't", "(INFO)", "Method"]),
])
def test_log_levels(start_daemon, store, level, present, absent):
    d = start_daemon(["--log-level", level], wait=False)
    assert wait_for(lambda: port_answers(d.port))
    d.request("PUT", "/api/debug", prefix="")
    d.request("GET", "/api/nope", prefix="")
    time.sleep(0.1)
    log = d.log()
    for p in present:
        assert p in log
    for a in absent:
        assert a not in log


def test_keep_alive_connection_serves_several_requests(daemon):
    with daemon.connect() as c:
        for path in ("/api", "/api/debug", "/api/nope"):
            r = c.request(fcgi_client.make_params("GET", PREFIX + path), keep_conn=True)
            assert r.app_status == 0
        assert r.stdout == UNKNOWN


def _cloexec_fds(pid):
    """{fd: has_cloexec} for the sockets of a process."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:"):
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = int([l for l in f if l.startswith("flags:")][0].split()[1], 8)
            out[int(fd)] = bool(flags & 0o2000000)
    return out


def test_sockets_are_close_on_exec(daemon):
    with daemon.connect() as c:
        c.request(fcgi_client.make_params("GET", PREFIX + "/api"), keep_conn=True)
        fds = [_cloexec_fds(pid) for pid in daemon.server_pids()]
    # listening socket, the kept connection and the store connection (in the worker that serves it)
    assert max(len(f) for f in fds) >= 3
    assert all(all(f.values()) for f in fds), fds


# ---- echo and relay modes ----

def test_echo_mode(start_daemon, store):
    d = start_daemon(["-e"], env={"VUMOQ_MARK": "initial-env"})
    r1 = d.request("GET", "/anything")
    # the process that answered: the daemon, or one of its workers, each counting its own requests
    pid = int(re.search(rb"Process ID: (\d+)<p>", r1.body).group(1))
    assert pid in d.server_pids()
    assert r1.stdout.startswith(
        b"Content-type: text/html\r\n\r\n<title>Vumoq FastCGI module</title><h1>FastCGI echo</h1>\n"
        b"Request number 1,  Process ID: %d<p>\nNo data from standard input.<p>\n"
        b"Request environment:<br>\n<pre>\n" % pid)
    assert b"REQUEST_URI=/cgi-bin/vumoq/anything\n" in r1.body
    assert b"</pre><p>\nInitial environment:<br>\n<pre>\n" in r1.body
    assert b"VUMOQ_MARK=initial-env\n" in r1.body
    assert r1.body.endswith(b"</pre><p>\n")
    body = b"ab%s<>"
    r2 = d.request("PUT", "/x", body=body)
    while d.workers > 1 and b"Process ID: %d<p>" % pid not in r2.body:
        r2 = d.request("PUT", "/x", body=body)
    assert b"Request number 2,  Process ID: %d<p>\nStandard input:<br>\n<pre>\nab%%s<>\n</pre><p>\n" % pid in r2.body
    assert r2.stderr == b""


def test_echo_mode_short_body(start_daemon, store):
    d = start_daemon(["--debug-fastcgi-echo"])
    r = d.request("PUT", "/x", body=b"abc", extra={"CONTENT_LENGTH": "5"})
    assert b"Standard input:<br>\n<pre>\nabc\n</pre><p>\nRequest environment:" in r.body
    assert r.stderr == b"Error: Not enough bytesreceived!<p>\n"


def test_relay_mode_with_input(start_daemon, store):
    d = start_daemon(["--debug-fastcgi"], stdin=subprocess.PIPE)
    d.proc.stdin.write(b"Status: 299 Relayed\r\n")
    d.proc.stdin.flush()
    r = d.request("GET", "/api/events")
    assert r.stdout.startswith(b"Status: 299 Relayed\r\n" + JSON_HEADER)
    assert b'"flows"' in r.body
    out = d.proc.stdout.read1(65536)
    assert out.startswith(b"FastCGI request:\n")
    assert b"REQUEST_URI=/cgi-bin/vumoq/api/events\n" in out
    assert out.endswith(b"\n\n")
    assert "Ixo response: piped 21 bytes, returning 0\n" in d.log()


def test_relay_mode_without_input_times_out(start_daemon, store):
    wait = 0.3  # the relay's wait for its input, short here (10 s by default)
    d = start_daemon(["--debug-fastcgi", "-e"], stdin=subprocess.PIPE,
                     env=fastcgi_limits(relay_input_ms=wait * 1000))
    started = time.monotonic()
    r = d.request("GET", "/api/events", timeout=30)
    assert wait <= time.monotonic() - started < wait + 1.5
    assert r.stdout.startswith(JSON_HEADER)  # relay wins over echo
    log = d.log()
    assert "Read from ixo timed out\n" in log
    assert "Ixo response: piped 0 bytes, returning -110\n" in log


# ---- start-up ----

def run_vumoq(sysroot, args, timeout=10):
    return subprocess.run([SYSVIEW, sysroot.root, VUMOQ_BIN] + args, capture_output=True, timeout=timeout)


def test_store_down_exits_with_connect_code(sysroot, tmpdir_path):
    port = free_port()
    p = run_vumoq(sysroot, ["--port", str(port), "--redis-unixsocket", os.path.join(tmpdir_path, "none.sock")])
    assert p.returncode == 254  # -2
    err = p.stderr.decode()
    assert "io_connect: Error: " in err
    assert "error connecting to redis server\n" in err
    assert "Listening" not in err


@pytest.mark.parametrize("text,line", [
    ("first_byte=200", 'FastCGI: VUMOQ_LIMITS: no limit "first_byte"\n'),
    ("request_ms=0.5", 'FastCGI: VUMOQ_LIMITS: request_ms: "0.5" is not a whole number from 1 to 2147483647\n'),
])
def test_limits_the_daemon_cannot_use_stop_the_start(sysroot, redis_server, text, line):
    p = subprocess.run([SYSVIEW, sysroot.root, VUMOQ_BIN, "--port", str(free_port()), "--redis-unixsocket",
                        redis_server.sock], capture_output=True, timeout=10,
                       env=dict(os.environ, VUMOQ_LIMITS=text))
    assert p.returncode == 255
    assert line in p.stderr.decode()
    assert "Listening" not in p.stderr.decode()


def test_host_too_long(sysroot, redis_server):
    p = run_vumoq(sysroot, ["--host", "a" * 20, "--redis-unixsocket", redis_server.sock])
    assert p.returncode == 255
    assert 'Buffer size error: sockpath is too small to hold "%s:9000"\n' % ("a" * 20) in p.stderr.decode()


def test_port_in_use(sysroot, redis_server):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        p = run_vumoq(sysroot, ["--port", str(busy.getsockname()[1]), "--redis-unixsocket", redis_server.sock])
    # the front end's failure, its message and the teardown's exit status
    assert p.returncode == 255
    assert "FastCGI: FCGX_OpenSocket failed (bind() call failed) - error 98\n" in p.stderr.decode()
    assert "Listening" not in p.stderr.decode()


@pytest.mark.parametrize("value", ["0", "abc", "4294967295"])
def test_redis_timeout_refused(sysroot, redis_server, value):
    p = run_vumoq(sysroot, ["--redis-timeout", value, "--redis-unixsocket", redis_server.sock])
    assert p.returncode == 64
    assert b"--redis-timeout" in p.stderr
    assert b"Connecting" not in p.stderr


@pytest.mark.parametrize("args,status,out,err", [
    (["--version"], 0, "Vumoq 0.0.2.vumoq build-20160119\n", ""),
    (["--bogus"], 64, "", "--help"),
    (["--port"], 64, "", "requires an argument"),
    (["extra"], 64, "", "Too many arguments\n"),
])
def test_argp_exits(sysroot, args, status, out, err):
    p = run_vumoq(sysroot, args)
    assert p.returncode == status
    assert out in p.stdout.decode()
    assert err in p.stderr.decode()


def test_help_text(sysroot):
    p = run_vumoq(sysroot, ["--help"])
    assert p.returncode == 0
    text = " ".join(p.stdout.decode().split())
    for line in ["Vumoq -- The Web Interface Gateway", " Daemon Mode", " Logging and Debugging", " Redis",
                 " Miscellaneous", "-p, --port=<port_number> Port", "Port to listen on. Default is 9000.",
                 "--redis-unixsocket=<unix_socket>", "Debug the FastCGIinterface. Cannot be used with -d.",
                 "Report bugs to"]:
        assert line in text, line


def test_help_gives_the_uri_prefix_the_daemon_strips(sysroot, start_daemon, store):
    text = " ".join(run_vumoq(sysroot, ["--help"]).stdout.decode().split())
    m = re.search(r'--uri-prefix=<uri-prefix> URI prefix\. Default is "([^"]*)"\.', text)
    assert m, text
    d = start_daemon()  # no --uri-prefix
    r = d.request("GET", m.group(1) + "/api/events", prefix="")
    assert r.status == 200 and "flows" in r.json()
    assert "doesn't contain the prefix" not in d.log()


def test_daemon_layer_failure_ends_without_setup(sysroot, redis_server, tmpdir_path):
    blocker = os.path.join(tmpdir_path, "file")
    open(blocker, "w").close()
    p = run_vumoq(sysroot, ["-d", "--run-dir", os.path.join(blocker, "run"), "--pid-file",
                            os.path.join(blocker, "run", "p.pid"), "--redis-unixsocket", redis_server.sock])
    assert p.returncode == 20  # ENOTDIR from the daemon layer
    assert p.stderr == b""  # daemon mode logs to the system log only


def test_daemon_mode_runs_detached_with_pid_file(sysroot, redis_server, tmpdir_path):
    run = os.path.join(tmpdir_path, "run")
    pidf = os.path.join(run, "vumoq.pid")
    port = free_port()
    p = run_vumoq(sysroot, ["-d", "--run-dir", run, "--pid-file", pidf, "--port", str(port),
                            "--redis-unixsocket", redis_server.sock])
    assert p.returncode == 0 and p.stderr == b""
    pid = int(open(pidf).read())
    try:
        assert wait_for(lambda: port_answers(port))
        r = fcgi_client.request(port, "GET", PREFIX + "/api/events")
        assert r.status == 200
        # a second instance with the same pid file is refused by the lock
        p2 = run_vumoq(sysroot, ["-d", "--run-dir", run, "--pid-file", pidf, "--port", str(free_port()),
                                 "--redis-unixsocket", redis_server.sock])
        assert p2.returncode != 0
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not os.path.exists(pidf))


@pytest.mark.parametrize("content,expect_log,absent", [
    ('{"credentials":"https://c.example/cred","proxy":"https://p.example"}',
     ["Credentials url=https://c.example/cred.\n", "Proxy url=https://p.example.\n"], ["too long"]),
    ('{"credentials":5,"proxy":"%s"}' % ("p" * 300),
     ["cloud.json: proxy path too long.  Max: 256\n"], ["Credentials url"]),
    ('not json', [], ["url=", "too long"]),
])
def test_cloud_configuration(sysroot, start_daemon, store, content, expect_log, absent):
    sysroot.write("usr/lib/vumoq/cloud.json", content)
    d = start_daemon()
    log = d.log()
    for e in expect_log:
        assert e in log
    for a in absent:
        assert a not in log


# ---- signals ----

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGUSR1])
def test_termination_signal_tears_down_and_ends_by_signal(daemon, sig):
    assert daemon.request("GET", "/api").status == 200
    rc = daemon.stop(sig, timeout=5)
    assert rc == -sig
    log = daemon.log()
    tail = log[log.index("(INFO): Termination signal %d received, exiting\n" % sig):]
    assert tail.index("cleaning up redis io\n") < tail.index("Closing FCGI socket.\n")


def test_termination_while_peer_stalls(daemon):
    s = socket.create_connection(("127.0.0.1", daemon.port))
    s.sendall(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0"))  # then nothing
    time.sleep(0.2)
    t = time.monotonic()
    rc = daemon.stop(signal.SIGTERM, timeout=5)
    assert rc == -signal.SIGTERM
    assert time.monotonic() - t < 3
    s.close()


@pytest.mark.parametrize("sig,line", [
    (signal.SIGHUP, "(INFO): SIGHUP received - nothing to reload\n"),
    (signal.SIGUSR2, "(INFO): SIGUSR2 received\n"),
    (signal.SIGPIPE, "(INFO): SIGPIPE received\n"),
])
def test_informational_signals_only_log(daemon, sig, line):
    daemon.proc.send_signal(sig)
    assert wait_for(lambda: line in daemon.log())
    assert daemon.request("GET", "/api/events").status == 200
    assert daemon.alive()


def test_daemon_mode_serves_the_socket_handed_over_as_descriptor_0(sysroot, redis_server, tmpdir_path):
    """spawn-fcgi -d style: daemon mode puts /dev/null on descriptor 0 only after the socket there was taken."""
    run = os.path.join(tmpdir_path, "run")
    pidf = os.path.join(run, "vumoq.pid")
    port = free_port()
    handed = socket.socket()
    handed.bind(("127.0.0.1", 0))
    handed.listen(8)
    p = subprocess.run([SYSVIEW, sysroot.root, VUMOQ_BIN, "-d", "--run-dir", run, "--pid-file", pidf, "--port",
                        str(port), "--redis-unixsocket", redis_server.sock], stdin=handed.fileno(),
                       capture_output=True, timeout=10)
    where = handed.getsockname()[1]
    handed.close()
    assert p.returncode == 0 and p.stderr == b""
    pid = int(open(pidf).read())
    try:
        r = fcgi_client.request(where, "GET", PREFIX + "/api/events")
        assert r.status == 200
        assert not port_answers(port)  # not the TCP port of the options
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not os.path.exists(pidf))
