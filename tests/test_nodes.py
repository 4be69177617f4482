"""Black-box tests of /api/nodes over a live private Redis."""
import json
import time

import pytest

from conftest import PREFIX, load_sample
from replies import JSON_HEADER, PAGE_500_REDIS, STATUS_400, compact, invalid_request, json_ok, normalized, pairs
from store_monitor import cmd

INVALID_ZONE = STATUS_400 + JSON_HEADER + b'{"error":"Invalid Zone ID","uri":"/api/nodes"}'
INVALID_INPUT = STATUS_400 + JSON_HEADER + b'{"error":"Invalid input."}'
ZONE_CH = b"nodes.zone.vumoq"
UIDATA_CH = b"nodeevent.uidata.new"


class Channels:
    """A subscriber to the zone and the UI data channels, and to an end marker."""
    END = b"vumoq-test-end"

    def __init__(self, client):
        self.client = client
        self.ps = client.pubsub()
        self.ps.subscribe(ZONE_CH, UIDATA_CH, self.END)
        got = 0
        while got < 3:
            m = self.ps.get_message(timeout=5)
            assert m is not None, "subscription not confirmed"
            got += m["type"] == "subscribe"

    def messages(self):
        """Every message published since the subscription, in order, as (channel, data)."""
        self.client.publish(self.END, b"end")
        out = []
        try:
            while True:
                m = self.ps.get_message(timeout=5)
                assert m is not None, "end marker not received"
                if m["type"] != "message":
                    continue
                if m["channel"] == self.END:
                    return out
                out.append((m["channel"], m["data"]))
        finally:
            self.ps.close()


MAC = "00:11:22:33:44:55"


def add_node(store, mac=MAC, ips=("fd00::20", "192.168.1.20"), ntype="Computer", prio="40",
             name="Alice's laptop", rssi="-1", connected="1", expiry="0",
             flows=(("f1", "5000000000", "123"), ("f2", "7", None)), uidata='{"ZoneID":2,"icon":"laptop"}'):
    """Writes the keys of one node; None leaves a key out."""
    def k(rest):
        return (b"nodedb:mac:" + mac + b":" + rest.encode()) if isinstance(mac, bytes) else \
            "nodedb:mac:%s:%s" % (mac, rest)

    if ips:
        store.rpush(k("ipaddr"), *ips)
        for ip in ips:
            store.set("nodedb:ip:%s:mac" % ip, mac)
    if ntype is not None:
        store.set(k("type"), ntype)
        if prio is not None:
            store.set(b"nodedb:type:" + (ntype if isinstance(ntype, bytes) else ntype.encode()) + b":priority", prio)
    for field, value in (("name", name), ("rssi", rssi), ("connected", connected), ("expiry", expiry),
                         ("uidata", uidata)):
        if value is not None:
            store.set(k(field), value)
    for uid, up, down in flows or ():
        fkey = (b"flowdb:nodes:" + mac) if isinstance(mac, bytes) else "flowdb:nodes:" + mac
        store.sadd(fkey, uid)
        if up is not None:
            store.hset("flowdb:flows:%s:stat:up" % uid, "bytes", up)
        if down is not None:
            store.hset("flowdb:flows:%s:stat:down" % uid, "bytes", down)


def expected_node(mac=MAC, ui=None, **over):
    pipe = {
        "uid": mac, "mac_addr": mac, "ip_addr_list": ["192.168.1.20", "fd00::20"], "ip_addr": "192.168.1.20",
        "default_prio": 40, "type": "Computer", "name": "Alice's laptop",
        "connections": PREFIX + "/api/flows?mac=" + mac, "RSSI": -1, "wireless": False, "connected": "1",
        "static": True, "epoch_last_change": 0, "epoch": 0, "up_limit": 500, "down_limit": 900,
        "up": 5000000007, "down": 123,
    }
    for key, value in over.items():
        if value is None:
            pipe.pop(key, None)
        else:
            pipe[key] = value
    return {"Pipeline": pipe, "UI": {"ZoneID": 2, "icon": "laptop"} if ui is None else ui}


def bare_node(mac, prio=255, up_limit=500, down_limit=900):
    """The object of a node without keys of its own."""
    return {"Pipeline": {"uid": mac, "mac_addr": mac, "ip_addr_list": [], "default_prio": prio,
                         "connections": PREFIX + "/api/flows?mac=" + mac, "epoch_last_change": 0, "epoch": 0,
                         "up_limit": up_limit, "down_limit": down_limit, "up": 0, "down": 0},
            "UI": {}}


BATCH = 64  # the nodes one pipelined batch reads at most


def nodes_cost(n, types=1, lookups=0):
    """The most a listing of `n` nodes of `types` types may cost, as (commands, round trips): what the
    listing must read, each once. Per request the priority of the type "Unknown", the two limits and
    each type's priority; per batch of nodes one MGET of their plain values; per node its addresses and
    its flows with their byte counts (one SORT each). The first batch may be a short one, so that the
    reply starts early. `lookups` reads, one round trip each, find the nodes first; then each batch
    costs at most one round trip, and the priorities its answers name at most one more."""
    batches = 1 + -(-n // BATCH)
    return lookups + 3 + types + batches + 2 * n, lookups + batches + 1


def assert_cost(cost, most):
    assert cost.within(*most), "%r, allowed %d commands in %d round trips" % ((cost,) + most)


def get_nodes(daemon, query="", **kw):
    return json_ok(daemon.request("GET", "/api/nodes" + query, **kw))


def nodes_doc(daemon, query=""):
    return json.loads(get_nodes(daemon, query).body)["nodes"]


def put_nodes(daemon, body, query="", content_type="application/json"):
    if not isinstance(body, (bytes, str)):
        body = json.dumps(body)
    return daemon.request("PUT", "/api/nodes" + query, body, content_type=content_type)


# ---- the full document ----

def test_full_document_of_one_node(store, daemon, limits):
    add_node(store)
    r = get_nodes(daemon, "?mac=" + MAC)
    assert normalized(r.stdout[len(JSON_HEADER):]) == compact({"nodes": [expected_node()]})


def test_cost_of_one_node(store, counted, limits):
    proxy, d = counted
    add_node(store)
    proxy.take()
    r = get_nodes(d, "?ip=192.168.1.20")
    assert normalized(r.body) == compact({"nodes": [expected_node()]})
    assert_cost(proxy.take(), nodes_cost(1, lookups=1))


def test_listing_all_nodes_in_sorted_order(store, counted, limits):
    proxy, d = counted
    macs = ["cc:00", "aa:00", "bb:00"]
    for m in macs:
        add_node(store, mac=m, flows=None)
    store.sadd("nodedb:nodeset", *macs)
    add_node(store, mac="dd:00", ntype=None, flows=(("f7", "11", "22"),))
    store.sadd("nodedb:nodeset", "dd:00")
    proxy.take()
    body = get_nodes(d).body
    exp = [expected_node(mac=m, up=0, down=0) for m in sorted(macs)]
    exp.append(expected_node(mac="dd:00", type=None, default_prio=255, up=11, down=22))
    assert normalized(body) == compact({"nodes": exp})
    assert_cost(proxy.take(), nodes_cost(4, lookups=1))


def test_large_listing_costs_round_trips_per_batch(store, counted, limits):
    """Two hundred nodes of three types, over several batches: a bounded number of round trips per batch,
    each type's priority read once."""
    proxy, d = counted
    macs = ["n%03d" % ((i * 37) % 200) for i in range(200)]
    pipe = store.pipeline(transaction=False)
    for i, m in enumerate(macs):
        add_node(pipe, mac=m, ips=("10.1.%d.%d" % (i // 100, i % 100),), ntype="T%d" % (i % 3), prio=str(i % 3),
                 flows=(("f" + m, str(i), "1"),))
    pipe.sadd("nodedb:nodeset", *macs)
    pipe.execute()
    proxy.take()
    nodes = nodes_doc(d)
    cost = proxy.take()
    by_mac = {m: i for i, m in enumerate(macs)}
    assert [n["Pipeline"]["uid"] for n in nodes] == sorted(macs)
    assert [(n["Pipeline"]["type"], n["Pipeline"]["default_prio"], n["Pipeline"]["up"]) for n in nodes] == \
        [("T%d" % (by_mac[m] % 3), by_mac[m] % 3, by_mac[m]) for m in sorted(macs)]
    assert_cost(cost, nodes_cost(200, types=3, lookups=1))


@pytest.mark.parametrize("kind", ["list", "set", "zset"])
def test_collection_kinds_list_alike(store, daemon, limits, kind):
    macs = ["m3", "m1", "m2"]
    if kind == "list":
        store.rpush("nodedb:nodeset", *macs)
        store.rpush("nodedb:mac:m1:ipaddr", "10.0.0.9", "10.0.0.10")
    elif kind == "set":
        store.sadd("nodedb:nodeset", *macs)
        store.sadd("nodedb:mac:m1:ipaddr", "10.0.0.9", "10.0.0.10")
    else:
        store.zadd("nodedb:nodeset", {"m3": 1, "m1": 3, "m2": 2})
        store.zadd("nodedb:mac:m1:ipaddr", {"10.0.0.9": 1, "10.0.0.10": 2})
    nodes = nodes_doc(daemon)
    assert [n["Pipeline"]["uid"] for n in nodes] == ["m1", "m2", "m3"]
    assert nodes[0]["Pipeline"]["ip_addr_list"] == ["10.0.0.10", "10.0.0.9"]  # lexicographic
    assert nodes[0]["Pipeline"]["ip_addr"] == "10.0.0.10"


def test_empty_store(store, daemon):
    r = get_nodes(daemon)
    assert r.stdout == JSON_HEADER + b'{"nodes":[]}'


@pytest.mark.parametrize("unknown_prio,prio", [(None, 255), ("17", 17)])
def test_node_without_keys(store, daemon, limits, unknown_prio, prio):
    if unknown_prio:
        store.set("nodedb:type:Unknown:priority", unknown_prio)
    r = get_nodes(daemon, "?mac=de:ad:be:ef:00:01")
    assert normalized(r.body) == compact({"nodes": [bare_node("de:ad:be:ef:00:01", prio)]})


# ---- query parameters and their precedence ----

@pytest.fixture
def three_nodes(store, limits):
    for m, ip in (("M1", "10.0.0.1"), ("M2", "10.0.0.2"), ("M3", "10.0.0.3")):
        add_node(store, mac=m, ips=(ip,), flows=None)
    store.sadd("nodedb:nodeset", "M1", "M2", "M3")


@pytest.mark.parametrize("query,macs", [
    ("", ["M1", "M2", "M3"]),
    ("?ip=10.0.0.2", ["M2"]),
    ("?uid=M3", ["M3"]),
    ("?mac=M1", ["M1"]),
    ("?mac=M1&uid=M3&ip=10.0.0.2", ["M2"]),  # ip before uid before mac
    ("?mac=M1&uid=M3", ["M3"]),
    ("?ip=10.9.9.9&mac=M1", []),  # unknown address: empty listing
    ("?IP=10.0.0.2", ["M2"]),
    ("?Mac=M1", ["M1"]),
    ("?mac=M1%26uid%3DM3", ["M3"]),  # decoded before it is split
    ("?uid=&mac=M1", [""]),  # an empty uid still names a node (with no keys)
    ("?mac", ["M1", "M2", "M3"]),
])
def test_query_selection_and_precedence(store, daemon, three_nodes, query, macs):
    assert [n["Pipeline"].get("uid") for n in nodes_doc(daemon, query)] == macs


# ---- members ----

@pytest.mark.parametrize("text,prio,warned", [
    ("100", 100, False),
    ("0", 0, False),
    ("254", 254, False),
    ("255", 254, True),
    ("300", 254, True),
    ("-1", 254, True),  # reads as the largest unsigned 32-bit value
    ("4294967295", 254, True),
    ("4294967296", 255, False),  # beyond 32 bits: not taken, no message
    ("99999999999", 255, False),
    ("-4294967295", 1, False),  # negated modulo 2^32, as strtoul does on the target
    ("-4294967296", 255, False),
    ("abc", 255, False),
    ("", 255, False),
    (" 7", 7, False),
    ("+5", 5, False),
    ("12abc", 12, False),
    (None, 255, False),
])
def test_type_priority(store, daemon, limits, text, prio, warned):
    add_node(store, ntype="Phone", prio=text, flows=None)
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert (n["default_prio"], n["type"]) == (prio, "Phone")
    msg = "Default prio %s too high (max = 254).\n" % text
    assert (msg in daemon.log()) == warned
    if not warned:
        assert "too high" not in daemon.log()


@pytest.mark.parametrize("text,prio,warned", [
    ("255", 255, False),
    ("17", 17, False),
    ("256", 255, True),
    ("-1", 255, True),
    ("99999999999", 255, False),
    ("x", 255, False),
    (None, 255, False),
])
def test_unknown_type_priority(store, daemon, limits, text, prio, warned):
    add_node(store, ntype=None, flows=None)
    if text is not None:
        store.set("nodedb:type:Unknown:priority", text)
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert n["default_prio"] == prio and "type" not in n
    assert list(n)[4:6] == ["default_prio", "name"]
    assert ("Unknown prio %s too high (max = 255).\n" % text in daemon.log()) == warned
    if not warned:
        assert "too high" not in daemon.log()


def test_type_with_spaces_is_one_argument(store, daemon, limits, monitor):
    add_node(store, ntype="Game Console", prio="10", flows=None)
    monitor.commands()
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert (n["type"], n["default_prio"]) == ("Game Console", 10)
    assert cmd("GET", "nodedb:type:Game Console:priority") in monitor.commands()


@pytest.mark.parametrize("text,rssi,wireless", [
    ("-1", -1, False),
    ("0", 0, True),
    ("-70", -70, False),
    ("35", 35, True),
    ("abc", 0, True),
    ("12abc", 12, True),
    ("99999999999", 2147483647, True),  # atoi into 32 bits, on every word size
    ("-99999999999", -2147483648, False),
    ("4294967296", 2147483647, True),
    (None, None, None),
])
def test_rssi_and_wireless(store, daemon, limits, text, rssi, wireless):
    add_node(store, rssi=text, flows=None)
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    if rssi is None:
        assert "RSSI" not in n and "wireless" not in n
    else:
        assert (n["RSSI"], n["wireless"]) == (rssi, wireless)
        keys = list(n)
        assert keys.index("wireless") == keys.index("RSSI") + 1 == keys.index("connections") + 2


@pytest.mark.parametrize("text,static", [
    ("0", True), ("3600", False), ("00", False), ("", False), (" 0", False), ("0 ", False), (None, None),
])
def test_static(store, daemon, limits, text, static):
    add_node(store, expiry=text, flows=None)
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert n.get("static") is static


@pytest.mark.parametrize("mac", ["m" * 60, "\u00e9" * 30, "m" + "\u00e9" * 30, "\u20ac" * 20, "mm" + "\u20ac" * 20])
def test_connections_link_is_cut_at_63_bytes_and_a_whole_character(store, daemon, limits, mac):
    full = (PREFIX + "/api/flows?mac=" + mac).encode()
    link = full[:63].decode("utf-8", "ignore")  # drops the part of a character that does not fit
    assert len(link.encode()) in (61, 62, 63)
    query = "?mac=" + "".join("%%%02X" % b for b in mac.encode())
    assert nodes_doc(daemon, query)[0]["Pipeline"]["connections"] == link


def test_connections_link_follows_the_uri_prefix(store, start_daemon, limits):
    d = start_daemon(args=["--uri-prefix", "/x"])
    r = d.request("GET", "/api/nodes?mac=ab", prefix="/x")
    assert json.loads(r.body)["nodes"][0]["Pipeline"]["connections"] == "/x/api/flows?mac=ab"


@pytest.mark.parametrize("flows,up,down", [
    ([], 0, 0),
    ([("f1", "5000000000", "1"), ("f2", "7", None)], 5000000007, 1),
    ([("f1", "abc", "12abc"), ("f2", None, None)], 0, 12),
    ([("f1", "-5", "99999999999999999999")], -5, 9223372036854775807),
    ([("f1", "9223372036854775807", "1"), ("f2", "1", "1")], -9223372036854775808, 2),  # sums wrap modulo 2^64
])
def test_byte_sums_are_64_bit(store, daemon, limits, flows, up, down):
    add_node(store, flows=flows)
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert (n["up"], n["down"]) == (up, down)


def test_byte_sum_skips_unreadable_stats(store, daemon, limits):
    add_node(store, flows=[("f1", "10", "20"), ("f2", None, None)])
    store.set("flowdb:flows:f2:stat:up", "5")  # not a hash: the read fails, the value is skipped
    store.hset("flowdb:flows:f2:stat:down", "bytes", "3")
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert (n["up"], n["down"]) == (10, 23)


@pytest.mark.parametrize("text,ui", [
    (None, {}),
    ('{"ZoneID":2,"icon":"laptop"}', {"ZoneID": 2, "icon": "laptop"}),
    ('[1,"a b"]', [1, "a b"]),
    ("not json", {}),
    ('"text"', {}),
    ("42", {}),
    ('{"a":1} trailing', {}),
    (b'{"a":"\xff"}', {}),
    ('{"a":"J\u00fcrgen"}', {"a": "J\u00fcrgen"}),
])
def test_ui_member(store, daemon, limits, text, ui):
    add_node(store, uidata=text, flows=None)
    assert nodes_doc(daemon, "?mac=" + MAC)[0]["UI"] == ui


def test_ip_list_skips_texts_not_utf8(store, daemon, limits):
    add_node(store, ips=None, flows=None)
    store.rpush("nodedb:mac:%s:ipaddr" % MAC, b"\xff.1", "10.0.0.7", "10.0.0.8")
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert (n["ip_addr_list"], n["ip_addr"]) == (["10.0.0.7", "10.0.0.8"], "10.0.0.7")


def test_texts_not_utf8_leave_members_out(store, daemon, limits):
    add_node(store, ntype=b"Ph\xffone", prio="33", name=b"\xfe", connected=b"\xc3\x28", flows=None)
    pipe = pairs(daemon.request("GET", "/api/nodes?mac=" + MAC))[0][1][0][0][1]
    keys = [k for k, _ in pipe]
    assert keys == ["uid", "mac_addr", "ip_addr_list", "ip_addr", "default_prio", "connections", "RSSI",
                    "wireless", "static", "epoch_last_change", "epoch", "up_limit", "down_limit", "up", "down"]
    assert dict(pipe)["default_prio"] == 33  # the type's priority is still read


def test_mac_not_utf8(store, daemon, limits):
    add_node(store, mac=b"m\xff", ips=None, flows=None)
    store.sadd("nodedb:nodeset", b"m\xff")
    pipe = nodes_doc(daemon)[0]["Pipeline"]
    assert "uid" not in pipe and "mac_addr" not in pipe and "connections" not in pipe
    assert pipe["type"] == "Computer"


@pytest.mark.parametrize("broken,gone", [("type", "type"), ("name", "name"), ("rssi", "RSSI"),
                                         ("connected", "connected"), ("expiry", "static"), ("uidata", None),
                                         ("priority", None)])
def test_key_of_another_type_reads_as_missing(store, daemon, limits, broken, gone):
    """The store's WRONGTYPE answer is never data: the node is listed as if the key were missing."""
    for m in ("n1", "n2", "n3"):
        add_node(store, mac=m, flows=None)
    store.sadd("nodedb:nodeset", "n1", "n2", "n3")
    key = "nodedb:type:Computer:priority" if broken == "priority" else "nodedb:mac:n2:%s" % broken
    store.delete(key)
    store.hset(key, "x", "1")
    nodes = nodes_doc(daemon)
    assert [n["Pipeline"]["uid"] for n in nodes] == ["n1", "n2", "n3"]
    n2 = nodes[1]
    if gone:
        assert gone not in n2["Pipeline"] and gone in nodes[0]["Pipeline"]
    if broken == "uidata":
        assert n2["UI"] == {}
    if broken == "priority":
        assert [n["Pipeline"]["default_prio"] for n in nodes] == [255, 255, 255]
    assert "WRONGTYPE" not in json.dumps(nodes)


def test_address_listing_of_another_type_is_empty(store, daemon, limits):
    """SORT answers a string key with WRONGTYPE: no addresses, as for a missing key."""
    add_node(store, ips=None, flows=None)
    store.set("nodedb:mac:%s:ipaddr" % MAC, "x")
    n = nodes_doc(daemon, "?mac=" + MAC)[0]["Pipeline"]
    assert n["ip_addr_list"] == [] and "ip_addr" not in n


@pytest.mark.parametrize("up,down,limits", [
    ("500", "900", (500, 900)), (None, "900", (0, 0)), ("500", None, (500, 0)),
    ("99999999999", "12abc", (2147483647, 12)),
])
def test_limits(store, daemon, up, down, limits):
    if up is not None:
        store.set("settings:bw:up", up)
    if down is not None:
        store.set("settings:bw:down", down)
    n = nodes_doc(daemon, "?mac=x")[0]["Pipeline"]
    assert (n["up_limit"], n["down_limit"]) == limits


def test_epochs_are_current(store, daemon):
    before = int(time.time())
    n = nodes_doc(daemon, "?mac=x")[0]["Pipeline"]
    after = int(time.time())
    assert before - 1 <= n["epoch_last_change"] <= n["epoch"] <= after + 1


# ---- PUT ----

@pytest.fixture
def zones(store):
    store.set("settings:max_zone_id", "8")
    for z in (0, 2, 8):
        store.hset("settings:zone:%d" % z, "name", "6162")


def test_put_zone_publishes_and_stores_in_order(store, daemon, limits, zones, monitor):
    add_node(store, uidata=None, flows=None)
    add_node(store, mac="other", uidata=None, flows=None)
    store.sadd("nodedb:nodeset", MAC, "other")
    ch = Channels(store)
    monitor.commands()
    r = put_nodes(daemon, {"Pipeline": {"uid": MAC}, "UI": {"ZoneID": 2}})
    cmds = monitor.commands()
    assert ch.messages() == [(ZONE_CH, (MAC + ";2").encode()), (UIDATA_CH, MAC.encode())]
    assert store.get("nodedb:mac:%s:uidata" % MAC) == b'{"ZoneID":2}'
    # The zone is checked, announced, stored, and the new data announced, in this order; the listing
    # that answers comes after.
    assert cmds[:5] == [
        cmd("GET", "settings:max_zone_id"),
        cmd("EXISTS", "settings:zone:2"),
        cmd("PUBLISH", "nodes.zone.vumoq", MAC + ";2"),
        cmd("SET", "nodedb:mac:%s:uidata" % MAC, '{"ZoneID":2}'),
        cmd("PUBLISH", "nodeevent.uidata.new", MAC),
    ]
    assert not any(c[0] in (b"SET", b"PUBLISH") for c in cmds[5:])
    # The reply is the listing of all nodes, as a GET now gives it.
    assert r.status == 200
    exp = [expected_node(ui={"ZoneID": 2}, up=0, down=0), expected_node(mac="other", up=0, down=0, ui={})]
    assert normalized(r.body) == compact({"nodes": exp})


@pytest.mark.parametrize("zone,max_id,valid,published", [
    (2, "8", True, 2),
    (0, "8", True, 0),
    (8, "8", True, 8),
    (9, "8", False, None),  # above the maximum
    (3, "8", False, None),  # no such zone
    (-1, "8", False, None),
    (0, None, True, 0),  # a missing maximum counts as 0
    (2, None, False, None),
    (2, "abc", False, None),
    (2, "-5", False, None),
    (2, " 2", True, 2),
    (2, "99999999999", True, 2),  # the maximum clamps to the 32-bit range
    (4294967298, "8", False, None),  # beyond 32 bits: never cut to zone 2
    (4294967296, "8", False, None),
    (4294967295, "8", False, None),
    (-4294967294, "8", False, None),
    (2147483647, "99999999999", False, None),  # fits, but no such zone
    (2147483650, "99999999999", False, None),  # -2147483646
])
def test_put_zone_id_checks(store, daemon, limits, zone, max_id, valid, published):
    store.delete("settings:max_zone_id")
    for z in (0, 2, 8, 9):
        store.hset("settings:zone:%d" % z, "name", "6162")
    if max_id is not None:
        store.set("settings:max_zone_id", max_id)
    ch = Channels(store)
    body = '{"Pipeline":{"uid":"%s"},"UI":{"ZoneID":%d}}' % (MAC, zone)
    r = put_nodes(daemon, body)
    msgs = ch.messages()
    stored = store.get("nodedb:mac:%s:uidata" % MAC)
    if valid:
        assert r.status == 200
        assert msgs == [(ZONE_CH, ("%s;%d" % (MAC, published)).encode()), (UIDATA_CH, MAC.encode())]
        assert stored == ('{"ZoneID":%d}' % zone).encode()
    else:
        assert r.stdout == INVALID_ZONE
        assert msgs == [] and stored is None


@pytest.mark.parametrize("zone", ['"2"', "2.0", "true", "null", "[2]", "{}"])
def test_put_zone_id_not_integer_skips_zone(store, daemon, limits, zones, zone, monitor):
    ch = Channels(store)
    monitor.commands()
    r = put_nodes(daemon, '{"Pipeline":{"uid":"%s"},"UI":{"ZoneID":%s,"x":1}}' % (MAC, zone))
    cmds = monitor.commands()
    assert r.status == 200
    assert ch.messages() == [(UIDATA_CH, MAC.encode())]
    assert store.get("nodedb:mac:%s:uidata" % MAC) == ('{"ZoneID":%s,"x":1}' % zone).encode()
    assert cmds[0] == cmd("SET", "nodedb:mac:%s:uidata" % MAC, '{"ZoneID":%s,"x":1}' % zone)


@pytest.mark.parametrize("body,stored", [
    ({"Pipeline": {"uid": MAC}}, b"{}"),  # no UI: {}
    ({"Pipeline": {"uid": MAC}, "UI": {}}, b"{}"),
    ({"Pipeline": {"uid": MAC}, "UI": [1, "a b"]}, b'[1,"a b"]'),
    ({"Pipeline": {"uid": MAC}, "UI": {"note": "a b %s %d*"}}, b'{"note":"a b %s %d*"}'),
    ({"Pipeline": {"uid": MAC}, "UI": {"q": "\"x\"\r\n'"}}, b'{"q":"\\"x\\"\\r\\n\'"}'),
    ({"Pipeline": {"uid": MAC}, "UI": {"n": "J\u00fcrgen", "l": [1, {"b": True}]}},
     '{"n":"J\u00fcrgen","l":[1,{"b":true}]}'.encode()),
    ({"Pipeline": {"uid": MAC}, "UI": {"ZoneID": 2}, "Other": 1}, b'{"ZoneID":2}'),
])
def test_put_stores_compact_ui_data(store, daemon, limits, zones, body, stored):
    r = put_nodes(daemon, body)
    assert r.status == 200
    assert store.get("nodedb:mac:%s:uidata" % MAC) == stored
    # ... and a GET reads it back as the same value.
    assert nodes_doc(daemon, "?mac=" + MAC)[0]["UI"] == json.loads(stored)


@pytest.mark.parametrize("ui", ['"text"', "5", "null", "true", "1.5"])
def test_put_ui_neither_object_nor_array_is_refused(store, daemon, limits, zones, ui):
    ch = Channels(store)
    r = put_nodes(daemon, '{"Pipeline":{"uid":"%s"},"UI":%s}' % (MAC, ui))
    assert r.stdout == INVALID_INPUT
    assert ch.messages() == []
    assert store.get("nodedb:mac:%s:uidata" % MAC) is None


def test_put_with_query_mac_answers_that_node_only(store, daemon, limits):
    add_node(store, uidata=None, flows=None)
    store.sadd("nodedb:nodeset", MAC, "other")
    r = put_nodes(daemon, {"UI": {"a": 1}}, query="?mac=" + MAC)
    assert store.get("nodedb:mac:%s:uidata" % MAC) == b'{"a":1}'
    assert normalized(r.body) == compact({"nodes": [expected_node(ui={"a": 1}, up=0, down=0)]})


def test_put_body_mac_wins_over_query_for_the_write(store, daemon, limits):
    r = put_nodes(daemon, {"Pipeline": {"uid": "body-mac"}, "UI": {"a": 1}}, query="?mac=query-mac")
    assert store.get("nodedb:mac:body-mac:uidata") == b'{"a":1}'
    assert store.get("nodedb:mac:query-mac:uidata") is None
    assert [n["Pipeline"]["uid"] for n in json.loads(r.body)["nodes"]] == ["query-mac"]


def test_put_with_ip_copies_the_mac(store, daemon, limits, zones):
    """The MAC found for "ip" serves after the maximum id was read."""
    store.set("nodedb:ip:10.0.0.77:mac", "from-ip")
    ch = Channels(store)
    r = put_nodes(daemon, {"UI": {"ZoneID": 8}}, query="?ip=10.0.0.77")
    assert ch.messages() == [(ZONE_CH, b"from-ip;8"), (UIDATA_CH, b"from-ip")]
    assert store.get("nodedb:mac:from-ip:uidata") == b'{"ZoneID":8}'
    assert [n["Pipeline"]["uid"] for n in json.loads(r.body)["nodes"]] == ["from-ip"]


def test_put_with_unknown_ip_stores_nothing(store, daemon, limits, zones):
    ch = Channels(store)
    r = put_nodes(daemon, {"Pipeline": {"uid": MAC}, "UI": {"ZoneID": 2}}, query="?ip=10.9.9.9")
    assert r.stdout == JSON_HEADER + b'{"nodes":[]}'
    assert ch.messages() == [] and store.get("nodedb:mac:%s:uidata" % MAC) is None


@pytest.mark.parametrize("body,ctype", [
    ({"UI": {"a": 1}}, "application/json"),  # no node named
    ({"Pipeline": {"uid": 5}, "UI": {"a": 1}}, "application/json"),  # uid not a string
    ({"Pipeline": "x"}, "application/json"),
    ("[1,2]", "application/json"),
])
def test_put_without_node_is_400(store, daemon, limits, body, ctype):
    ch = Channels(store)
    r = put_nodes(daemon, body, content_type=ctype)
    assert r.stdout == invalid_request("/api/nodes")
    assert ch.messages() == [] and store.keys("nodedb:mac:*") == []


@pytest.mark.parametrize("extra", [{"CONTENT_LENGTH": "0"}, {}])
def test_put_without_body_is_400(store, daemon, extra, monitor):
    monitor.commands()
    r = daemon.request("PUT", "/api/nodes?mac=" + MAC, extra=extra)
    assert r.stdout == invalid_request("/api/nodes")
    assert monitor.commands() == []


@pytest.mark.parametrize("query", ["?mac=" + MAC, ""])
def test_put_body_that_is_not_json_is_refused(store, daemon, limits, query):
    """A text body carries no data: 400, and the node's stored data stays."""
    store.set("nodedb:mac:%s:uidata" % MAC, '{"keep":1}')
    ch = Channels(store)
    before = {k: store.dump(k) for k in store.keys("*")}
    r = put_nodes(daemon, "hello", query=query, content_type="text/plain")
    assert r.stdout == STATUS_400 + JSON_HEADER + \
        b'{"error":"Malformed JSON: No JSON object could be decoded.","uri":"/api/nodes"}'
    assert {k: store.dump(k) for k in store.keys("*")} == before and ch.messages() == []


@pytest.mark.parametrize("mac", ["a b", "x%sy", "*", "q\"u'o", "c\r\nSET evil 1"])
def test_put_mac_stays_one_argument(store, daemon, limits, mac):
    ch = Channels(store)
    r = put_nodes(daemon, {"Pipeline": {"uid": mac}, "UI": {"t": "x y"}}, query="?uid=" + "".join(
        "%%%02X" % b for b in mac.encode()))
    assert r.status == 200
    assert ch.messages() == [(UIDATA_CH, mac.encode())]
    assert store.get("nodedb:mac:%s:uidata" % mac) == b'{"t":"x y"}'
    assert store.get("evil") is None
    assert [n["Pipeline"]["uid"] for n in json.loads(r.body)["nodes"]] == [mac]


def test_put_zone_mac_with_semicolon_and_spaces(store, daemon, limits, zones):
    ch = Channels(store)
    put_nodes(daemon, {"Pipeline": {"uid": "a b;c"}, "UI": {"ZoneID": 0}})
    assert ch.messages() == [(ZONE_CH, b"a b;c;0"), (UIDATA_CH, b"a b;c")]


@pytest.mark.parametrize("method", ["POST", "DELETE"])
def test_other_methods_refused_by_dispatcher(daemon, method):
    assert daemon.request(method, "/api/nodes").status == 405


# ---- store failures ----

@pytest.mark.parametrize("method,query,body", [
    ("GET", "", None),
    ("GET", "?ip=10.0.0.1", None),
    ("GET", "?ip=10.0.0.1&mac=M", None),
    ("PUT", "", {"Pipeline": {"uid": MAC}, "UI": {"ZoneID": 1}}),  # the maximum id cannot be read
    ("PUT", "", {"Pipeline": {"uid": MAC}, "UI": {"a": 1}}),  # the SET gets no answer
    ("PUT", "?mac=" + MAC, {"UI": {}}),
])
def test_store_down_gives_500(doomed, method, query, body):
    srv, d = doomed
    srv.stop()
    if body is None:
        r = d.request(method, "/api/nodes" + query)
    else:
        r = d.request(method, "/api/nodes" + query, json.dumps(body), content_type="application/json")
    assert r.stdout == PAGE_500_REDIS
    assert d.alive()


def test_store_down_named_node_fails(doomed):
    """A node the store could not answer for is no empty listing."""
    srv, d = doomed
    srv.stop()
    r = d.request("GET", "/api/nodes?mac=M7")
    assert r.stdout == PAGE_500_REDIS


def test_store_down_invalid_zone_still_needs_the_store(doomed):
    """Only an answered maximum can refuse a zone: without one the request fails."""
    srv, d = doomed
    srv.client().set("settings:max_zone_id", "1")
    srv.stop()
    r = d.request("PUT", "/api/nodes", json.dumps({"Pipeline": {"uid": MAC}, "UI": {"ZoneID": 9}}),
                  content_type="application/json")
    assert r.stdout == PAGE_500_REDIS


# ---- the sample data set ----

def test_sample_data_nodes(store, daemon, redis_server):
    load_sample(redis_server.sock)
    nodes = nodes_doc(daemon)
    assert len(nodes) == 20
    pipes = [n["Pipeline"] for n in nodes]
    assert [p["uid"] for p in pipes] == sorted(x.decode() for x in store.smembers("nodedb:nodeset"))
    assert any(p.get("wireless") is True for p in pipes) and any(p.get("wireless") is False for p in pipes)
    assert any(p.get("static") is True for p in pipes) and any(p.get("static") is False for p in pipes)
    bare = [p for p in pipes if p["ip_addr_list"] == []]
    assert len(bare) == 4 and all(p["default_prio"] == 128 and "type" not in p for p in bare)
    assert len({p.get("type") for p in pipes}) >= 6
    assert any(n["UI"] for n in nodes) and any(n["UI"] == {} for n in nodes)
    # A node's byte totals are the sums over its flows.
    flows = json.loads(daemon.request("GET", "/api/flows").body)["flows"]
    for p in pipes:
        mine = [f for f in flows if f["mac"] == p["uid"]]
        assert p["up"] == sum(f["up_bytes"] for f in mine)
        assert p["down"] == sum(f["down_bytes"] for f in mine)
    # Each address finds its node again.
    for p in pipes[:5]:
        for ip in p["ip_addr_list"]:
            assert [n["Pipeline"]["uid"] for n in nodes_doc(daemon, "?ip=" + ip)] == [p["uid"]]


def test_put_refused_by_the_store_is_a_store_failure(store, daemon, limits):
    """A SET the store answers with an error (here: out of memory) stored
    nothing, so the PUT is neither answered as done nor announced."""
    ch = Channels(store)
    store.config_set("maxmemory", "1")
    try:
        r = daemon.request("PUT", "/api/nodes?mac=aa:bb", body=b'{"UI":{"kept":1}}',
                           content_type="application/json")
    finally:
        store.config_set("maxmemory", "0")
    assert r.stdout == PAGE_500_REDIS
    assert store.get("nodedb:mac:aa:bb:uidata") is None
    assert ch.messages() == []
