"""Load: a burst of connections, a soak through nginx with the resident set watched, and memcheck of a mix.

The burst is queued whole; sustained load goes through nginx on the sample
data; a fixed request mix runs under valgrind's memcheck. The last two run on
the normal build only: the sanitizers' own allocator makes the resident set
meaningless, and valgrind cannot run a sanitized binary."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

import fcgi_client as fc
from conftest import PREFIX, SYSVIEW, VUMOQ_BIN, free_port, load_sample, wait_for
from figures import SANITIZED, figures, scaled  # noqa: F401  (fixture)
from replies import EPOCH_RE, normalized
from webserver import WebServer

pytestmark = [pytest.mark.slow, pytest.mark.reliability]

normal_build_only = pytest.mark.skipif(SANITIZED, reason="resident set and valgrind need the normal build")
# qemu-user runs the armhf build; valgrind cannot look inside the emulator.
EMULATED = os.environ.get("VUMOQ_EMULATED") == "1"
EVENTS = b'{"flows":{"link":{"uri":"/api/events/flows","rel":"/api/help/events/flows"}}}'

# Counts the replies that are not 200 or whose length is not one of those
# of the resource that their first bytes name; reports at the end.
WRK_SCRIPT = """
local paths = {%(paths)s}
local lengths = {%(lengths)s}
local threads = {}
local n = 0
checked, bad = 0, 0
function setup(thread) table.insert(threads, thread) end
function init(args) n = math.random(#paths) end
function request()
  n = n %% #paths + 1
  return wrk.format("GET", paths[n])
end
function response(status, headers, body)
  checked = checked + 1
  local ok = lengths[body:sub(1, 16)]
  if status ~= 200 or not ok or not ok[#body] then bad = bad + 1 end
end
function done(summary, latency, requests)
  local c, b = 0, 0
  for _, t in ipairs(threads) do c = c + t:get("checked"); b = b + t:get("bad") end
  io.write(string.format("VUMOQ checked %%d bad %%d\\n", c, b))
end
"""


def listen_overflows():
    """The network namespace's count of connections dropped because a listening socket's queue was full."""
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    return int(lines[1][lines[0].index("ListenOverflows")])


def test_burst_of_connections_is_queued(start_daemon, store, sysroot):
    """Forty connections arriving while the daemon is busy all wait in its queue: none is dropped (TCP would
    retry it only a second or more later, and a web server in front would give up on it in the end)."""
    sysroot.script("bin/logread", "sleep 0.5; echo done\n")
    d = start_daemon()
    busy = threading.Thread(target=fc.request, args=(d.port, "GET", PREFIX + "/api/debug/logread"))
    before = listen_overflows()
    busy.start()
    time.sleep(0.1)
    replies = []
    clients = [threading.Thread(target=lambda: replies.append(fc.request(d.port, "GET", PREFIX + "/api/events")))
               for _ in range(40)]
    for t in clients:
        t.start()
    for t in clients + [busy]:
        t.join(60)
    assert listen_overflows() == before
    assert len(replies) == 40 and all(r.body == EVENTS for r in replies)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def mix_paths(store):
    macs = sorted(m.decode() for m in store.smembers("nodedb:nodeset"))
    uids = sorted(u.decode() for u in store.smembers("flowdb:flows"))
    return (["/api/nodes", "/api/flows", "/api/zones", "/api/policies", "/api/blocked", "/api/bw_config",
             "/api/events", "/api/zones?zoneid=1"] +
            ["/api/nodes?mac=" + m for m in macs[:3]] + ["/api/flows?mac=" + m for m in macs[:3]] +
            ["/api/flows?uid=" + u for u in uids[:3]])


@pytest.fixture
def nginx(start_daemon, store, redis_server, tmpdir_path):
    """(daemon on the sample data, nginx in front of it with the shipped sample, its port)."""
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    load_sample(redis_server.sock)
    d = start_daemon(["--log-level", "6"])
    server = WebServer("nginx", os.path.join(tmpdir_path, "nginx"), d.port, connections=1024,
                       access_log=False).start()
    assert wait_for(lambda: http_get(server.port, "/api/events") is not None, 10), "nginx did not answer"
    yield d, server.port
    server.stop()


def http_get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s%s" % (port, PREFIX, path), timeout=30) as r:
            return r.status, r.read()
    except (urllib.error.URLError, OSError):
        return None


@normal_build_only
def test_soak_through_nginx(nginx, store, tmpdir_path, figures):
    d, port = nginx
    paths = mix_paths(store)
    expected = {}
    for p in paths:
        status, body = http_get(port, p)
        assert status == 200
        expected[p] = body
    lengths = {}
    for body in expected.values():
        lengths.setdefault(body[:16], set()).add(len(body))
    script = os.path.join(tmpdir_path, "mix.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {
            "paths": ", ".join('"%s%s"' % (PREFIX, p) for p in paths),
            "lengths": ", ".join("[%s] = {%s}" % (lua_string(k), ", ".join("[%d] = true" % n for n in sorted(v)))
                                 for k, v in lengths.items())})
    seconds = scaled(60, 300)
    warm_at = 10
    wrk = subprocess.Popen(["wrk", "-t2", "-c50", "-d%ds" % seconds, "--timeout", "20s", "-s", script,
                            "http://127.0.0.1:%d/" % port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # Beside the load, a sample of replies read whole and compared with the ones before it.
    stop, sampled, wrong = threading.Event(), [0], []

    def sampler():
        rng = random.Random(1)
        while not stop.is_set():
            p = rng.choice(paths)
            got = http_get(port, p)
            try:
                assert got is not None and got[0] == 200, got
                json.loads(got[1])
                assert normalized(got[1]) == EPOCH_RE.sub(rb'"\1":0', expected[p])
            except Exception as e:
                wrong.append((p, repr(e)[:300]))
            sampled[0] += 1
            time.sleep(0.05)

    t = threading.Thread(target=sampler)
    t.start()
    time.sleep(warm_at)
    warm = rss_kib(d.proc.pid)
    peak = warm
    start = time.monotonic()
    while wrk.poll() is None:
        time.sleep(1)
        if wrk.poll() is None:
            peak = max(peak, rss_kib(d.proc.pid))
    out = wrk.stdout.read().decode()
    stop.set()
    t.join(60)
    end = rss_kib(d.proc.pid)
    assert wrk.returncode == 0, out
    total = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    checked, bad = map(int, re.search(r"VUMOQ checked (\d+) bad (\d+)", out).groups())
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    assert bad == 0 and checked > 0, out
    assert not wrong, wrong[:3]
    assert d.alive()
    figures("soak through nginx: %d s, 50 connections, %d requests (%.0f/s), 0 failed, 0 malformed (%d checked by "
            "length, %d sampled whole); VmRSS %d kB after %d s warm-up, %d kB at the end, peak %d kB"
            % (seconds, total, rate, checked, sampled[0], warm, warm_at, end, peak))
    # Once warm, the resident set stays where it is: a leak of even a few
    # bytes a request would add megabytes over this many requests.
    assert peak - warm < 1024 and end - warm < 1024, (warm, peak, end, time.monotonic() - start)


def lua_string(b):
    return '"' + "".join("\\%03d" % c for c in b) + '"'


# ---- valgrind ----

def request_mix(port):
    """Every kind of request once: listings, writes, refusals, bad bodies, commands and awkward peers."""
    def get(p, **kw):
        return fc.request(port, "GET", PREFIX + p, **kw)

    def put(p, body, method="PUT"):
        return fc.request(port, method, PREFIX + p, body.encode(), "application/json")

    for p in ["/api", "/api/debug", "/api/events", "/api/nodes", "/api/flows", "/api/zones", "/api/policies",
              "/api/blocked", "/api/bw_config", "/api/global", "/api/meriko", "/api/versions", "/api/tovex_status",
              "/api/events/flows", "/api/debug/logread", "/api/debug/status", "/api/debug/version",
              "/api/nodes?ip=10.0.0.1", "/api/zones?zoneid=2", "/api/nope", "/api/", "/api/" + "a" * 300]:
        get(p)
    put("/api/nodes?mac=02:00:00:00:00:01", '{"UI":{"ZoneID":1,"x":[1,2]}}')
    put("/api/nodes", '{"Pipeline":{"uid":"02:00:00:00:00:02"},"UI":{"ZoneID":99}}')
    put("/api/nodes?mac=m", '{"UI":5}')
    put("/api/zones", '{"zones":[{"name":"Lab","bw:up":5},{"ZoneID":3,"name":"%s"}]}' % ("\u00e9" * 70))
    put("/api/zones", '{"zones":[{"ZoneID":3}]}', "DELETE")
    put("/api/zones", '{"zones":[{"ZoneID":300}]}')
    put("/api/debug/brakk", '{"a":1}')
    put("/api/flows", '{"a":1}')
    put("/api/debug", '{"a":1,"a":2}')
    put("/api/debug", '{"a":')
    fc.request(port, "PUT", PREFIX + "/api/zones", b"{}", "application/json", extra={"CONTENT_LENGTH": "9"})
    fc.request(port, "PUT", PREFIX + "/api/zones", b"{}", "application/json", extra={"CONTENT_LENGTH": "300000"})
    put("/api/zones", '{"zones":[]}', "PATCH")
    fc.request(port, "HEAD", PREFIX + "/api/zones")
    fc.request(port, "DELETE", PREFIX + "/api/nodes")
    with fc.Connection("127.0.0.1", port) as c:
        for p in ("/api", "/api/zones"):
            c.request(fc.make_params("GET", PREFIX + p), keep_conn=True)
    with fc.Connection("127.0.0.1", port) as c:
        c.send(fc.record(fc.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0") + b"\x01\x04\x00\x01\x00\x40")  # cut off
    with fc.Connection("127.0.0.1", port) as c:
        c.send(b"garbage instead of a record")


def valgrind_run(sysroot, redis_sock, tmpdir_path, rounds):
    """Runs the daemon under memcheck, sends the mix `rounds` times, ends it by SIGTERM; the memcheck log."""
    port = free_port()
    vlog = os.path.join(tmpdir_path, "memcheck-%d.log" % rounds)
    err = os.path.join(tmpdir_path, "daemon-%d.log" % rounds)
    with open(err, "wb") as e:
        proc = subprocess.Popen([SYSVIEW, sysroot.root, "valgrind", "--tool=memcheck", "--leak-check=full",
                                 "--errors-for-leak-kinds=definite,indirect,possible", "--log-file=" + vlog,
                                 "--suppressions=" + os.path.join(os.path.dirname(__file__), "fixtures",
                                                                  "memcheck.supp"),
                                 VUMOQ_BIN, "--port", str(port), "--redis-unixsocket", redis_sock],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e)
    try:
        assert wait_for(lambda: "(INFO): Listening on" in open(err).read(), 60), open(err).read()
        for _ in range(rounds):
            request_mix(port)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(60) == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(vlog) as f:
        return f.read()


@normal_build_only
@pytest.mark.skipif(EMULATED, reason="valgrind cannot run the daemon under qemu-user")
def test_valgrind_request_mix(sysroot, store, redis_server, tmpdir_path, figures):
    """The mix under memcheck reports no invalid access and no lost block, and what stays allocated at the end
    does not grow with the number of requests.

    The run ends as the daemon always does: SIGTERM, the orderly teardown,
    then the signal raised again. Memcheck makes its leak check when the
    process ends by that signal, after the teardown has released everything;
    an exit status of its own (--error-exitcode) does not apply to an end by
    signal, so its summary lines are read from its log instead."""
    if not shutil.which("valgrind"):
        pytest.skip("valgrind is not installed")
    for name in ("brivane", "logread", "tovex_dump.sh", "dump_flow_events_json"):
        sysroot.install_fixture(name, "bin/" + name)
    sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
    in_use = {}
    for rounds in (1, 3):
        load_sample(redis_server.sock, "--flush")
        log = valgrind_run(sysroot, redis_server.sock, tmpdir_path, rounds)
        assert "Process terminating with default action of signal 15 (SIGTERM)" in log, log[-3000:]
        assert re.search(r"ERROR SUMMARY: 0 errors from 0 contexts", log), log[-6000:]
        for kind in ("definitely lost", "indirectly lost", "possibly lost"):
            assert re.search(r"%s: 0 bytes in 0 blocks" % kind, log), log[-6000:]
        in_use[rounds] = int(re.search(r"in use at exit: ([\d,]+) bytes", log).group(1).replace(",", ""))
        allocs = re.search(r"total heap usage: ([\d,]+) allocs", log).group(1)
    assert in_use[3] == in_use[1], in_use
    figures("valgrind memcheck: request mix once and three times (%s allocations in the longer run): 0 errors, "
            "0 bytes lost, %d bytes still reachable at the end either way" % (allocs, in_use[3]))
