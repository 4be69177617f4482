"""Shortages the daemon weathers: a store that serves one connection at a time,
a client that has gone mid-listing, no descriptors left at accept."""
import os
import resource
import socket
import struct
import sys
import threading
import time

import pytest

import fcgi_client
from conftest import EMFILE_TEXT, PREFIX, ROOT, load_sample, wait_for
from replies import normalized
from round_proxy import split_commands
from resp_wire import serve_unix

sys.path.insert(0, os.path.join(ROOT, "bench"))
import gen_store  # noqa: E402

LINK_WARNING = "Listings read over the one store connection: no second one"


class OneAtATime:
    """A store link that serves `limit` connections at a time (one at first),
    relaying them to the real store; one more gets `refusal` (bytes, as a store at
    its client limit sends) and is closed."""

    def __init__(self, upstream, path, refusal):
        self.upstream, self.path, self.refusal = upstream, path, refusal
        self.lock = threading.Lock()
        self.limit = 1
        self.served = []  # the connections being relayed, oldest first
        self.refused = 0
        self.lsn = serve_unix(path, self._serve)

    def _serve(self, c):
        with self.lock:
            if len(self.served) >= self.limit:
                self.refused += 1
                try:
                    c.sendall(self.refusal)
                    if self.refusal:
                        # as the store does, closed once the client's command has come
                        c.settimeout(2)
                        c.recv(65536)
                except OSError:
                    pass
                finally:
                    c.close()
                return
            self.served.append(c)
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            up.connect(self.upstream)
            threading.Thread(target=self._pipe, args=(up, c), daemon=True).start()
            self._pipe(c, up)
        finally:
            with self.lock:
                self.served.remove(c)
            c.close()
            up.close()

    def drop_newest(self):
        """Ends the newest connection served (the listings' own), and serves one at a time again."""
        with self.lock:
            self.limit = 1
            c = self.served[-1]
        c.shutdown(socket.SHUT_RDWR)
        assert wait_for(lambda: len(self.served) == 1)

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.lsn.close()


def listing_paths(daemon):
    """Every listing whose whole-list answer the second connection reads."""
    mac = daemon.request("GET", "/api/flows").json()["flows"][0]["mac"]
    return ["/api/nodes", "/api/flows", "/api/flows?mac=" + mac]


@pytest.mark.parametrize("refusal", [b"-ERR max number of clients reached\r\n", b""],
                         ids=["client-limit", "closed"])
def test_one_store_connection_serves_every_listing(start_daemon, store, redis_server, tmpdir_path, refusal):
    load_sample(redis_server.sock)
    two = start_daemon()
    paths = listing_paths(two)
    expected = {p: two.request("GET", p) for p in paths}
    proxy = OneAtATime(redis_server.sock, os.path.join(tmpdir_path, "one.sock"), refusal)
    try:
        # A store that serves one connection serves one process: each worker holds its own.
        one = start_daemon(["--workers", "1"], redis_sock=proxy.path)
        for _ in range(3):
            for p in paths:
                r = one.request("GET", p)
                assert (normalized(r.stdout), r.app_status) == (normalized(expected[p].stdout), 0), p
                assert expected[p].status == 200 and expected[p].json()[p[5:].split("?")[0]], p
        assert proxy.refused >= 3 * len(paths)
        log = one.log()
        assert log.count(LINK_WARNING) == 1, log
        causes = (["ERR max number of clients reached"] if refusal
                  else ["Server closed the connection", "Connection reset by peer", "Broken pipe"])
        assert any(LINK_WARNING + " (%s)" % c in log for c in causes), log
        # No line of a failed command or connection besides the one WARNING.
        assert "returned error" not in log and "io_connect" not in log, log
    finally:
        proxy.close()


def test_link_warning_again_after_recovery(start_daemon, store, redis_server, tmpdir_path):
    """Once per outage: a second connection made again ends it, and the next outage is said again."""
    load_sample(redis_server.sock)
    proxy = OneAtATime(redis_server.sock, os.path.join(tmpdir_path, "one.sock"), b"")
    try:
        d = start_daemon(["--workers", "1"], redis_sock=proxy.path)
        assert d.request("GET", "/api/nodes").status == 200
        assert d.log().count(LINK_WARNING) == 1
        # Let a second connection through: the listing gets its own again.
        proxy.limit = 2
        assert d.request("GET", "/api/nodes").status == 200
        assert len(proxy.served) == 2
        assert d.log().count(LINK_WARNING) == 1
        # That connection is lost, and the next one is refused: a new outage.
        proxy.drop_newest()
        for _ in range(2):
            assert d.request("GET", "/api/nodes").status == 200
        assert d.log().count(LINK_WARNING) == 2, d.log()
    finally:
        proxy.close()


def short_of_descriptors(daemon):
    """Lowers the descriptor limit of each process that serves (the daemon, or each worker) to what
    it holds, and sends a request none can accept. Returns the connection and the limits to restore."""
    limits = []
    for pid in daemon.server_pids():
        assert open("/proc/%d/comm" % pid).read().strip() == "vumoq"
        n = len(os.listdir("/proc/%d/fd" % pid))
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (n, old[1]))
        limits.append((pid, old))
    c = daemon.connect()
    params = fcgi_client.make_params("GET", PREFIX + "/api")
    c.send(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
           + fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params))
           + fcgi_client.record(fcgi_client.STDIN, 1))
    assert wait_for(lambda: ACCEPT_WARNING in daemon.log()), daemon.log()
    return c, limits


def restore_descriptors(limits):
    for pid, old in limits:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, old)


ACCEPT_WARNING = "FastCGI: accept: %s; retrying" % EMFILE_TEXT


def test_stop_signal_ends_the_wait_for_descriptors(start_daemon, store):
    plain = start_daemon()
    plain_status = plain.stop()
    d = start_daemon()
    c, _ = short_of_descriptors(d)
    try:
        assert d.stop(timeout=5) == plain_status
    finally:
        c.close()


def test_descriptor_shortage_at_accept_is_weathered(daemon):
    """With no descriptor to spare, a waiting connection stays queued: the daemon says so
    once, lives on, and answers it once descriptors are there again."""
    c, limits = short_of_descriptors(daemon)
    try:
        # Several pauses go by, and the daemon keeps trying without a word more.
        time.sleep(0.5)
        assert daemon.alive()
        # (each process that serves says it once)
        assert daemon.log().count(ACCEPT_WARNING) <= len(limits), daemon.log()
        restore_descriptors(limits)
        r = c.read_response(1)
        assert r.status == 200 and r.app_status == 0, r
    finally:
        c.close()
    assert daemon.request("GET", "/api").status == 200
    # One line for each process that serves at the most, and no other from the accept loop.
    assert 1 <= daemon.log().count(ACCEPT_WARNING) == daemon.log().count("FastCGI: accept:") <= len(limits)


def test_other_accept_error_ends_the_loop_with_its_name(start_daemon, store):
    """A listening socket that stops listening (here the one handed over, shut down from outside)
    is no shortage: the loop ends, and the ERROR line says why."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    try:
        d = start_daemon(stdin=lsock.fileno())
        assert "Listening on the socket handed over as descriptor 0" in d.log()
        lsock.shutdown(socket.SHUT_RDWR)
        assert wait_for(lambda: not d.alive()), d.log()
        assert "FastCGI: accept: Invalid argument\n" in d.log()
        assert ACCEPT_WARNING.split(":")[0] + ": accept: Invalid argument; retrying" not in d.log()
    finally:
        lsock.close()


class HeldAnswers:
    """A store link that records each command the daemon sends and, while held,
    keeps the store's answers back: a daemon that waits for one sends nothing more."""

    def __init__(self, upstream, path):
        self.upstream, self.path = upstream, path
        self.lock = threading.Lock()
        self.commands = []
        self.released = threading.Event()
        self.released.set()
        self.lsn = serve_unix(path, self._serve)

    def _serve(self, c):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        up.connect(self.upstream)
        threading.Thread(target=self._answers, args=(up, c), daemon=True).start()
        pending = b""
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                pending += data
                cmds, pending = split_commands(pending)
                with self.lock:
                    self.commands += [a[0].upper() for a in cmds]
                up.sendall(data)
        except OSError:
            pass
        finally:
            c.close()
            up.close()

    def _answers(self, up, c):
        try:
            while True:
                data = up.recv(65536)
                if not data:
                    break
                self.released.wait()
                c.sendall(data)
        except OSError:
            pass

    def count(self, name):
        with self.lock:
            return self.commands.count(name)

    def close(self):
        self.released.set()
        self.lsn.close()


def begin_listing(port, path):
    """A connection with a listing's request sent, and the first record of its reply read."""
    c = fcgi_client.Connection("127.0.0.1", port)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    params = fcgi_client.make_params("GET", PREFIX + path)
    c.send(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
           + fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params))
           + fcgi_client.record(fcgi_client.STDIN, 1))
    rtype, _, content = c.read_record()
    assert rtype == fcgi_client.STDOUT and content.startswith(b"Content-type: application/json"), content[:100]
    return c


def reset(c):
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def abort(c):
    c.send(fcgi_client.record(fcgi_client.ABORT_REQUEST, 1))


# how the web server leaves, the listing
GONE = [(how, path) for how in ("reset", "abort") for path in ("/api/nodes", "/api/flows")]


@pytest.mark.parametrize("how,path", GONE, ids=["%s-%s" % (h, p[5:]) for h, p in GONE])
def test_listing_stops_once_the_web_server_has_gone(start_daemon, store, tmpdir_path, redis_server, how, path):
    gen_store.generate(store, 3000, 3000, seed=3)
    proxy = HeldAnswers(redis_server.sock, os.path.join(tmpdir_path, "held.sock"))
    try:
        d = start_daemon(redis_sock=proxy.path)
        whole = d.request("GET", path)
        assert whole.status == 200
        batches = proxy.count(b"MGET")
        assert batches > 20
        c = begin_listing(d.port, path)
        # The daemon waits for the store, or for the client to take more: nothing
        # it sends from here on was sent before the client left.
        proxy.released.clear()
        time.sleep(0.3)
        before = proxy.count(b"MGET")
        assert before - batches < batches // 2
        reset(c) if how == "reset" else abort(c)
        time.sleep(0.3)
        proxy.released.set()
        # The next request is answered once the listing has drained what it had asked.
        r = d.request("GET", "/api/global")
        assert r.status == 200 and r.app_status == 0, r
        assert proxy.count(b"MGET") - before <= 1
        if how == "abort":
            # No end of the request: the connection is reset under the reply.
            with pytest.raises(ConnectionResetError):
                while True:
                    rec = c.read_record()
                    assert rec is not None and rec[0] != fcgi_client.END_REQUEST
            c.close()
        assert "Listing stopped: the web server has gone" in d.log()
        assert d.alive()
    finally:
        proxy.close()


def test_listing_without_a_descriptor_for_its_own_connection(start_daemon, store, redis_server):
    """Room for the request's connection only: the listing reads over the store connection it has."""
    load_sample(redis_server.sock)
    d = start_daemon()
    expected = d.request("GET", "/api/flows")
    d.stop()
    d = start_daemon()
    limits = []
    for pid in d.server_pids():
        assert open("/proc/%d/comm" % pid).read().strip() == "vumoq"
        n = len(os.listdir("/proc/%d/fd" % pid))
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (n + 1, old[1]))
        limits.append((pid, old))
    for _ in range(2 * len(limits)):
        r = d.request("GET", "/api/flows")
        assert (normalized(r.stdout), r.app_status) == (normalized(expected.stdout), 0)
    assert 1 <= d.log().count(LINK_WARNING + " (%s)" % EMFILE_TEXT) <= len(limits), d.log()
    restore_descriptors(limits)
