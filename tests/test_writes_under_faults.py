"""Writes under store faults: PUTs to /api/nodes and /api/zones while the store is killed and restarted.

The store of this test keeps an append-only file synced on every write, so a
kill loses nothing it acknowledged. A node PUT counts as acknowledged when it
is answered with 200 (its SET was answered); a zone PUT likewise, and its
reply, which reads the zone back, must then show the values written. A zone
PUT is one transaction: whether answered or not, a zone holds all the values
of one PUT, never a mix. Afterwards every acknowledged write is in the store
unless a later PUT of the same node or zone replaced it, and the store's
command stream (MONITOR) shows each node change in the order zone
notification, SET of the data, data notification.
"""
import json
import os
import random
import signal
import subprocess
import threading
import time

import pytest

import fcgi_client as fc
from conftest import PREFIX, RedisServer, wait_for
from figures import figures, scaled  # noqa: F401  (fixture)
from replies import JSON_HEADER
from store_monitor import StoreMonitor

pytestmark = pytest.mark.reliability

SEED = int(os.environ.get("VUMOQ_SEED", time.time_ns() % 1000000))
MACS = ["02:00:00:00:10:%02x" % i for i in range(5)]
ZONES = range(5)
ZONE_FIELDS = ["name", "bw:up", "bw:down", "weight:up", "weight:down"]
INITIAL_ZONE = {"name": "", "bw:up": 0, "bw:down": None, "weight:up": None, "weight:down": None}


class DurableRedis(RedisServer):
    """A private redis-server whose append-only file is synced before each write is answered."""

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.proc = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.sock, "--unixsocketperm", "700", "--save", "",
             "--appendonly", "yes", "--appendfsync", "always", "--dir", self.dir, "--daemonize", "no",
             "--loglevel", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Answers PING only once the data is loaded.
        assert wait_for(self._ping, 20), "redis-server did not start"
        return self


class CommandLog:
    """The store's commands through MONITOR, one session per run of the store; a kill ends a session, and
    the last commands before it may be missing."""

    END = b"vumoq-writes-end"

    def __init__(self):
        self.sessions = []
        self.monitors = []

    def attach(self, client):
        mon = client.monitor()
        mon.__enter__()
        session = []
        self.sessions.append(session)
        self.monitors.append(mon)
        threading.Thread(target=self._read, args=(mon, session), daemon=True).start()

    @staticmethod
    def _read(mon, session):
        try:
            while True:
                session.append(StoreMonitor.parse(mon.connection.read_response()))
        except Exception:
            pass  # the store went away, or the log was closed

    def close(self, client):
        """Waits until the live session has everything sent so far, then stops reading."""
        client.echo(self.END)
        session = self.sessions[-1]
        assert wait_for(lambda: any(c[1:] == [self.END] for c in session[-5:]), 10)
        session[:] = [c for c in session if c[1:] != [self.END]]
        for mon in self.monitors:
            try:
                mon.connection.disconnect()
            except Exception:
                pass


class Writer(threading.Thread):
    """PUTs of node data and zones, one at a time, each with values never used before."""

    def __init__(self, port, rng):
        super().__init__(daemon=True)
        self.port, self.rng = port, rng
        self.lock = threading.Lock()  # held for each PUT
        self.stop = threading.Event()
        self.log = []  # (kind, key, values, acknowledged)
        self.unsound = []
        self.seq = 0

    def put(self, path, doc):
        try:
            return fc.request(self.port, "PUT", PREFIX + path, json.dumps(doc).encode(), "application/json",
                              timeout=20)
        except (OSError, ConnectionError):
            return None

    def run(self):
        while not self.stop.is_set():
            with self.lock:
                self.seq += 1
                n = self.seq
                if self.rng.random() < 0.6:
                    mac = self.rng.choice(MACS)
                    ui = {"seq": n}
                    if self.rng.random() < 0.5:
                        ui["ZoneID"] = self.rng.choice(ZONES)
                    r = self.put("/api/nodes?mac=" + mac, {"Pipeline": {"uid": mac}, "UI": ui})
                    self.log.append(("node", mac, ui, r is not None and r.status == 200))
                else:
                    zid = self.rng.choice(ZONES)
                    zone = {"ZoneID": zid, "name": "zone %d" % n, "bw:up": n, "bw:down": n + 1,
                            "weight:up": n % 97, "weight:down": n % 89}
                    r = self.put("/api/zones?zoneid=%d" % zid, {"zones": [zone]})
                    ok = r is not None and r.status == 200
                    if ok and r.stdout != JSON_HEADER + json.dumps({"zones": [zone]}, separators=(",", ":")).encode():
                        self.unsound.append(r)  # acknowledged, yet not what was written
                    self.log.append(("zone", zid, zone, ok))


def fields(zone):
    return {f: zone[f] for f in ZONE_FIELDS}


def stored_zone(client, zid):
    h = {k.decode(): v.decode() for k, v in client.hgetall("settings:zone:%d" % zid).items()}
    return {f: (bytes.fromhex(h[f]).decode() if f == "name" else int(h[f])) if f in h else None
            for f in ZONE_FIELDS}


def allowed(log, kind, key, initial):
    """What may be stored for `key` at the end: the values of its last acknowledged PUT (`initial` when none
    was), or of any PUT after it, answered or not: a PUT that failed may still have reached the store."""
    mine = [(values, ok) for k, kk, values, ok in log if k == kind and kk == key]
    last = max((i for i, (_, ok) in enumerate(mine) if ok), default=None)
    later = [v for v, _ in mine[(last + 1 if last is not None else 0):]]
    return (mine[last][0] if last is not None else initial), later


def check_order(sessions):
    """Each node change in the command stream: [zone notification] then SET of the data, then data
    notification. A session may end (a kill) anywhere. Returns the zone notifications cut off by a kill."""
    cut = 0
    for session in sessions:
        cmds = [[a.upper() if i == 0 else a for i, a in enumerate(c)] for c in session]
        for i, c in enumerate(cmds):
            nxt = cmds[i + 1] if i + 1 < len(cmds) else None
            prev = cmds[i - 1] if i > 0 else None
            if c[:2] == [b"PUBLISH", b"nodes.zone.vumoq"]:
                mac, zid = c[2].decode().rsplit(";", 1)
                if nxt is None:
                    cut += 1
                    continue
                assert nxt[:2] == [b"SET", b"nodedb:mac:%s:uidata" % mac.encode()], (c, nxt)
                assert json.loads(nxt[2])["ZoneID"] == int(zid), (c, nxt)
            elif c[0] == b"SET" and c[1].startswith(b"nodedb:mac:"):
                mac = c[1][len(b"nodedb:mac:"):-len(b":uidata")]
                assert nxt is None or nxt == [b"PUBLISH", b"nodeevent.uidata.new", mac], (c, nxt)
                if "ZoneID" in json.loads(c[2]):
                    assert prev == [b"PUBLISH", b"nodes.zone.vumoq",
                                    b"%s;%d" % (mac, json.loads(c[2])["ZoneID"])], (prev, c)
            elif c[:2] == [b"PUBLISH", b"nodeevent.uidata.new"]:
                assert prev is not None and prev[:2] == [b"SET", b"nodedb:mac:%s:uidata" % c[2]], (prev, c)
    return cut


def test_acknowledged_writes_survive_store_kills(start_daemon, tmpdir_path, figures):
    srv = DurableRedis(os.path.join(tmpdir_path, "durable")).start()
    try:
        seed = srv.client()
        seed.set("settings:max_zone_id", "4")
        for zid in ZONES:
            seed.hset("settings:zone:%d" % zid, mapping={"name": "", "bw:up": 0})
        log = CommandLog()
        log.attach(srv.client())
        d = start_daemon(redis_sock=srv.sock, args=["--log-level", "6"])
        rng = random.Random(SEED)
        writer = Writer(d.port, random.Random(SEED + 1))
        writer.start()
        kills = scaled(8, 60)
        for _ in range(kills):
            time.sleep(rng.uniform(0.05, 0.4))
            srv.stop(signal.SIGKILL)
            time.sleep(rng.uniform(0.01, 0.15))
            # The store comes back while no PUT is under way: a request that
            # reaches it while it still loads its file is another matter.
            with writer.lock:
                srv.start()
                log.attach(srv.client())
        time.sleep(0.2)
        writer.stop.set()
        writer.join(30)
        client = srv.client()
        log.close(client)

        entries = writer.log
        assert writer.unsound == [], "seed %d" % SEED
        for mac in MACS:
            last, later = allowed(entries, "node", mac, None)
            raw = client.get("nodedb:mac:%s:uidata" % mac)
            value = json.loads(raw) if raw is not None else None
            assert value == last or value in later, "seed %d: node %s holds %r; last acknowledged %r" % (
                SEED, mac, value, last)
        for zid in ZONES:
            last, later = allowed(entries, "zone", zid, INITIAL_ZONE)
            last, later = fields(last), [fields(z) for z in later]
            value = stored_zone(client, zid)
            assert value == last or value in later, "seed %d: zone %d holds %r; last acknowledged %r" % (
                SEED, zid, value, last)
        cut = check_order(log.sessions)
        assert d.alive()
        acked = sum(1 for e in entries if e[3])
        figures("writes under store kills: %d PUTs (%d to nodes, %d to zones) over %d kills, %d acknowledged and "
                "all of them in the store after; node changes in order in %d commands, %d zone notifications "
                "the last command before a kill (their SET cut off or unseen); seed %d"
                % (len(entries), sum(1 for e in entries if e[0] == "node"), sum(1 for e in entries if e[0] == "zone"),
                   kills, acked, sum(len(s) for s in log.sessions), cut, SEED))
        # The run wrote and failed both: the kills fell among the PUTs.
        assert 0 < acked < len(entries)
    finally:
        srv.stop()
