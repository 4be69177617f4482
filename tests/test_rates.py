"""Black-box tests of /api/rates (each node's current rates, summed over its flows) over a live private Redis."""
import json

import pytest

from conftest import fastcgi_limits, load_sample
from replies import JSON_HEADER, compact, json_ok, page_405

FIRST, BATCH = 4, 8  # the nodes the first pipelined batch reads, and each later one


def get_rates(d, query=""):
    return d.request("GET", "/api/rates" + query)


def add_node_flows(store, mac, flows):
    """The node `mac` with `flows`: (uid, up rate_bps, down rate_bps), None leaving a field out."""
    store.sadd("nodedb:nodeset", mac)
    for uid, up, down in flows:
        store.sadd("flowdb:nodes:" + mac, uid)
        store.set("flowdb:flows:%s:macaddr" % uid, mac)
        for d, v in (("up", up), ("down", down)):
            if v is not None:
                store.hset("flowdb:flows:%s:stat:%s" % (uid, d), mapping={"rate_bps": v, "bytes": 7})


def test_sample_data_matches_the_flow_listing_of_each_node(store, start_daemon, redis_server):
    """Over the sample data, each node's rates are the sums of what its own flow listing gives, in the
    order of the node listing, every node once."""
    load_sample(redis_server.sock, "--flush")
    d = start_daemon()
    rates = json.loads(json_ok(get_rates(d)).body)["rates"]
    nodes = json.loads(json_ok(d.request("GET", "/api/nodes")).body)["nodes"]
    assert [r["mac"] for r in rates] == [n["Pipeline"]["mac_addr"] for n in nodes]
    busy = 0
    for r in rates:
        flows = json.loads(json_ok(d.request("GET", "/api/flows?mac=" + r["mac"])).body)["flows"]
        assert r == {"mac": r["mac"], "flows": len(flows), "up_bps": sum(f["up_bps"] for f in flows),
                     "down_bps": sum(f["down_bps"] for f in flows)}
        busy += r["flows"] > 0
    assert busy >= 3  # the sample has nodes with flows, so the sums are not all 0


@pytest.mark.parametrize("case,setup,expected", [
    ("no nodes", lambda s: None, []),
    ("node without flows", lambda s: add_node_flows(s, "m1", []), [("m1", 0, 0, 0)]),
    ("two flows summed", lambda s: add_node_flows(s, "m1", [("a", 10, 20), ("b", 1, 2)]), [("m1", 2, 11, 22)]),
    # a flow without its stat hashes counts, with no rate, as the flow listing gives it 0
    ("flow without stats", lambda s: add_node_flows(s, "m1", [("a", None, None), ("b", 5, None)]),
     [("m1", 2, 5, 0)]),
    # the flow listing's reading of a rate text: its leading number
    ("odd rate texts", lambda s: add_node_flows(s, "m1", [("a", "12abc", "x"), ("b", "-3", " 4")]),
     [("m1", 2, 9, 4)]),
    # a flow that ended after it was listed has no keys left: the flow listing drops it
    ("ended flow", lambda s: (add_node_flows(s, "m1", [("a", 3, 4)]), s.sadd("flowdb:nodes:m1", "gone")),
     [("m1", 1, 3, 4)]),
    ("store order", lambda s: (add_node_flows(s, "zz", [("a", 1, 1)]), add_node_flows(s, "aa", [])),
     [("aa", 0, 0, 0), ("zz", 1, 1, 1)]),
])
def test_rates(store, daemon, case, setup, expected):
    setup(store)
    r = get_rates(daemon)
    assert r.stdout == JSON_HEADER + compact(
        {"rates": [{"mac": m, "flows": n, "up_bps": u, "down_bps": dn} for m, n, u, dn in expected]}), case


def test_sums_do_not_overflow(store, daemon):
    """Absurd store values wrap as the node listing's byte sums do, never a crash or a negative count."""
    top = str(2 ** 63 - 1)
    add_node_flows(store, "m1", [("a", top, top), ("b", top, "1")])
    r = json.loads(json_ok(get_rates(daemon)).body)["rates"]
    assert r == [{"mac": "m1", "flows": 2, "up_bps": -2, "down_bps": -(2 ** 63)}]


def test_cost_is_one_read_per_node(store, counted):
    """One SORT for the nodes, then one read per node; one round trip for the SORT and one per batch."""
    proxy, d = counted
    n = 150
    for i in range(n):
        add_node_flows(store, "m%03d" % i, [("u%d" % i, i, 2 * i)])
    proxy.take()
    rates = json.loads(json_ok(get_rates(d)).body)["rates"]
    cost = proxy.take()
    assert len(rates) == n and rates[7] == {"mac": "m007", "flows": 1, "up_bps": 7, "down_bps": 14}
    assert cost.within(1 + n, 1 + 1 + -(-(n - FIRST) // BATCH)), cost


def test_listing_past_its_deadline_is_cut(store, start_daemon):
    """Still reading when its deadline passes: the reply is broken off, never a whole shorter one."""
    for i in range(2000):
        add_node_flows(store, "m%04d" % i, [("u%d" % i, 1, 1)])
    d = start_daemon(env=fastcgi_limits(listing_ms=1))
    with pytest.raises(ConnectionError):
        get_rates(d)
    assert "Listing stopped: the request's deadline passed" in d.log()
    assert d.request("GET", "/api/global").status == 200


@pytest.mark.parametrize("method", ["PUT", "POST", "DELETE"])
def test_only_get(daemon, store, method):
    add_node_flows(store, "m1", [])
    r = daemon.request(method, "/api/rates", body=b"{}", content_type="application/json")
    assert r.stdout == page_405(method, "GET"), r
    assert store.exists("nodedb:nodeset")
