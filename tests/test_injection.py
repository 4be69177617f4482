"""Outside values in store commands: each stays inside one argument, and no other command reaches the store.

Every query and body value that a resource puts into a command, seen
through MONITOR on the private store."""
import json
import re
import urllib.parse

import pytest

from figures import figures  # noqa: F401  (fixture)

pytestmark = pytest.mark.reliability

# name, value (text, or bytes for a query only)
VALUES = [
    ("spaces", "a b  c"),
    ("printf-conversions", "%s%n%d%x%% %p %1$s %.99999f"),
    ("star", "*"),
    ("glob", "nodedb:*"),
    ("crlf-command", "x\r\nFLUSHALL\r\n"),
    ("protocol-command", "*1\r\n$8\r\nFLUSHALL\r\n"),
    ("quotes", "'\"`\\'"),
    ("nul-inside", "ab\0 FLUSHALL"),
    ("nul-first", "\0FLUSHALL"),
    ("semicolon-and-digits", "m;9 1"),
    ("controls", "\t\x0b\x0c\x1b\x7f"),
    ("unicode", "zon\u00e9 \u2302 \U0001f600"),
    ("not-utf-8", b"\xff\xfe\x80 x"),
    # longer than one FastCGI record, short enough that a body holding it
    # three times stays below the 256 KiB body bound
    ("long", "L%s" * 25000),
]

NUM = re.compile(rb"-?[0-9]+")
ANY = re.compile(rb".*", re.S)
ZONE_KEY = re.compile(rb"settings:zone:-?[0-9]+")
HEX = re.compile(rb"[0-9a-f]*")
INT32 = (-2 ** 31, 2 ** 31 - 1)


def as_bytes(v):
    return v if isinstance(v, bytes) else v.encode("utf-8")


def in_query(v):
    """The value as the daemon takes it from a query: unescaped, up to a "&" or a NUL byte."""
    return re.split(rb"[&\0]", as_bytes(v))[0]


def decimal(v):
    """The number that the daemon reads from the value's text (strtol, base 10, 32 bits)."""
    m = re.match(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)", v)
    n = int(m.group(1)) if m else 0
    return max(INT32[0], min(INT32[1], n))


def query(name, v):
    return "?%s=%s" % (name, urllib.parse.quote_from_bytes(as_bytes(v), safe=""))


def node_commands(mac, ptype):
    """The commands that build one node's object."""
    m = b"nodedb:mac:" + mac
    return [[b"SORT_RO", m + b":ipaddr", b"ALPHA"], [b"GET", m + b":type"], [b"GET", b"nodedb:type:" + ptype + b":priority"],
            [b"GET", b"nodedb:type:Unknown:priority"], [b"GET", m + b":name"], [b"GET", m + b":rssi"],
            [b"GET", m + b":connected"], [b"GET", m + b":expiry"], [b"GET", m + b":uidata"],
            [b"GET", b"settings:bw:up"], [b"GET", b"settings:bw:down"], [b"SORT_RO", b"flowdb:nodes:" + mac, b"ALPHA"],
            [b"HGET", b"flowdb:flows:" + mac + b":stat:up", b"bytes"],
            [b"HGET", b"flowdb:flows:" + mac + b":stat:down", b"bytes"]]


def flow_commands(uid, policy):
    """The commands that build one flow's object; the policy hash name is read back from the store."""
    f = b"flowdb:flows:" + uid
    return ([[b"GET", f + b":macaddr"], [b"GET", f + b":policy"], [b"SORT_RO", f + b":connections", b"ALPHA"],
             [b"GET", f + b":policy:active:up"], [b"GET", f + b":policy:active:down"],
             [b"GET", b"settings:bw:up"], [b"GET", b"settings:bw:down"]] +
            [[b"HGET", policy, field] for field in (b"emit", b"group", b"best:down_rate", b"best:up_rate",
                                                    b"good:down_rate", b"good:up_rate")] +
            [[b"HGET", f + b":stat:" + d, field] for field in (b"bytes", b"rate_bps") for d in (b"up", b"down")])


# A zones write watches the maximum and every zone key from before its first read.
ZONES_WATCH = [b"WATCH", b"settings:max_zone_id"] + [b"settings:zone:%d" % i for i in range(257)]


def zone_commands():
    return [[b"GET", b"settings:max_zone_id"], [b"EXISTS", ZONE_KEY], [b"DEL", ZONE_KEY], [b"MULTI"], [b"EXEC"],
            ZONES_WATCH, [b"UNWATCH"], [b"TYPE", ZONE_KEY]] + \
        [[b"HGET", ZONE_KEY, f] for f in (b"name", b"bw:up", b"bw:down", b"weight:up", b"weight:down")] + \
        [[b"HSET", ZONE_KEY, b"name", HEX]] + \
        [[b"HSET", ZONE_KEY, f, NUM] for f in (b"bw:up", b"bw:down", b"weight:up", b"weight:down")]


def seed(store, v):
    """Store keys that lead every read of a node or a flow named `v` on to further reads with `v` in them."""
    store.flushall()
    policy = v[:127]  # the daemon keeps at most 127 bytes of a policy name
    store.set(b"nodedb:ip:" + v + b":mac", v)
    store.sadd(b"nodedb:mac:" + v + b":ipaddr", b"10.0.0.9")
    store.set(b"nodedb:mac:" + v + b":type", v)
    store.sadd(b"flowdb:nodes:" + v, v)
    store.set(b"flowdb:flows:" + v + b":macaddr", v)
    store.set(b"flowdb:flows:" + v + b":policy", v)
    store.sadd(b"flowdb:flows:" + v + b":connections", b"tcp,10.0.0.9,999,10.0.0.1,80")
    store.hset(policy, mapping={b"emit": v, b"group": v})
    store.set("settings:max_zone_id", "4")
    store.hset("settings:zone:1", "name", "41")
    return policy


def json_body(doc):
    return json.dumps(doc).encode()


# Each resource that puts outside values into commands: how a value is sent,
# what the daemon then uses of it, and the commands it may send. A row gives
# (method, path, body) for a value, the commands that must be among those sent
# (the value's own), and the commands that may be.
# Reads of the nodes resource that no outside value enters: its listings may
# send them whatever the nodes are.
NODE_FIXED = [[b"GET", b"nodedb:type:Unknown:priority"], [b"GET", b"settings:bw:up"], [b"GET", b"settings:bw:down"]]


def nodes_get(param):
    def row(v):
        e = in_query(v)
        first = [[b"GET", b"nodedb:ip:" + e + b":mac"]] if param == "ip" else []
        return ("GET", "/api/nodes" + query(param, v), None), first + [[b"SORT_RO", b"nodedb:mac:" + e + b":ipaddr",
                                                                          b"ALPHA"]], first + node_commands(e, e)
    return row


def nodes_put_query(v):
    e = in_query(v)
    ui = {"note": "x"}
    writes = [[b"SET", b"nodedb:mac:" + e + b":uidata", json.dumps(ui, separators=(",", ":")).encode()],
              [b"PUBLISH", b"nodeevent.uidata.new", e]]
    return ("PUT", "/api/nodes" + query("mac", v), json_body({"UI": ui})), writes, writes + node_commands(e, e)


def nodes_put_uid(v):
    e = as_bytes(v)
    writes = [[b"PUBLISH", b"nodes.zone.vumoq", e + b";1"], [b"SET", b"nodedb:mac:" + e + b":uidata", b'{"ZoneID":1}'],
              [b"PUBLISH", b"nodeevent.uidata.new", e]]
    doc = {"Pipeline": {"uid": v}, "UI": {"ZoneID": 1}}
    return ("PUT", "/api/nodes", json_body(doc)), writes, writes + NODE_FIXED + [
        [b"GET", b"settings:max_zone_id"], [b"EXISTS", b"settings:zone:1"], [b"SORT_RO", b"nodedb:nodeset", b"ALPHA"]]


class JsonArg:
    """An argument that must be the compact JSON text of `doc`."""

    def __init__(self, doc):
        self.doc = doc

    def fullmatch(self, arg):
        try:
            return json.loads(arg) == self.doc
        except ValueError:
            return False


def nodes_put_ui(v):
    ui = {"note": v, v: [v]}
    writes = [[b"SET", b"nodedb:mac:m1:uidata", JsonArg(ui)], [b"PUBLISH", b"nodeevent.uidata.new", b"m1"]]
    return ("PUT", "/api/nodes?mac=m1", json_body({"UI": ui})), writes, writes + node_commands(b"m1", b"Unknown")


def flows_get(param):
    def row(v):
        e = in_query(v)
        first = [[b"GET", b"nodedb:ip:" + e + b":mac"]] if param == "ip" else []
        listing = [[b"SORT_RO", b"flowdb:nodes:" + e, b"ALPHA"]] if param in ("ip", "mac") else []
        return ("GET", "/api/flows" + query(param, v), None), first + listing + [
            [b"GET", b"flowdb:flows:" + e + b":macaddr"]], first + listing + flow_commands(e, e[:127])
    return row


def zones_get(v):
    key = b"settings:zone:%d" % decimal(in_query(v))
    reads = [[b"HGET", key, f] for f in (b"name", b"bw:up", b"bw:down", b"weight:up", b"weight:down")]
    return ("GET", "/api/zones" + query("zoneid", v), None), reads, zone_commands()


def zones_put_name(v):
    raw = as_bytes(v)
    cut = min(len(raw), 64)
    while cut < len(raw) and cut > 0 and raw[cut] & 0xC0 == 0x80:
        cut -= 1  # a name is cut at the last whole character
    name = raw[:cut].hex().encode()
    return ("PUT", "/api/zones", json_body({"zones": [{"ZoneID": 2, "name": v}]})), \
        [[b"HSET", b"settings:zone:2", b"name", name]], zone_commands()


def zones_put_id(v):
    # an id that is not a JSON integer makes the element invalid: refused before any write
    return ("PUT", "/api/zones", json_body({"zones": [{"ZoneID": v, "name": "n"}]})), \
        [], [[b"GET", b"settings:max_zone_id"], ZONES_WATCH, [b"UNWATCH"]]


def zones_delete_id(v):
    return ("DELETE", "/api/zones", json_body({"zones": [{"ZoneID": v}]})), \
        [[b"GET", b"settings:max_zone_id"]], [[b"GET", b"settings:max_zone_id"], ZONES_WATCH, [b"UNWATCH"]]


RESOURCES = [
    ("nodes-ip", nodes_get("ip"), True),
    ("nodes-uid", nodes_get("uid"), True),
    ("nodes-mac", nodes_get("mac"), True),
    ("nodes-put-mac", nodes_put_query, True),
    ("nodes-put-pipeline-uid", nodes_put_uid, False),
    ("nodes-put-ui", nodes_put_ui, False),
    ("flows-ip", flows_get("ip"), True),
    ("flows-mac", flows_get("mac"), True),
    ("flows-uid", flows_get("uid"), True),
    ("zones-zoneid", zones_get, True),
    ("zones-put-name", zones_put_name, False),
    ("zones-put-id", zones_put_id, False),
    ("zones-delete-id", zones_delete_id, False),
]


def matches(template, command):
    if len(template) != len(command):
        return False
    for t, a in zip(template, command):
        if isinstance(t, bytes):
            if t != a:
                return False
        elif not t.fullmatch(a):
            return False
    return True


SORT_BYTES = [b"GET", b"flowdb:flows:*:stat:up->bytes", b"GET", b"flowdb:flows:*:stat:down->bytes"]


def single_reads(c):
    """The merged reads as the single reads they stand for: an MGET as one GET per key, an
    HMGET as one HGET per field, a node's flows with their byte counts as its flows' SORT."""
    if c[0] == b"MGET":
        return [[b"GET", k] for k in c[1:]]
    if c[0] == b"HMGET":
        return [[b"HGET", c[1], f] for f in c[2:]]
    if c[0] == b"SORT_RO" and c[3:] == SORT_BYTES:
        return [c[:3]]
    return [c]


def show(c):
    return [a[:60] + (b"...(%d bytes)" % len(a) if len(a) > 60 else b"") for a in c]


@pytest.fixture(scope="module")
def tally(figures):
    seen = {"requests": 0, "commands": 0}
    yield seen
    if seen["requests"]:
        figures("injection: %d requests (%d resource parameters x %d values) sent %d store "
                "commands, each value inside one argument, none but the resource's own"
                % (seen["requests"], len(RESOURCES), len(VALUES), seen["commands"]))


@pytest.mark.parametrize("row,query_only", [pytest.param(r, q, id=n) for n, r, q in RESOURCES])
def test_values_stay_inside_one_argument(start_daemon, store, monitor, tally, row, query_only):
    d = start_daemon()
    for name, v in VALUES:
        if isinstance(v, bytes) and not query_only:
            continue  # a JSON body holds only UTF-8 text
        seed(store, in_query(v) if query_only else as_bytes(v))
        (method, path, body), required, allowed = row(v)
        monitor.commands()
        if body is None:
            r = d.request(method, path, timeout=60)
        else:
            r = d.request(method, path, body, "application/json", timeout=60)
        sent = [single for c in monitor.commands() for single in single_reads(c)]
        what = "%s: %r" % (name, r)
        if "\0" in str(v) and not query_only:
            # a JSON text with a NUL character is refused before any command
            assert r.status == 400 and sent == [], what
            continue
        assert r.status in (200, 404), what
        for c in sent:
            assert any(matches(t, c) for t in allowed), "%s: unexpected command %r" % (what, show(c))
        for t in required:
            assert any(matches(t, c) for c in sent), "%s: no command %r among %r" % (
                what, show(t if all(isinstance(a, bytes) for a in t) else [b"?"]), [show(c) for c in sent])
        tally["requests"] += 1
        tally["commands"] += len(sent)
    assert d.alive()
