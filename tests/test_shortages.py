"""Shortages the daemon weathers: a store that serves one connection at a time,
a client that has gone mid-listing, no descriptors left at accept."""
import os
import resource
import socket
import struct
import threading
import time

import pytest

import fcgi_client
from conftest import PREFIX, load_sample, wait_for
from replies import normalized
from scan_proxy import serve_unix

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
        one = start_daemon(redis_sock=proxy.path)
        for _ in range(3):
            for p in paths:
                r = one.request("GET", p)
                assert (normalized(r.stdout), r.app_status) == (normalized(expected[p].stdout), 0), p
                assert expected[p].status == 200 and expected[p].json()[p[5:].split("?")[0]], p
        assert proxy.refused >= 3 * len(paths)
        log = one.log()
        assert log.count(LINK_WARNING) == 1, log
        causes = (["ERR max number of clients reached"] if refusal
                  else ["Server closed the connection", "Connection reset by peer"])
        assert any(LINK_WARNING + " (%s)" % c in log for c in causes), log
        assert "(ERROR)" not in log, log
    finally:
        proxy.close()


def test_link_warning_again_after_recovery(start_daemon, store, redis_server, tmpdir_path):
    """Once per outage: a second connection made again ends it, and the next outage is said again."""
    load_sample(redis_server.sock)
    proxy = OneAtATime(redis_server.sock, os.path.join(tmpdir_path, "one.sock"), b"")
    try:
        d = start_daemon(redis_sock=proxy.path)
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


def test_descriptor_shortage_at_accept_is_weathered(daemon):
    """With no descriptor to spare, a waiting connection stays queued: the daemon says so
    once, lives on, and answers it once descriptors are there again."""
    pid = daemon.proc.pid
    assert open("/proc/%d/comm" % pid).read().strip() == "vumoq"
    n = len(os.listdir("/proc/%d/fd" % pid))
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (n, hard))
    c = daemon.connect()
    try:
        params = fcgi_client.make_params("GET", PREFIX + "/api")
        c.send(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
               + fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params))
               + fcgi_client.record(fcgi_client.STDIN, 1))
        warning = "FastCGI: accept: Too many open files; retrying"
        assert wait_for(lambda: warning in daemon.log()), daemon.log()
        # Several pauses go by, and the daemon keeps trying without a word more.
        time.sleep(0.5)
        assert daemon.alive()
        assert daemon.log().count(warning) == 1, daemon.log()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        r = c.read_response(1)
        assert r.status == 200 and r.app_status == 0, r
    finally:
        c.close()
    assert daemon.request("GET", "/api").status == 200
    assert daemon.log().count(warning) == 1
    assert "(ERROR)" not in daemon.log()
