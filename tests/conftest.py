"""Fixtures for the black-box tests: a private Redis, a private view of the
platform paths, and the real daemon binary answering a real FastCGI client."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest
import redis as redis_py

HERE = os.path.dirname(os.path.abspath(__file__))
# The helper modules live in tests/support: on the path for every test file
# and for the helpers themselves.
sys.path.insert(0, os.path.join(HERE, "support"))

import fcgi_client  # noqa: E402
from round_proxy import RoundProxy  # noqa: E402
from store_monitor import StoreMonitor  # noqa: E402

ROOT = os.path.dirname(HERE)
VUMOQ_BIN = os.environ.get("VUMOQ_BIN", os.path.join(ROOT, "build", "vumoq"))
SYSVIEW = os.path.join(HERE, "support", "sysview.sh")
PREFIX = "/cgi-bin/vumoq"
# The daemon under test runs as another user (tests/support/sandbox.sh, the systemd
# unit's sandbox): the store's socket and the tests' directories let it in.
SANDBOXED = bool(os.environ.get("VUMOQ_SANDBOXED"))
# The daemon is a coverage build (scripts/test --coverage): it is stopped
# in a way that lets it write its counts.
COVERAGE = bool(os.environ.get("VUMOQ_COVERAGE"))
# VUMOQ_WORKERS=N gives every daemon the fixtures start "--workers N" (unless the
# test chose its own): the suite runs once more against the supervisor and its
# workers. Tests that count processes or read a worker's log lines know it.
WORKERS = int(os.environ.get("VUMOQ_WORKERS") or 0)
# The system's text for EMFILE as the daemon's C library words it: this
# machine's, or musl's for a musl build (scripts/test --musl sets VUMOQ_LIBC).
EMFILE_TEXT = {"musl": "No file descriptors available"}.get(os.environ.get("VUMOQ_LIBC"), os.strerror(24))
WORKER_PREFIX = re.compile(r"^vumoq\[\d+\]: ", re.M)


def unprefixed(text):
    """The log as a single process writes it: a worker's lines start with "vumoq[PID]: "."""
    if isinstance(text, bytes):
        return re.sub(rb"(?m)^vumoq\[\d+\]: ", b"", text)
    return WORKER_PREFIX.sub("", text)


def daemon_pids(pid):
    """`pid` and its children: the supervisor's workers, or a single process alone."""
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def pytest_configure(config):
    # Marks that scripts/test and scripts/stress select by.
    config.addinivalue_line("markers", "slow: long runs (the page in Chromium, the soak), left out by --quick")
    config.addinivalue_line("markers", "device: the device operations, run again with the daemon in the unit's sandbox")
    config.addinivalue_line("markers", "reliability: signals, store faults, hostile peers, the soak; long under "
                            "scripts/stress")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port, timeout=0.2):
    """True once something accepts connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def load_sample(sock, *extra):
    """Loads the sample data set into the store at `sock` (options such as "--flush" first)."""
    subprocess.run([os.path.join(ROOT, "scripts", "load-sample-data")] + list(extra) + [sock],
                   check=True, capture_output=True)


def fastcgi_limits(**figures):
    """The environment that starts a daemon with these FastCGI limits in place
    of the defaults (the names of the table in docs/limits.md, e.g. request_ms=500):
    a test of a limit then does not wait out the real one."""
    return {"VUMOQ_LIMITS": ",".join("%s=%d" % kv for kv in sorted(figures.items()))}


def wait_for(pred, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class RedisServer:
    """A private redis-server on a unix socket in a temporary directory, no persistence."""

    def __init__(self, directory):
        self.dir = directory
        self.sock = os.path.join(directory, "redis.sock")
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        if SANDBOXED:
            os.chmod(self.dir, 0o711)
        self.proc = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.sock, "--unixsocketperm", "777" if SANDBOXED else "700",
             "--save", "", "--appendonly", "no", "--dir", self.dir, "--daemonize", "no",
             "--loglevel", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: self._ping()), "redis-server did not start"
        return self

    def _ping(self):
        try:
            return self.client().ping()
        except Exception:
            return False

    def client(self):
        return redis_py.Redis(unix_socket_path=self.sock)

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)
        self.proc = None
        if os.path.exists(self.sock):
            os.unlink(self.sock)


class SysRoot:
    """Private stand-ins for /etc/init.d, /var/run/tolvix, /usr/lib/vumoq and PATH."""

    def __init__(self, directory):
        self.root = directory
        for d in ("etc/init.d", "var/run/tolvix", "usr/lib/vumoq", "bin"):
            os.makedirs(os.path.join(directory, d), exist_ok=True)
        if SANDBOXED:
            # the stand-ins keep their records here
            os.chmod(directory, 0o1777)

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def write(self, rel, content, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(p, mode)
        return p

    def script(self, rel, text):
        """A shell script stand-in (rel like 'bin/logread' or 'etc/init.d/brivane')."""
        return self.write(rel, "#!/bin/sh\n" + text, 0o755)

    def install_fixture(self, name, rel):
        """Copies tests/fixtures/<name> to rel, executable."""
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        shutil.copy(os.path.join(HERE, "fixtures", name), p)
        os.chmod(p, 0o755)
        return p


class Daemon:
    """The real vumoq binary, in a private mount namespace, logging to a file."""

    def __init__(self, directory, sysroot, redis_sock, args=None, port=None, wait=True,
                 env=None, stdin=None, use_sysview=True, default_args=True):
        self.port = port or free_port()
        self.logfile = os.path.join(directory, "daemon-%d.log" % self.port)
        argv = [VUMOQ_BIN]
        if default_args:
            argv += ["--port", str(self.port)]
            if redis_sock:
                argv += ["--redis-unixsocket", redis_sock]
        argv += list(args or [])
        if WORKERS and default_args and not any(str(a).startswith(("--workers", "--debug-fastcgi")) for a in argv):
            argv += ["--workers", str(WORKERS)]
        self.workers = 1
        for i, a in enumerate(argv):
            given = argv[i + 1] if str(a) == "--workers" and i + 1 < len(argv) else (
                str(a).split("=", 1)[1] if str(a).startswith("--workers=") else None)
            if given is not None:
                self.workers = int(given) if str(given).isdigit() else 1
        if use_sysview:
            argv = [SYSVIEW, sysroot.root] + argv
        self.argv = argv
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        if SANDBOXED:
            # the test's own directory stays writable for the stand-ins
            full_env["VUMOQ_SANDBOX_WRITABLE"] = directory
        if env:
            full_env.update(env)
        for attempt in range(3):
            self._log = open(self.logfile, "wb")
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                         stderr=self._log, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                         env=full_env)
            if not wait:
                break
            ok = wait_for(lambda: self.proc.poll() is not None or "(INFO): Listening on" in self.log(), 10)
            assert ok, "daemon did not start: %s" % self.log()
            # The port picked here is free only when picked: another
            # program's connection can take it before the daemon binds it
            # (CI runs several suites at once). Then another port is tried.
            if port or not default_args or self.proc.poll() is None or "(bind() call failed)" not in self.log():
                break
            self.proc.wait()
            self._log.close()
            self.port = free_port()
            self.logfile = os.path.join(directory, "daemon-%d.log" % self.port)
            argv[argv.index("--port") + 1] = str(self.port)

    def log(self):
        with open(self.logfile, "rb") as f:
            return unprefixed(f.read().decode("utf-8", "replace"))

    def raw_log(self):
        """The log as written, a worker's lines with their "vumoq[PID]: "."""
        with open(self.logfile, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, method, path, body=b"", content_type=None, extra=None, prefix=PREFIX, timeout=20.0):
        return fcgi_client.request(self.port, method, prefix + path, body, content_type, extra, timeout=timeout)

    def request_each(self, method, path, timeout=20.0):
        """The same request answered once by each worker (by the daemon alone without them): all but one
        are held by connections that have sent all but the end of their parameters, which the worker that
        took each waits for (within its deadline), the last one is answered by the worker left, then the
        held ones are finished."""
        held = []
        for _ in range(self.workers - 1):
            c = self.connect(timeout)
            c.send(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0") +
                   fcgi_client.record(fcgi_client.PARAMS, 1, fcgi_client.encode_params(
                       fcgi_client.make_params(method, PREFIX + path))))
            held.append(c)
            time.sleep(0.1)  # taken by a worker before the next one connects
        replies = [self.request(method, path, timeout=timeout)]
        for c in held:
            with c:
                c.send(fcgi_client.record(fcgi_client.PARAMS, 1) + fcgi_client.record(fcgi_client.STDIN, 1))
                replies.append(c.read_response(1))
        return replies

    def connect(self, timeout=20.0):
        return fcgi_client.Connection("127.0.0.1", self.port, timeout)

    def server_pids(self):
        """The processes that serve requests: the supervisor's workers (once started), or the daemon itself."""
        if self.workers <= 1:
            return [self.proc.pid]
        wait_for(lambda: len(daemon_pids(self.proc.pid)) > self.workers)
        return daemon_pids(self.proc.pid)[1:]

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("daemon did not end within %ss after signal %d" % (timeout, sig))
        finally:
            self._log.close()


@pytest.fixture
def tmpdir_path():
    d = tempfile.mkdtemp(prefix="vumoq-test-")
    if SANDBOXED:
        os.chmod(d, 0o711)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def redis_server():
    d = tempfile.mkdtemp(prefix="vumoq-redis-")
    if SANDBOXED:
        os.chmod(d, 0o711)
    srv = RedisServer(d).start()
    yield srv
    srv.stop()
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def store(redis_server):
    """The session's private Redis, emptied for each test; a redis-py client."""
    c = redis_server.client()
    c.flushall()
    yield c
    c.close()


@pytest.fixture
def sysroot(tmpdir_path):
    return SysRoot(os.path.join(tmpdir_path, "root"))


@pytest.fixture
def start_daemon(tmpdir_path, sysroot, redis_server):
    """Factory: start_daemon(args=[...], **kw) -> Daemon; all are stopped afterwards."""
    started = []

    def start(args=None, redis_sock=redis_server.sock, **kw):
        d = Daemon(tmpdir_path, sysroot, redis_sock, args=args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            if COVERAGE:
                # a daemon ended by SIGKILL writes no coverage counts
                d.proc.terminate()
                try:
                    d.proc.wait(10)
                    continue
                except subprocess.TimeoutExpired:
                    pass
            d.proc.kill()
            d.proc.wait()


@pytest.fixture
def daemon(start_daemon, store):
    """A daemon with the default options on a free port, over an empty store."""
    return start_daemon()


@pytest.fixture
def counted(tmpdir_path, start_daemon, store, redis_server):
    """(proxy, daemon): a daemon with the default options over the emptied store, which it reaches
    through a RoundProxy; proxy.take() gives what the requests since its last call cost."""
    proxy = RoundProxy(redis_server.sock, os.path.join(tmpdir_path, "counted.sock"))
    d = start_daemon(redis_sock=proxy.path)
    yield proxy, d
    proxy.close()


@pytest.fixture
def limits(store):
    """The bandwidth limits 500 (up) and 900 (down) in the store."""
    store.set("settings:bw:up", "500")
    store.set("settings:bw:down", "900")


@pytest.fixture
def monitor(store):
    """A StoreMonitor of the emptied store, recording from before the test's own set-up."""
    with StoreMonitor(store) as m:
        yield m


@pytest.fixture
def lost_store(tmpdir_path):
    """A private store that a test seeds, lets a daemon connect to, then stops."""
    srv = RedisServer(os.path.join(tmpdir_path, "lost")).start()
    yield srv
    srv.stop()


@pytest.fixture
def doomed(lost_store, start_daemon):
    """(store, daemon): a daemon with the default options on the lost store."""
    return lost_store, start_daemon(redis_sock=lost_store.sock)
