"""The bandwidth measurement resource: state files, the measuring check, starting and reaping the child."""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

import fcgi_client
from conftest import PREFIX, wait_for

pytestmark = pytest.mark.device

RUN = "var/run/tolvix/"
PID_FILE = RUN + "meriko-controller.sh.pid"
HISTORY = RUN + "meriko_history"
LAST = RUN + "meriko_last_measurement"
LLONG_MAX = 2 ** 63 - 1
NONE_LAST = {"up": 0, "down": 0, "retcode": -69}


class Meriko:
    """A daemon over a private view, with a pidof stand-in whose answer the test picks."""

    def __init__(self, sysroot, start_daemon):
        self.sysroot = sysroot
        self.start_daemon = start_daemon
        self.d = None
        self.pidof(found=False)

    def pidof(self, found):
        self.sysroot.script("bin/pidof", 'echo "$*" >>"%s"\nexit %d\n' % (self.sysroot.path("pidof-calls"),
                                                                        0 if found else 1))

    def pidof_calls(self):
        p = self.sysroot.path("pidof-calls")
        return open(p).read().splitlines() if os.path.exists(p) else []

    def init_script(self, body):
        self.sysroot.script("etc/init.d/brivane", body)

    def start(self, **kw):
        self.d = self.start_daemon(**kw)
        return self.d

    def request(self, method="GET"):
        r = self.d.request(method, "/api/meriko")
        assert r.status == 200, r
        assert r.stdout.startswith(b"Content-type: application/json\r\n\r\n")
        return r

    def get(self, method="GET"):
        if method == "GET" and self.d.workers > 1:
            # asked of every worker: the same state from each (and each reaps what it started)
            replies = self.d.request_each("GET", "/api/meriko")
            assert all(r.status == 200 for r in replies), replies
            docs = [r.json() for r in replies]
            assert all(doc == docs[0] for doc in docs), docs
            return docs[0]
        return self.request(method).json()

    def started(self):
        """Pids of the children started so far, from the daemon's INFO lines."""
        return [int(p) for p in re.findall(r"\(INFO\): PID (\d+): Running /etc/init\.d/brivane measure\n",
                                           self.d.log())]

    def kill_children(self):
        if not self.d:
            return
        for pid in self.started():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid in [self.d.proc.pid] + self.d.server_pids():
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass


@pytest.fixture
def meriko(sysroot, start_daemon, store):
    m = Meriko(sysroot, start_daemon)
    yield m
    m.kill_children()


def ended(meriko, pid):
    """The child has ended: a zombie until the daemon's next request to the resource reaps it; a worker
    (--workers) reaps its children after each request it serves, so there it may be gone already."""
    return zombie(pid) or (meriko.d.workers > 1 and not os.path.exists("/proc/%d" % pid))


def zombie(pid):
    """The child has ended and waits to be reaped. Its first thread shows as a
    zombie as soon as it ends, but a parent can reap it only once every other
    thread has ended too (under qemu-user each process has a thread of the
    emulator's own); until then the daemon rightly still sees it running."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            ended = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        return ended and os.listdir("/proc/%d/task" % pid) == [str(pid)]
    except OSError:
        return False


def test_nothing_present(meriko):
    meriko.start()
    r = meriko.request()
    assert r.body == (b'{"running":false,"measuring":false,"entries":0,"outliers":0,"history":[],'
                      b'"last":{"up":0,"down":0,"retcode":-69}}')
    assert meriko.pidof_calls() == ["meriko"]
    assert meriko.started() == []


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("content,running", [
    (lambda: "%d\n" % os.getpid(), True),
    (lambda: "  %d" % os.getpid(), True),
    (lambda: "0\n", False),
    (lambda: "%d\n" % dead_pid(), False),
    (lambda: "4294967295\n", False),
    (lambda: "not a pid\n", False),
    (lambda: "", False),
    (None, False),
], ids=["live", "live-no-newline", "zero", "dead", "huge", "garbage", "empty", "missing"])
def test_running_from_controller_pid_file(meriko, content, running):
    if content:
        meriko.sysroot.write(PID_FILE, content())
    meriko.start()
    assert meriko.get()["running"] is running


def entry_line(i):
    return "%d %d %d.25 %d %d\n" % (1000 + i, 2000 + i, i, 1700000000 + i, i % 3)


def entry_obj(i):
    return {"up": 1000 + i, "down": 2000 + i, "ping": i + 0.25, "time": 1700000000 + i}


def test_history_values(meriko):
    meriko.sysroot.write(HISTORY, "2 4294967295\n"
                                  "5000000000 18446744073709551615 12.5 -3 9\n"
                                  "\t1   2\n\n3   1700000000\n-1\n")
    meriko.start()
    doc = meriko.get()
    assert doc["entries"] == 2 and doc["outliers"] == 4294967295
    assert doc["history"] == [
        {"up": 5000000000, "down": LLONG_MAX, "ping": 12.5, "time": -3},
        {"up": 1, "down": 2, "ping": 3.0, "time": 1700000000},
    ]
    assert list(doc) == ["running", "measuring", "entries", "outliers", "history", "last"]
    assert list(doc["history"][0]) == ["up", "down", "ping", "time"]
    assert isinstance(doc["history"][1]["ping"], float)


def test_history_truncated_to_25(meriko):
    meriko.sysroot.write(HISTORY, "40 7\n" + "".join(entry_line(i) for i in range(40)))
    meriko.start()
    doc = meriko.get()
    assert doc["entries"] == 25 and doc["outliers"] == 7
    assert doc["history"] == [entry_obj(i) for i in range(25)]
    log = meriko.d.log()
    # once for each reply (a GET is asked of every worker)
    assert log.count("(INFO): bw_history size exceeds limit. Truncated to 25\n") == meriko.d.workers


@pytest.mark.parametrize("text,entries,history", [
    ("0 5\n" + entry_line(0), 0, []),
    ("25 0\n" + "".join(entry_line(i) for i in range(25)), 25, [entry_obj(i) for i in range(25)]),
    ("", 0, []),
    ("garbage\n", 0, []),
    # Fewer entries than announced, or one that stops being readable: the
    # fields not read are 0, and every later entry is all zero.
    ("3 1\n" + entry_line(0), 3, [entry_obj(0)] + [{"up": 0, "down": 0, "ping": 0.0, "time": 0}] * 2),
    ("3 1\n11 12 x 4 5\n" + entry_line(2), 3, [{"up": 11, "down": 12, "ping": 0.0, "time": 0}] +
     [{"up": 0, "down": 0, "ping": 0.0, "time": 0}] * 2),
    ("1 0\n1 2 nan 4 5\n", 1, [{"up": 1, "down": 2, "ping": 0.0, "time": 4}]),
], ids=["zero", "exactly-25", "empty", "garbage", "short", "malformed", "nan-ping"])
def test_history_edge_cases(meriko, text, entries, history):
    meriko.sysroot.write(HISTORY, text)
    meriko.start()
    doc = meriko.get()
    assert doc["entries"] == entries
    assert doc["history"] == history
    assert "exceeds limit" not in meriko.d.log()


@pytest.mark.parametrize("text,last", [
    ("Retcode -2\nUp 5000000000\nDown 4294967296\n", {"up": 5000000000, "down": 4294967296, "retcode": -2}),
    ("Retcode 0\nUp 18446744073709551615\nDown 9223372036854775807\n",
     {"up": LLONG_MAX, "down": LLONG_MAX, "retcode": 0}),
    ("Retcode\t7 Up 1\n\n  Down 2", {"up": 1, "down": 2, "retcode": 7}),
    # A line that is missing or does not read keeps the value shown without a file.
    ("Up 7\nDown 8\n", {"up": 7, "down": 8, "retcode": -69}),
    ("Retcode 3\n", {"up": 0, "down": 0, "retcode": 3}),
    ("Retcode x\nUp 7\nDown 8\n", NONE_LAST),
    ("", NONE_LAST),
], ids=["signed-64bit", "beyond-signed-64", "any-whitespace", "no-retcode", "only-retcode", "malformed", "empty"])
def test_last_measurement(meriko, text, last):
    meriko.sysroot.write(LAST, text)
    meriko.start()
    doc = meriko.get()
    assert doc["last"] == last
    assert list(doc["last"]) == ["up", "down", "retcode"]


def test_put_starts_and_second_put_does_not(meriko):
    meriko.init_script("exec sleep 30\n")
    meriko.start()
    assert meriko.get("GET")["measuring"] is False
    assert meriko.started() == []          # a GET never starts anything
    doc = meriko.get("PUT")
    assert doc["measuring"] is True and doc["running"] is False
    [pid] = meriko.started()
    assert "(INFO): PID %d: Running /etc/init.d/brivane measure\n" % pid in meriko.d.log()
    calls = len(meriko.pidof_calls())
    # The remembered child answers first: pidof is not asked again.
    assert meriko.get("PUT")["measuring"] is True
    assert meriko.get("GET")["measuring"] is True
    assert meriko.started() == [pid]
    assert len(meriko.pidof_calls()) == calls


@pytest.mark.parametrize("case", ["controller-running", "pidof-finds-meriko"])
def test_put_starts_nothing_while_measurement_side_is_busy(meriko, case):
    meriko.init_script("exec sleep 30\n")
    if case == "controller-running":
        meriko.sysroot.write(PID_FILE, "%d\n" % os.getpid())
    else:
        meriko.pidof(found=True)
    meriko.start()
    doc = meriko.get("PUT")
    assert (doc["running"], doc["measuring"]) == ((True, False) if case == "controller-running" else (False, True))
    assert meriko.started() == []


@pytest.mark.parametrize("script,mode,status", [
    ("exit 3\n", 0o755, 3),
    ("exit 0\n", 0o755, 0),
    (None, None, 127),         # no init script: the child's exec fails
    ("exit 0\n", 0o644, 127),  # not executable
], ids=["exit-3", "exit-0", "missing", "not-executable"])
def test_reaping_logs_exit_status_once(meriko, script, mode, status):
    if script is not None:
        meriko.init_script(script)
        os.chmod(meriko.sysroot.path("etc/init.d/brivane"), mode)
    meriko.start()
    meriko.get("PUT")
    [pid] = meriko.started()
    assert wait_for(lambda: ended(meriko, pid), 10)
    line = "(INFO): PID %d: exited (%d)\n" % (pid, status)
    assert line not in meriko.d.log() or meriko.d.workers > 1
    doc = meriko.get()
    assert doc["measuring"] is False
    assert meriko.d.log().count(line) == 1
    assert not os.path.exists("/proc/%d" % pid)
    meriko.get()
    assert meriko.d.log().count(line) == 1
    assert "exited" not in json.dumps(doc)


def test_child_ended_by_signal(meriko):
    """Reaped but not logged; it no longer counts as measuring and a new PUT starts another."""
    meriko.init_script("exec sleep 30\n")
    meriko.start()
    meriko.get("PUT")
    [pid] = meriko.started()
    os.kill(pid, signal.SIGKILL)
    assert wait_for(lambda: zombie(pid), 10)
    assert meriko.get()["measuring"] is False
    assert "exited" not in meriko.d.log()
    assert meriko.get("PUT")["measuring"] is True
    assert len(meriko.started()) == 2


FD_PROBE = (
    "import json, os, sys\n"
    "fds = {}\n"
    "for fd in range(1024):\n"
    "    try:\n"
    "        fds[fd] = os.readlink(\"/proc/self/fd/%d\" % fd)\n"
    "    except OSError:\n"
    "        pass\n"
    "open(sys.argv[1] + \".tmp\", \"w\").write(json.dumps(fds))\n"
    "os.rename(sys.argv[1] + \".tmp\", sys.argv[1])\n")


def test_child_holds_only_dev_null(meriko):
    """The child holds no descriptor of the daemon: not the open history file, no socket."""
    out = meriko.sysroot.path("child-fds")
    # Python looks at its descriptors without opening any (a shell would
    # open its own for a redirection); the exec keeps the child's table.
    meriko.init_script("exec /usr/bin/python3 -I -c '%s' %s\n" % (FD_PROBE, out))
    meriko.sysroot.write(HISTORY, "1 0\n" + entry_line(0))
    meriko.sysroot.write(LAST, "Retcode 0\nUp 1\nDown 2\n")
    meriko.start()
    with meriko.d.connect() as idle:
        idle.request(fcgi_client.make_params("GET", PREFIX + "/api"), keep_conn=True)
        meriko.get("PUT")
    assert wait_for(lambda: os.path.exists(out), 10)
    held = json.load(open(out))
    if meriko.d.workers > 1:
        # ... but for the lock that tells every worker that this measurement runs
        [lock] = [fd for fd, target in held.items() if target == "/run/tolvix/vumoq-measure.lock"]
        del held[lock]
    assert held == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}


ARGV_PROBE = r"""
#include <stdio.h>
int main(int argc, char **argv) {
  FILE *f = fopen(OUT ".tmp", "w");
  for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  return rename(OUT ".tmp", OUT) == 0 ? 5 : 6;
}
"""


def test_child_argument_vector(meriko, tmpdir_path):
    """The init script is executed directly with the two words "measure", "measure"."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the probe")
    out = meriko.sysroot.path("argv")
    src = os.path.join(tmpdir_path, "probe.c")
    with open(src, "w") as f:
        f.write(ARGV_PROBE)
    subprocess.run([cc, "-include", "stdio.h", "-DOUT=\"%s\"" % out, "-o",
                    meriko.sysroot.path("etc/init.d/brivane"), src], check=True)
    meriko.start()
    meriko.get("PUT")
    assert wait_for(lambda: os.path.exists(out), 10)
    assert open(out).read() == "measure\nmeasure\n"
    [pid] = meriko.started()
    assert wait_for(lambda: ended(meriko, pid), 10)
    meriko.get()
    assert "(INFO): PID %d: exited (5)\n" % pid in meriko.d.log()


def test_fixture_measurement_end_to_end(meriko):
    meriko.sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
    meriko.start(env={"BRIVANE_MEASURE_SECONDS": "0.3"})
    last = meriko.sysroot.path(LAST)
    for n in (1, 2):
        if os.path.exists(last):
            os.unlink(last)
        assert meriko.get("PUT")["measuring"] is True
        assert wait_for(lambda: os.path.exists(last), 10)
        pid = meriko.started()[-1]
        assert wait_for(lambda: ended(meriko, pid), 10)
        doc = meriko.get()
        assert "(INFO): PID %d: exited (0)\n" % pid in meriko.d.log()
        assert (doc["running"], doc["measuring"], doc["entries"]) == (False, False, n)
        assert doc["last"]["retcode"] == 0
        assert {k: doc["history"][-1][k] for k in ("up", "down")} == {k: doc["last"][k] for k in ("up", "down")}


@pytest.mark.parametrize("method,supported", [("POST", "GET PUT"), ("DELETE", "GET PUT")])
def test_other_methods_refused(meriko, method, supported):
    meriko.init_script("exec sleep 30\n")
    meriko.start()
    r = meriko.d.request(method, "/api/meriko")
    assert r.stdout == (b"Status: 405 Method Not Allowed\r\nContent-type: application/json\r\n\r\n"
                        b'{"error":"Unsupported Method: %s; (supported: %s)"}' % (method.encode(), supported.encode()))
    assert meriko.started() == []
