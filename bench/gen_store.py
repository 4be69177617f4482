#!/usr/bin/python3
"""Generates a benchmark store: N flows spread over M nodes with every key that a flow and a node use.

    gen_store.py [--flows N] [--nodes M] [--seed S] [--keep] SOCKET

Fills the Redis server on the unix socket SOCKET (emptied first unless
--keep). Every node has its address list, type (and that type's priority),
name, RSSI, connection state, expiry and user-interface data, and its flow
collection; every flow has its node, policy (a shared policy hash with
display name, group, type and the four rates), a collection of one to three
connection texts, both statistics hashes and both active profiles. The
bandwidth limits, the policy tag table and a few zones are set too, so that
no read of a listing finds a key missing and no flow or node is dropped.
Collections are kept as sets, lists and sorted sets alike. The same
arguments always give the same store.

Used as a module: generate(client, flows, nodes, seed) with a redis-py client.
"""
import argparse
import os
import random
import sys

LIMIT_UP = "20000"
LIMIT_DOWN = "100000"

# The node types and policies of the sample data set, so that both stores
# speak of the same things.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from sample_data import POLICIES, TYPES, UNKNOWN_PRIO  # noqa: E402
POLICY_KEY = "policydb:policy:%s"
TAGS = [("http", "web"), ("https", "web"), ("netflix", "video"), ("youtube", "video"),
        ("zoom", "conferencing"), ("steam", "gaming"), ("bittorrent", "bulk"),
        ("dropbox", "cloud"), ("sip", "voip"), ("mqtt", "iot"), ("apt", "updates"),
        ("unclassified", "default")]

ZONES = {0: "Default", 1: "Family", 2: "Guests", 3: "Smart home"}
MAX_ZONE_ID = 8

DESTINATIONS = ["151.101.1.69", "142.250.74.110", "52.94.236.248", "104.16.132.229",
                "23.246.10.141", "13.107.42.14", "17.253.144.10", "185.199.108.153"]
PROFILES = ["best", "good", "none"]
KINDS = ["set", "list", "zset"]


def node_mac(i):
    return "02:b0:%02x:%02x:%02x:%02x" % ((i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255)


def flow_uid(i):
    return "%08x-%04x" % ((i * 2654435761) & 0xFFFFFFFF, i & 0xFFFF)


def add_collection(pipe, key, members, kind, rng):
    if not members:
        return
    if kind == "list":
        pipe.rpush(key, *members)
    elif kind == "set":
        pipe.sadd(key, *members)
    else:
        pipe.zadd(key, {m: rng.randint(1, 1000) for m in members})


def generate(client, flows, nodes, seed=1, flush=True):
    """Writes the store; returns (list of node MACs, list of flow UIDs)."""
    if nodes < 1:
        raise ValueError("at least one node is needed")
    rng = random.Random(seed)
    if flush:
        client.flushall()
    pipe = client.pipeline(transaction=False)

    pipe.set("settings:bw:up", LIMIT_UP)
    pipe.set("settings:bw:down", LIMIT_DOWN)
    pipe.set("settings:max_zone_id", MAX_ZONE_ID)
    for zid, name in sorted(ZONES.items()):
        pipe.hset("settings:zone:%d" % zid, mapping={
            "name": name.encode().hex(), "bw:up": 5000 * (zid + 1), "bw:down": 25000 * (zid + 1),
            "weight:up": zid + 1, "weight:down": 10 - zid})
    for t, prio in TYPES.items():
        pipe.set("nodedb:type:%s:priority" % t, prio)
    pipe.set("nodedb:type:Unknown:priority", UNKNOWN_PRIO)
    for suffix, emit, group, ptype, bd, bu, gd, gu in POLICIES:
        fields = {"emit": emit, "group": group, "type": ptype, "best:down_rate": bd, "best:up_rate": bu,
                  "good:down_rate": gd, "good:up_rate": gu}
        pipe.hset(POLICY_KEY % suffix, mapping={k: v for k, v in fields.items() if v is not None})
    pipe.hset("policydb:tags", mapping={tag: POLICY_KEY % s for tag, s in TAGS})

    macs = [node_mac(i + 1) for i in range(nodes)]
    types = list(TYPES)
    for i, mac in enumerate(macs):
        ips = ["192.168.%d.%d" % (1 + (i >> 8), 2 + (i & 255) % 250)]
        if i % 4 == 0:
            ips.append("fd00::%x" % (i + 2))
        add_collection(pipe, "nodedb:mac:%s:ipaddr" % mac, ips, KINDS[i % 3], rng)
        for ip in ips:
            pipe.set("nodedb:ip:%s:mac" % ip, mac)
        t = types[i % len(types)]
        pipe.set("nodedb:mac:%s:type" % mac, t)
        pipe.set("nodedb:mac:%s:name" % mac, "%s %d" % (t.lower(), i + 1))
        wireless = i % 3 != 1
        pipe.set("nodedb:mac:%s:rssi" % mac, str(rng.randint(5, 70)) if wireless else "-1")
        pipe.set("nodedb:mac:%s:connected" % mac, "1" if i % 5 else "0")
        pipe.set("nodedb:mac:%s:expiry" % mac, "0" if i % 7 == 0 else str(rng.randint(60, 86400)))
        pipe.set("nodedb:mac:%s:uidata" % mac,
                 '{"ZoneID":%d,"icon":"%s","note":"bench node %d"}' % (i % len(ZONES), t.lower(), i + 1))
    add_collection(pipe, "nodedb:nodeset", macs, "set", rng)

    uids = [flow_uid(i + 1) for i in range(flows)]
    per_node = [[] for _ in macs]
    for i, uid in enumerate(uids):
        n = i % nodes
        per_node[n].append(uid)
        mac = macs[n]
        base = "flowdb:flows:%s" % uid
        pol = POLICIES[(i * 7 + n) % len(POLICIES)]
        pipe.set(base + ":macaddr", mac)
        pipe.set(base + ":policy", POLICY_KEY % pol[0])
        conns = []
        for c in range(1 + i % 3):
            conns.append("%s,192.168.1.%d,%d,%s,%d" % (
                "udp" if (i + c) % 4 == 0 else "tcp", 2 + n % 250, 30000 + (i * 3 + c) % 30000,
                DESTINATIONS[(i + c) % len(DESTINATIONS)], 443 if c == 0 else 80))
        add_collection(pipe, base + ":connections", conns, KINDS[i % 3], rng)
        pipe.hset(base + ":stat:up", mapping={"bytes": rng.randint(0, 1 << 40), "rate_bps": rng.randint(0, 1 << 24)})
        pipe.hset(base + ":stat:down", mapping={"bytes": rng.randint(0, 1 << 42), "rate_bps": rng.randint(0, 1 << 27)})
        pipe.set(base + ":policy:active:up", PROFILES[i % 3])
        pipe.set(base + ":policy:active:down", PROFILES[(i + 1) % 3])
        if len(pipe) >= 5000:
            pipe.execute()
    for n, mac in enumerate(macs):
        add_collection(pipe, "flowdb:nodes:%s" % mac, per_node[n], KINDS[(n + 1) % 3], rng)
    add_collection(pipe, "flowdb:flows", uids, "set", rng)
    pipe.execute()
    return macs, uids


def main():
    ap = argparse.ArgumentParser(description="Fills a Redis store with N flows over M nodes.")
    ap.add_argument("socket", help="unix socket of the Redis server")
    ap.add_argument("--flows", type=int, default=100)
    ap.add_argument("--nodes", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="do not empty the store first")
    a = ap.parse_args()
    import redis
    client = redis.Redis(unix_socket_path=a.socket)
    macs, uids = generate(client, a.flows, a.nodes, a.seed, flush=not a.keep)
    print("%d nodes, %d flows, %d keys" % (len(macs), len(uids), client.dbsize()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
