"""Black-box tests of /api/flows over a live private Redis."""
import json
import time

import pytest

from conftest import fastcgi_limits, load_sample
from replies import JSON_HEADER, PAGE_500_REDIS, compact, invalid_request, json_ok, normalized, pairs


POLICY = "policydb:policy:video"
MAC = "00:11:22:33:44:55"
UID = "f00d000000000001"
BATCH = 32  # the flows one pipelined batch reads


def flows_cost(n, policies=1, lookups=0):
    """The most a listing of `n` flows that name `policies` policy hashes may cost, as (commands, round
    trips): what the listing must read, each once. Per request the two limits and each policy hash; per
    batch of flows one MGET of their plain values; per flow its connections (one SORT) and its two stat
    hashes (one read each). `lookups` reads, one round trip each, find the flows first; then each batch
    costs at most one round trip, and the policy hashes its answers name at most one more."""
    batches = -(-n // BATCH)
    return lookups + 2 + batches + 3 * n + policies, lookups + batches + 1


def assert_cost(cost, most):
    assert cost.within(*most), "%r, allowed %d commands in %d round trips" % ((cost,) + most)


def add_policy(store, key=POLICY, emit="Video Streaming", group="Entertainment",
               rates=(25000, 1000, 8000, 500)):
    fields = {"type": "category"}
    if emit is not None:
        fields["emit"] = emit
    if group is not None:
        fields["group"] = group
    for name, value in zip(("best:down_rate", "best:up_rate", "good:down_rate", "good:up_rate"), rates):
        if value is not None:
            fields[name] = value
    store.hset(key, mapping=fields)


def fk(uid, rest):
    """The key flowdb:flows:UID:rest, for a text or a bytes UID."""
    if isinstance(uid, bytes):
        return b"flowdb:flows:" + uid + b":" + rest.encode()
    return "flowdb:flows:%s:%s" % (uid, rest)


def add_flow(store, uid=UID, mac=MAC, policy=POLICY, conns=("tcp,192.168.1.20,51234,151.101.1.69,443",),
             up=("123456789012", "1500"), down=("9876543210987", "25000000"), active=("good", "best")):
    """Writes the keys of one flow; None leaves a key out."""
    if mac is not None:
        store.set(fk(uid, "macaddr"), mac)
    if policy is not None:
        store.set(fk(uid, "policy"), policy)
    if conns:
        store.sadd(fk(uid, "connections"), *conns)
    for d, stat in (("up", up), ("down", down)):
        if stat is not None:
            fields = {}
            if stat[0] is not None:
                fields["bytes"] = stat[0]
            if stat[1] is not None:
                fields["rate_bps"] = stat[1]
            if fields:
                store.hset(fk(uid, "stat:" + d), mapping=fields)
    for d, word in zip(("up", "down"), active):
        if word is not None:
            store.set(fk(uid, "policy:active:" + d), word)


def expected_flow(uid=UID, mac=MAC, **over):
    doc = {
        "uid": uid, "mac": mac, "name": "Video Streaming", "group": "Entertainment", "connections": 1,
        "protocol": "tcp", "src_ip": "192.168.1.20", "src_port": "51234", "dst_ip": "151.101.1.69",
        "dst_port": "443", "up_bytes": 123456789012, "down_bytes": 9876543210987, "up_bps": 1500,
        "down_bps": 25000000,
        "policies": {"down_profile_optimal": {"rate": 25000}, "up_profile_optimal": {"rate": 1000},
                     "down_profile_nominal": {"rate": 8000}, "up_profile_nominal": {"rate": 500},
                     "up_profile_active": 1, "down_profile_active": 0},
        "up_limit": 500, "down_limit": 900, "epoch": 0,
    }
    doc.update(over)
    return doc


def get_flows(daemon, query=""):
    return json_ok(daemon.request("GET", "/api/flows" + query))


def flows_doc(daemon, query=""):
    return json.loads(get_flows(daemon, query).body)["flows"]


# ---- the full document ----

def test_full_document_of_one_flow(store, daemon, limits):
    add_policy(store)
    add_flow(store, conns=("udp,192.168.1.20,5353,224.0.0.251,5353", "tcp,192.168.1.20,51234,151.101.1.69,443"))
    r = get_flows(daemon, "?uid=" + UID)
    body = r.stdout[len(JSON_HEADER):]
    assert normalized(body) == compact({"flows": [expected_flow(connections=2)]})


def test_cost_of_one_flow(store, counted, limits):
    proxy, d = counted
    add_policy(store)
    add_flow(store)
    proxy.take()
    r = get_flows(d, "?uid=" + UID)
    assert normalized(r.body) == compact({"flows": [expected_flow()]})
    assert_cost(proxy.take(), flows_cost(1))


@pytest.mark.parametrize("n", [3, 200])
def test_listing_all_flows_in_sorted_order(store, counted, limits, n):
    """A listing costs a bounded number of round trips per batch of flows, whatever their count."""
    proxy, d = counted
    add_policy(store)
    add_policy(store, key="policydb:policy:web", emit="Web", rates=(1, 2, 3, 4))
    uids = ["u%03d" % ((i * 37) % n) for i in range(n)]  # not in sorted order
    web = {u for u in uids if u.endswith("7")}
    for u in uids:
        add_flow(store, uid=u, policy="policydb:policy:web" if u in web else POLICY)
    store.rpush("flowdb:flows", *uids)
    proxy.take()
    body = get_flows(d).body
    cost = proxy.take()
    web_flow = dict(expected_flow(), name="Web", policies=dict(
        expected_flow()["policies"], down_profile_optimal={"rate": 1}, up_profile_optimal={"rate": 2},
        down_profile_nominal={"rate": 3}, up_profile_nominal={"rate": 4}))
    assert normalized(body) == compact({"flows": [dict(web_flow if u in web else expected_flow(), uid=u)
                                                  for u in sorted(uids)]})
    assert_cost(cost, flows_cost(n, policies=2 if web else 1, lookups=1))


def test_listing_past_its_deadline_is_cut(store, start_daemon, limits):
    """A listing still reading when its deadline passes stops: its reply is broken off, never
    ended as a whole shorter one, and the daemon says why and goes on serving."""
    add_policy(store)
    uids = ["u%04d" % i for i in range(300)]
    for u in uids:
        add_flow(store, uid=u)
    store.rpush("flowdb:flows", *uids)
    d = start_daemon(env=fastcgi_limits(listing_ms=1))
    with pytest.raises(ConnectionError):
        get_flows(d)
    assert "Listing stopped: the request's deadline passed" in d.log()
    assert get_flows(d, "?uid=u0001").status == 200
    whole = start_daemon(env=fastcgi_limits(listing_ms=60000))
    assert normalized(get_flows(whole).body) == compact({"flows": [expected_flow(uid=u) for u in uids]})


@pytest.mark.parametrize("setup", ["missing", "only ended flows"])
def test_no_flows_gives_empty_listing(store, daemon, setup):
    if setup == "only ended flows":
        store.sadd("flowdb:flows", "gone1", "gone2")
    r = get_flows(daemon)
    assert r.stdout == JSON_HEADER + b'{"flows":[]}'


@pytest.mark.parametrize("kind", ["list", "set", "zset"])
def test_collection_kinds_list_alike(store, daemon, limits, kind):
    add_policy(store)
    uids = ["f3", "f1", "f2"]
    for u in uids:
        add_flow(store, uid=u)
    for key in ("flowdb:flows", "flowdb:nodes:" + MAC):
        if kind == "list":
            store.rpush(key, *uids)
        elif kind == "set":
            store.sadd(key, *uids)
        else:
            store.zadd(key, {"f3": 1, "f1": 3, "f2": 2})
    assert [f["uid"] for f in flows_doc(daemon)] == ["f1", "f2", "f3"]
    assert [f["uid"] for f in flows_doc(daemon, "?mac=" + MAC)] == ["f1", "f2", "f3"]


# ---- query parameters and their precedence ----

@pytest.fixture
def two_nodes(store, limits):
    """Node M1 (ip 10.0.0.5) with flows m1a and m1b, node M2 with flow m2a, and
    flow solo of an unlisted node; flowdb:flows lists all four."""
    add_policy(store)
    for uid, mac in (("m1a", "M1"), ("m1b", "M1"), ("m2a", "M2"), ("solo", "M3"), ("a+b", "M3")):
        add_flow(store, uid=uid, mac=mac)
    store.set("nodedb:ip:10.0.0.5:mac", "M1")
    store.sadd("flowdb:nodes:M1", "m1b", "m1a")
    store.sadd("flowdb:nodes:M2", "m2a")
    store.sadd("flowdb:flows", "m1a", "m1b", "m2a", "solo")


@pytest.mark.parametrize("query,uids", [
    ("", ["m1a", "m1b", "m2a", "solo"]),
    ("?ip=10.0.0.5", ["m1a", "m1b"]),
    ("?mac=M2", ["m2a"]),
    ("?uid=solo", ["solo"]),
    ("?uid=solo&mac=M2&ip=10.0.0.5", ["m1a", "m1b"]),  # ip before mac before uid
    ("?uid=solo&mac=M2", ["m2a"]),
    ("?ip=10.9.9.9&mac=M2", []),  # unknown address: empty, mac not consulted
    ("?mac=M9&uid=solo", []),  # node without flows: empty, uid not consulted
    ("?MAC=M2", ["m2a"]),  # names without regard to case
    ("?Uid=solo", ["solo"]),
    ("?uid=solo%26mac%3DM2", ["m2a"]),  # the whole query is decoded before it is split
    ("?uid=a+b", ["a+b"]),  # "+" stays "+"
    ("?uid=a%2Bb", ["a+b"]),
    ("?uid", ["m1a", "m1b", "m2a", "solo"]),  # no "=": no parameter
    ("?mac=", []),  # empty value: the node "" has no flows
    ("?other=1&uid=solo", ["solo"]),
])
def test_query_selection_and_precedence(store, daemon, two_nodes, query, uids):
    assert [f["uid"] for f in flows_doc(daemon, query)] == uids


def test_ip_lookup_reads_the_node_listing(store, counted, two_nodes):
    """The address finds the node, the node its flows: two reads before the flows'."""
    proxy, d = counted
    proxy.take()
    body = get_flows(d, "?ip=10.0.0.5").body
    assert normalized(body) == compact({"flows": [expected_flow(uid=u, mac="M1") for u in ("m1a", "m1b")]})
    assert_cost(proxy.take(), flows_cost(2, lookups=2))


def test_unknown_uid_is_dropped_with_info(store, daemon):
    r = get_flows(daemon, "?uid=gone42")
    assert r.stdout == JSON_HEADER + b'{"flows":[]}'
    assert "(INFO): Flow disappeared from under us: gone42\n" in daemon.log()


# ---- members and dropped flows ----

@pytest.mark.parametrize("case,setup,expected", [
    ("no group", dict(policy_group=None), "no-group"),
    ("no emit", dict(policy_emit=None), "drop"),
    ("no policy key", dict(flow_policy=None), "drop"),
    ("policy hash missing", dict(flow_policy="policydb:policy:nothere"), "drop"),
    ("no macaddr", dict(flow_mac=None), "drop"),
])
def test_missing_keys(store, daemon, limits, case, setup, expected):
    add_policy(store, emit=setup.get("policy_emit", "Video Streaming"),
               group=setup.get("policy_group", "Entertainment"))
    add_flow(store, mac=setup.get("flow_mac", MAC), policy=setup.get("flow_policy", POLICY))
    r = get_flows(daemon, "?uid=" + UID)
    if expected == "drop":
        assert r.stdout == JSON_HEADER + b'{"flows":[]}'
        assert "(INFO): Flow disappeared from under us: %s\n" % UID in daemon.log()
    else:
        exp = expected_flow()
        del exp["group"]
        assert normalized(r.body) == compact({"flows": [exp]})


@pytest.mark.parametrize("conns,members", [
    ([], {"connections": 0}),
    (["tcp,10.0.0.2,999,10.0.0.1,80"],
     {"connections": 1, "protocol": "tcp", "src_ip": "10.0.0.2", "src_port": "999", "dst_ip": "10.0.0.1", "dst_port": "80"}),
    (["tcp,,10.0.0.2,999,10.0.0.1,80"],
     {"connections": 1, "protocol": "tcp", "src_ip": "10.0.0.2", "src_port": "999", "dst_ip": "10.0.0.1", "dst_port": "80"}),
    ([",,udp,,10.0.0.3,,53,8.8.8.8,53,,"],
     {"connections": 1, "protocol": "udp", "src_ip": "10.0.0.3", "src_port": "53", "dst_ip": "8.8.8.8", "dst_port": "53"}),
    (["tcp,a,b,c,d,e,f"],
     {"connections": 1, "protocol": "tcp", "src_ip": "a", "src_port": "b", "dst_ip": "c", "dst_port": "d"}),
    (["udp,10.0.0.9,1,2.2.2.2,2", "tcp,10.0.0.8,3,4.4.4.4,4", "zzz"],  # first in sorted order; others unread
     {"connections": 3, "protocol": "tcp", "src_ip": "10.0.0.8", "src_port": "3", "dst_ip": "4.4.4.4", "dst_port": "4"}),
    (["tcp,10.0.0.2,999,10.0.0.1"], None),  # four fields: dropped
    (["tcp,10.0.0.8,3,4.4.4.4,4", "tcp,1,2,3"], None),  # the four fields sort first
    ([",,,,"], None),
])
def test_first_connection(store, daemon, limits, conns, members):
    add_policy(store)
    add_flow(store, conns=None)
    if conns:
        store.rpush("flowdb:flows:%s:connections" % UID, *conns)
    r = get_flows(daemon, "?uid=" + UID)
    if members is None:
        assert r.body == b'{"flows":[]}'
        return
    exp = expected_flow()
    for k in ("connections", "protocol", "src_ip", "src_port", "dst_ip", "dst_port"):
        del exp[k]
    ordered = {}
    for k, v in exp.items():
        if k == "up_bytes":
            ordered.update(members)
        ordered[k] = v
    assert normalized(r.body) == compact({"flows": [ordered]})


@pytest.mark.parametrize("text,value", [
    ("123456789012", 123456789012),  # beyond 32 bits stays whole
    ("9223372036854775807", 9223372036854775807),
    ("99999999999999999999", 9223372036854775807),  # atoll clamps
    ("-5", -5),
    ("12abc", 12),
    ("abc", 0),
    ("", 0),
    (None, 0),  # missing field
])
def test_statistics_are_64_bit(store, daemon, limits, text, value):
    add_policy(store)
    add_flow(store, up=(text, text), down=(text, text))
    f = flows_doc(daemon, "?uid=" + UID)[0]
    assert [f[k] for k in ("up_bytes", "down_bytes", "up_bps", "down_bps")] == [value] * 4


def test_statistics_hash_of_wrong_type_reads_zero(store, daemon, limits):
    add_policy(store)
    add_flow(store, up=None, down=None)
    store.set("flowdb:flows:%s:stat:up" % UID, "7")
    store.rpush("flowdb:flows:%s:stat:down" % UID, "7")
    f = flows_doc(daemon, "?uid=" + UID)[0]
    assert [f[k] for k in ("up_bytes", "down_bytes", "up_bps", "down_bps")] == [0, 0, 0, 0]


@pytest.mark.parametrize("text,rate", [
    ("25000", 25000),
    ("0", 0),
    ("-5", 0),
    (None, 0),
    ("abc", 0),
    (" 42", 42),
    ("7kbit", 7),
    ("2147483647", 2147483647),
    ("99999999999", 2147483647),  # atoi into 32 bits clamps, on every word size
    ("4294967297", 2147483647),  # not the low 32 bits
    ("-99999999999", 0),
])
def test_profile_rates_are_32_bit_and_not_negative(store, daemon, limits, text, rate):
    add_policy(store, rates=(text, text, text, text))
    add_flow(store)
    p = flows_doc(daemon, "?uid=" + UID)[0]["policies"]
    assert [p[k]["rate"] for k in ("down_profile_optimal", "up_profile_optimal",
                                   "down_profile_nominal", "up_profile_nominal")] == [rate] * 4


@pytest.mark.parametrize("word,value", [
    ("best", 0), ("good", 1), ("bulk", 2), (None, 2), ("BEST", 2), ("best ", 2), ("", 2),
])
def test_active_profile(store, daemon, limits, word, value):
    add_policy(store)
    add_flow(store, active=(word, word))
    p = flows_doc(daemon, "?uid=" + UID)[0]["policies"]
    assert (p["up_profile_active"], p["down_profile_active"]) == (value, value)


def test_active_profile_directions_and_wrong_type(store, daemon, limits):
    add_policy(store)
    add_flow(store, active=("good", None))
    store.hset("flowdb:flows:%s:policy:active:down" % UID, "x", "best")
    p = flows_doc(daemon, "?uid=" + UID)[0]["policies"]
    assert list(p.items())[-2:] == [("up_profile_active", 1), ("down_profile_active", 2)]


@pytest.mark.parametrize("up,down,limits", [
    ("500", "900", (500, 900)),
    (None, "900", (0, 0)),  # the second key is not read
    ("500", None, (500, 0)),
    (None, None, (0, 0)),
    ("abc", "12abc", (0, 12)),
    ("99999999999", "-99999999999", (2147483647, -2147483648)),
    ("-5", "+7", (-5, 7)),
])
def test_limits(store, counted, up, down, limits):
    """The limits hold for every flow of a listing; they are read once per request, whatever they are."""
    proxy, d = counted
    add_policy(store)
    for u in ("l1", "l2", "l3"):
        add_flow(store, uid=u)
    store.sadd("flowdb:flows", "l1", "l2", "l3")
    if up is not None:
        store.set("settings:bw:up", up)
    if down is not None:
        store.set("settings:bw:down", down)
    proxy.take()
    flows = flows_doc(d)
    assert [(f["up_limit"], f["down_limit"]) for f in flows] == [limits] * 3
    assert_cost(proxy.take(), flows_cost(3, lookups=1))


def test_epoch_is_current(store, daemon, limits):
    add_policy(store)
    add_flow(store)
    before = int(time.time())
    f = flows_doc(daemon, "?uid=" + UID)[0]
    assert before - 1 <= f["epoch"] <= int(time.time()) + 1
    assert list(f)[-1] == "epoch"


def test_policy_name_is_cut_to_127_characters(store, counted, limits):
    proxy, d = counted
    long_name = "policydb:policy:" + "x" * 200
    add_policy(store, key=long_name[:127], emit="Cut")
    add_policy(store, key=long_name, emit="Whole")
    add_flow(store, policy=long_name)
    proxy.take()
    f = flows_doc(d, "?uid=" + UID)[0]
    cost = proxy.take()
    assert f["name"] == "Cut"
    assert [a for a in cost.arguments(b"policydb:policy:")] == [long_name[:127].encode()]
    assert_cost(cost, flows_cost(1))


# ---- texts that are not UTF-8, and texts that look like formats ----

def test_text_not_utf8_leaves_member_out(store, daemon, limits):
    add_policy(store, emit=b"Vid\xffeo", group=b"\xfe")
    add_flow(store, mac=b"\xc3\x28", conns=(b"tcp,\xff,1,\xfe,2",))
    f = pairs(daemon.request("GET", "/api/flows?uid=" + UID))[0][1][0]
    keys = [k for k, _ in f]
    assert keys == ["uid", "connections", "protocol", "src_port", "dst_port", "up_bytes", "down_bytes",
                    "up_bps", "down_bps", "policies", "up_limit", "down_limit", "epoch"]


def test_uid_not_utf8_from_query(store, daemon, limits):
    add_policy(store)
    add_flow(store, uid=b"f\xff1")
    f = json.loads(get_flows(daemon, "?uid=f%FF1").body)["flows"][0]
    assert "uid" not in f and f["mac"] == MAC


def test_texts_with_format_characters_are_data(store, daemon, limits):
    add_policy(store, emit="100%s %d %n", group="50% \"off\"")
    add_flow(store)
    f = flows_doc(daemon, "?uid=" + UID)[0]
    assert (f["name"], f["group"]) == ("100%s %d %n", "50% \"off\"")


@pytest.mark.parametrize("uid", [
    "a b", "x%sy", "%d%n", "*", "a\r\nSET evil 1", "q\"u'o", "sp ace*%s\r\n\"",
])
def test_query_value_stays_one_argument(store, counted, limits, uid):
    """The UID reaches the store only whole, inside the names of the flow's own keys, each read once."""
    proxy, d = counted
    add_policy(store)
    add_flow(store, uid=uid)
    quoted = "".join("%%%02X" % b for b in uid.encode())
    proxy.take()
    f = flows_doc(d, "?uid=" + quoted)
    cost = proxy.take()
    assert [x["uid"] for x in f] == [uid]
    own = ("macaddr", "policy", "policy:active:up", "policy:active:down", "connections", "stat:up", "stat:down")
    assert sorted(cost.arguments(uid.encode())) == sorted(fk(uid, k).encode() for k in own)
    assert set(cost.names()) <= {b"GET", b"MGET", b"HGET", b"HMGET", b"SORT_RO"}
    assert_cost(cost, flows_cost(1))
    assert store.get("evil") is None


def test_mac_pattern_characters_are_literal(store, daemon, limits):
    add_policy(store)
    add_flow(store, uid="f1")
    store.sadd("flowdb:nodes:abc", "f1")
    assert flows_doc(daemon, "?mac=*") == []
    assert flows_doc(daemon, "?mac=a%2A") == []
    store.sadd("flowdb:nodes:*", "f1")
    assert [f["uid"] for f in flows_doc(daemon, "?mac=*")] == ["f1"]


def test_policy_name_with_spaces_is_one_argument(store, daemon, limits):
    add_policy(store, key="my policy %s")
    add_flow(store, policy="my policy %s")
    assert flows_doc(daemon, "?uid=" + UID)[0]["name"] == "Video Streaming"


def test_listing_key_of_wrong_type(store, daemon, limits):
    """SORT answers a string key with WRONGTYPE, read as a missing key: no flows, and no UID made of it."""
    store.set("flowdb:flows", "oops")
    r = get_flows(daemon)
    assert r.body == b'{"flows":[]}'
    assert "WRONGTYPE" not in daemon.log()


# ---- methods ----

@pytest.mark.parametrize("body,ctype", [
    (b"", None),
    (b'{"flows":[]}', "application/json"),
    (b"[1,2]", "application/json"),
    (b"hello", "text/plain"),
])
def test_put_is_refused_without_reading(store, daemon, limits, body, ctype, monitor):
    add_policy(store)
    add_flow(store)
    store.sadd("flowdb:flows", UID)
    monitor.commands()
    r = daemon.request("PUT", "/api/flows", body, content_type=ctype)
    assert r.stdout == invalid_request("/api/flows")
    assert monitor.commands() == []


@pytest.mark.parametrize("method", ["POST", "DELETE"])
def test_other_methods_refused_by_dispatcher(daemon, method):
    r = daemon.request(method, "/api/flows")
    assert r.status == 405


# ---- store failures ----

@pytest.mark.parametrize("query", ["", "?mac=M1", "?ip=10.0.0.5", "?ip=10.0.0.5&uid=f1"])
def test_store_down_gives_500(doomed, query):
    srv, d = doomed
    srv.stop()
    r = d.request("GET", "/api/flows" + query)
    assert r.stdout == PAGE_500_REDIS
    assert d.alive()


def test_store_down_single_uid_fails(doomed):
    """A flow the store could not answer for is no empty listing."""
    srv, d = doomed
    srv.stop()
    r = d.request("GET", "/api/flows?uid=f1")
    assert r.stdout == PAGE_500_REDIS
    assert "(NOTICE): GET flowdb:flows:%s:macaddr failed\n" in d.log()


def test_store_going_away_keeps_failing(doomed):
    srv, d = doomed
    c = srv.client()
    c.set("settings:bw:up", "1")
    assert d.request("GET", "/api/flows").status == 200
    srv.stop()
    for _ in range(2):
        assert d.request("GET", "/api/flows").stdout == PAGE_500_REDIS


# ---- the sample data set ----

def test_sample_data_flows(store, daemon, redis_server):
    load_sample(redis_server.sock)
    flows = flows_doc(daemon)
    listed = sorted(x.decode() for x in store.smembers("flowdb:flows"))
    assert len(listed) == 202
    assert len(flows) == 200  # two flows have ended: listed, without keys
    uids = [f["uid"] for f in flows]
    assert uids == sorted(uids) and set(uids) < set(listed)
    for f in flows:
        assert list(f)[:3] == ["uid", "mac", "name"]
        assert f["connections"] >= 1 and "dst_port" in f
        assert (f["up_limit"], f["down_limit"]) == (20000, 100000)
    assert any("group" not in f for f in flows)
    assert any(f["down_bytes"] > 2 ** 32 for f in flows)
    assert any(f["down_bytes"] == 0 for f in flows)
    assert {f["policies"]["up_profile_active"] for f in flows} == {0, 1, 2}
    # The flows of one node are that node's subset of the full listing.
    mac = flows[0]["mac"]
    assert [f["uid"] for f in flows_doc(daemon, "?mac=" + mac)] == [f["uid"] for f in flows if f["mac"] == mac]


def test_sample_data_is_the_same_every_run(store, redis_server):
    def snapshot():
        out = {}
        for k in store.keys("*"):
            t = store.type(k)
            if t == b"string":
                out[k] = store.get(k)
            elif t == b"hash":
                out[k] = store.hgetall(k)
            elif t == b"set":
                out[k] = sorted(store.smembers(k))
            elif t == b"list":
                out[k] = store.lrange(k, 0, -1)
            elif t == b"zset":
                out[k] = store.zrange(k, 0, -1, withscores=True)
        return out

    load_sample(redis_server.sock)
    first = snapshot()
    store.set("flowdb:flows:extra:macaddr", "x")
    load_sample(redis_server.sock)  # reloading replaces the set's keys, keeps others
    second = snapshot()
    assert second.pop(b"flowdb:flows:extra:macaddr") == b"x"
    assert second == first
    load_sample(redis_server.sock, "--flush")
    assert snapshot() == first
    assert 1000 < len(first) < 3000
