"""The zones resource end to end: listing, query, PUT and DELETE against a private store."""
import json
import os
import shutil
import subprocess

import pytest

from answer_proxy import CLOSE, AnswerProxy
from conftest import PREFIX
from replies import JSON_HEADER, PAGE_404, PAGE_500_REDIS, compact, json_ok
from webserver import WebServer

pytestmark = pytest.mark.device

ABSENT = object()


def body(doc):
    return json.dumps(doc).encode()


def zone(store, zid, name=None, **fields):
    """Stores zone `zid`; `name` as text (hex-encoded here) and fields by their stored names."""
    mapping = {k.replace("_", ":"): v for k, v in fields.items()}
    if name is not None:
        mapping["name"] = name.encode().hex()
    store.hset("settings:zone:%d" % zid, mapping=mapping or {"bw:up": "0"})


def snapshot(store):
    return {k: (store.type(k), store.hgetall(k) if store.type(k) == b"hash" else store.get(k))
            for k in store.keys("*")}


def zones_of(r):
    doc = json.loads(json_ok(r).body)
    assert list(doc) == ["zones"]
    return doc["zones"]


def ids_of(r):
    return [z["ZoneID"] for z in zones_of(r)]


# ---- listing ----

def test_listing_document(daemon, store):
    store.set("settings:max_zone_id", "3")
    zone(store, 0, "Hello", bw_up="1000", bw_down="2000", weight_up="3", weight_down="4")
    store.hset("settings:zone:2", mapping={"weight:down": "7", "bw:down": "5"})
    zone(store, 4, "Beyond")  # above the maximum: not listed
    r = daemon.request("GET", "/api/zones")
    assert r.stdout == JSON_HEADER + compact({"zones": [
        {"ZoneID": 0, "name": "Hello", "bw:up": 1000, "bw:down": 2000, "weight:up": 3, "weight:down": 4},
        {"ZoneID": 2, "bw:down": 5, "weight:down": 7},
    ]})


def zones_cost(max_id, zones, lookups=1):
    """The most a listing of the ids 0 to `max_id`, `zones` of which exist, may cost, as (commands, round
    trips): the maximum id once (`lookups`); whether each id exists, one command each; each existing zone's
    fields with one command. A batch of ids costs a round trip for whether they exist and one for the
    fields of those that do."""
    batches = -(-(max_id + 1) // 64)
    return lookups + (max_id + 1) + zones, lookups + 2 * batches


@pytest.mark.parametrize("max_id,ids", [(2, (0, 2)), (200, (0, 2, 63, 64, 65, 130, 199, 200))])
def test_listing_cost(counted, store, max_id, ids):
    proxy, d = counted
    store.set("settings:max_zone_id", str(max_id))
    for zid in ids:
        zone(store, zid, "z%d" % zid)
    proxy.take()
    r = d.request("GET", "/api/zones")
    cost = proxy.take()
    assert r.stdout == JSON_HEADER + compact({"zones": [{"ZoneID": zid, "name": "z%d" % zid} for zid in ids]})
    assert cost.within(*zones_cost(max_id, len(ids))), cost
    # one zone by its id: only the maximum and its fields
    r = d.request("GET", "/api/zones?zoneid=2")
    assert r.stdout == JSON_HEADER + compact({"zones": [{"ZoneID": 2, "name": "z2"}]})
    cost = proxy.take()
    assert cost.within(2, 2) and not any(c[0] == b"EXISTS" for c in cost.commands), cost


@pytest.mark.parametrize("field,stored,expected", [
    ("name", "48656c6c6f", "Hello"),
    ("name", "", ""),
    ("name", "C3A9", "\u00e9"),
    ("name", "ff", ABSENT),                          # not UTF-8
    ("name", "41" * 64 + "42", "A" * 64),            # only the first 128 digits count
    ("name", "41" * 200, "A" * 64),
    ("name", "41zz42", "A"),                         # a pair without a leading hex digit ends the name
    ("name", "414g42", "A\u0004B"),                  # a pair reads as its leading hex digits
    ("name", "41004243", "A"),                       # a 00 byte ends the name
    ("name", "414", "A\u0004"),                      # an odd last digit is read alone
    ("bw:up", "12abc", 12),
    ("bw:down", " -5", -5),
    ("weight:up", "abc", 0),
    ("weight:down", "99999999999", 2147483647),      # 32-bit strtol clamps
    ("bw:up", "-99999999999", -2147483648),
    ("bw:up", "4294967298", 2147483647),
])
def test_stored_values(daemon, store, field, stored, expected):
    store.hset("settings:zone:0", field, stored)
    zones = zones_of(daemon.request("GET", "/api/zones"))
    assert zones == [{"ZoneID": 0} if expected is ABSENT else {"ZoneID": 0, field: expected}]


def test_control_character_names_stay_valid_json(daemon, store):
    store.hset("settings:zone:0", "name", "220a5c")
    assert zones_of(daemon.request("GET", "/api/zones")) == [{"ZoneID": 0, "name": "\"\n\\"}]


def test_unreadable_fields_are_left_out(daemon, store):
    store.set("settings:max_zone_id", "1")
    store.set("settings:zone:1", "not a hash")  # exists, but every HGET fails
    assert daemon.request("GET", "/api/zones").body == compact({"zones": [{"ZoneID": 1}]})


@pytest.mark.parametrize("max_value,present,listed", [
    (None, [0, 1], [0]),
    (None, [1], []),
    ("2abc", [0, 2, 3], [0, 2]),
    ("-1", [0], []),
    ("", [0, 1], [0]),
    ("hash", [0, 1], [0]),          # GET fails: the maximum counts as 0
    ("300", [0, 299, 300, 301], [0, 299, 300]),
])
def test_maximum_bounds_the_scan(daemon, store, max_value, present, listed):
    if max_value == "hash":
        store.hset("settings:max_zone_id", "x", "1")
    elif max_value is not None:
        store.set("settings:max_zone_id", max_value)
    for zid in present:
        zone(store, zid)
    assert ids_of(daemon.request("GET", "/api/zones")) == listed


@pytest.mark.parametrize("query,ids", [
    ("zoneid=7", [7]),                   # no such zone, and above the maximum
    ("ZONEID=1", [1]),
    ("ZoneId=1&zoneid=2", [1]),          # the first one counts
    ("a=1&zoneid=2", [2]),
    ("zoneid=abc", [0]),
    ("zoneid=", [0]),
    ("zoneid", [0, 1, 2]),               # without "=" it is no parameter
    ("xzoneid=1", [0, 1, 2]),
    ("zoneid=%32", [2]),                 # decoded before it is read
    ("x=%26zoneid%3D1", [1]),            # an encoded "&" separates too
    ("zoneid=-3", [-3]),
    ("zoneid=4294967298", [2147483647]),  # strtol into 32 bits clamps
    ("zoneid=2%20junk", [2]),
])
def test_zoneid_parameter(daemon, store, query, ids):
    store.set("settings:max_zone_id", "2")
    for zid in (0, 1, 2):
        zone(store, zid, "z%d" % zid)
    zones = zones_of(daemon.request("GET", "/api/zones?" + query))
    assert [z["ZoneID"] for z in zones] == ids


def test_zoneid_of_missing_zone_gives_bare_object(daemon, store):
    r = daemon.request("GET", "/api/zones?zoneid=7")
    assert r.stdout == JSON_HEADER + b'{"zones":[{"ZoneID":7}]}'


# ---- PUT ----

def test_put_creates_zone_at_lowest_free_id(daemon, store, monitor):
    store.set("settings:max_zone_id", "3")
    zone(store, 0, "Zero")
    zone(store, 1, "One")
    monitor.commands()
    r = daemon.request("PUT", "/api/zones", body(
        {"zones": [{"name": "Guest", "bw:up": 100, "bw:down": 200, "weight:up": 3, "weight:down": 4}]}),
        "application/json")
    sent = monitor.commands()
    assert r.stdout == JSON_HEADER + compact({"zones": [
        {"ZoneID": 0, "name": "Zero"},
        {"ZoneID": 1, "name": "One"},
        {"ZoneID": 2, "name": "Guest", "bw:up": 100, "bw:down": 200, "weight:up": 3, "weight:down": 4},
    ]})
    assert store.hgetall("settings:zone:2") == {b"name": b"4775657374", b"bw:up": b"100", b"bw:down": b"200",
                                                b"weight:up": b"3", b"weight:down": b"4"}
    # what the write rests on is watched first; every element is checked, and the type of every key
    # written; the writes go as one transaction
    assert sent[0] == [b"WATCH", b"settings:max_zone_id"] + [b"settings:zone:%d" % i for i in range(257)]
    assert sent[1:13] == [
        [b"GET", b"settings:max_zone_id"],
        [b"EXISTS", b"settings:zone:0"],
        [b"EXISTS", b"settings:zone:1"],
        [b"EXISTS", b"settings:zone:2"],
        [b"TYPE", b"settings:zone:2"],
        [b"MULTI"],
        [b"HSET", b"settings:zone:2", b"name", b"4775657374"],
        [b"HSET", b"settings:zone:2", b"bw:up", b"100"],
        [b"HSET", b"settings:zone:2", b"bw:down", b"200"],
        [b"HSET", b"settings:zone:2", b"weight:up", b"3"],
        [b"HSET", b"settings:zone:2", b"weight:down", b"4"],
        [b"EXEC"],
    ]


@pytest.mark.parametrize("zone_id,stored_as", [
    (ABSENT, 2),
    (-1, 2),
    (3, 3),
    (0, 0),                   # an existing zone is overwritten
])
def test_put_zone_id(daemon, store, zone_id, stored_as):
    store.set("settings:max_zone_id", "4")
    zone(store, 0, "Zero")
    zone(store, 1, "One")
    obj = {"name": "New"}
    if zone_id is not ABSENT:
        obj["ZoneID"] = zone_id
    r = daemon.request("PUT", "/api/zones", body({"zones": [obj]}), "application/json")
    assert r.status == 200
    assert store.hget("settings:zone:%d" % stored_as, "name") == b"4e6577"
    assert {k for k in store.keys("settings:zone:*")} == {b"settings:zone:%d" % i for i in {0, 1, stored_as}}


@pytest.mark.parametrize("fields,stored", [
    ({}, {"bw:up": "0", "bw:down": "0", "weight:up": "0", "weight:down": "0"}),
    ({"bw:up": 2147483647, "bw:down": -1, "weight:up": -2147483648},
     {"bw:up": "2147483647", "bw:down": "-1", "weight:up": "-2147483648", "weight:down": "0"}),
])
def test_put_numbers_are_32_bit_integers(daemon, store, fields, stored):
    store.set("settings:max_zone_id", "1")
    daemon.request("PUT", "/api/zones", body({"zones": [dict(fields, ZoneID=1)]}), "application/json")
    assert store.hgetall("settings:zone:1") == {k.encode(): v.encode() for k, v in stored.items()}


@pytest.mark.parametrize("name,stored,listed", [
    ("Guest", "4775657374", "Guest"),
    ("", "", ""),
    ("\u00e9t\u00e9", "c3a974c3a9", "\u00e9t\u00e9"),
    ("x" * 70, "78" * 64, "x" * 64),                  # cut to 64 bytes
    ("x" * 63 + "\u00e9", "78" * 63, "x" * 63),       # cut before a character that does not fit whole
    ("x" * 62 + "\u20ac", "78" * 62, "x" * 62),       # a three-byte one
    ("\u00e9" * 40, "c3a9" * 32, "\u00e9" * 32),
    ("a b%s*\r\n\"'", "61206225732a0d0a2227", "a b%s*\r\n\"'"),
])
def test_put_name(daemon, store, name, stored, listed):
    store.set("settings:max_zone_id", "1")
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "name": name}]}), "application/json")
    assert store.hget("settings:zone:1", "name") == stored.encode()
    z = zones_of(r)[0]
    assert z.get("name", ABSENT) == listed


def test_put_without_name_keeps_stored_name_and_zeroes_numbers(daemon, store):
    store.set("settings:max_zone_id", "1")
    zone(store, 1, "Keep", bw_up="9", bw_down="9", weight_up="9", weight_down="9")
    daemon.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "bw:up": 1}]}), "application/json")
    assert store.hgetall("settings:zone:1") == {b"name": b"4b656570", b"bw:up": b"1", b"bw:down": b"0",
                                                b"weight:up": b"0", b"weight:down": b"0"}


def test_put_name_only_resets_numbers(daemon, store):
    store.set("settings:max_zone_id", "1")
    zone(store, 1, "Old", bw_up="9", bw_down="9", weight_up="9", weight_down="9")
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "name": "New"}]}), "application/json")
    assert zones_of(r) == [{"ZoneID": 1, "name": "New", "bw:up": 0, "bw:down": 0, "weight:up": 0, "weight:down": 0}]


def test_put_empty_element_takes_free_id(daemon, store):
    store.set("settings:max_zone_id", "2")
    zone(store, 0, "Zero")
    daemon.request("PUT", "/api/zones", body({"zones": [{}]}), "application/json")
    assert store.hgetall("settings:zone:1") == {b"bw:up": b"0", b"bw:down": b"0", b"weight:up": b"0",
                                                b"weight:down": b"0"}


def test_put_several_zones_in_order(daemon, store):
    store.set("settings:max_zone_id", "5")
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"name": "a"}, {"name": "b"}, {"ZoneID": 5, "name": "c"},
                                                             {"name": "d"}]}), "application/json")
    assert [(z["ZoneID"], z["name"]) for z in zones_of(r)] == [(0, "a"), (1, "b"), (2, "d"), (5, "c")]


def test_put_with_zoneid_query_answers_that_zone(daemon, store):
    store.set("settings:max_zone_id", "3")
    zone(store, 0, "Zero")
    r = daemon.request("PUT", "/api/zones?zoneid=2", body({"zones": [{"ZoneID": 2, "name": "Two"}]}),
                       "application/json")
    assert r.body == compact({"zones": [{"ZoneID": 2, "name": "Two", "bw:up": 0, "bw:down": 0, "weight:up": 0,
                                         "weight:down": 0}]})


# ---- DELETE ----

@pytest.mark.parametrize("zone_id,remaining", [(2, [0, 1]), (3, [0, 1, 2])])
def test_delete_answers_remaining_zones(daemon, store, zone_id, remaining, monitor):
    store.set("settings:max_zone_id", "3")
    for zid in (0, 1, 2):
        zone(store, zid, "z%d" % zid)
    monitor.commands()
    r = daemon.request("DELETE", "/api/zones", body({"zones": [{"ZoneID": zone_id, "name": "ignored"}]}),
                       "application/json")
    assert [b"DEL", b"settings:zone:%d" % zone_id] in monitor.commands()
    assert [(z["ZoneID"], z["name"]) for z in zones_of(r)] == [(zid, "z%d" % zid) for zid in remaining]
    assert sorted(store.keys("settings:zone:*")) == [b"settings:zone:%d" % zid for zid in remaining]


def test_delete_several(daemon, store):
    store.set("settings:max_zone_id", "3")
    for zid in (0, 1, 2, 3):
        zone(store, zid)
    r = daemon.request("DELETE", "/api/zones", body({"zones": [{"ZoneID": 3}, {"ZoneID": 0}]}), "application/json")
    assert ids_of(r) == [1, 2]


# ---- refused changes ----

@pytest.mark.parametrize("method,max_value,present,zones", [
    ("PUT", "300", [0], [{"ZoneID": 1, "name": "x"}]),
    ("DELETE", "300", [0], [{"ZoneID": 0}]),
    ("PUT", "-1", [], [{"ZoneID": 0}]),
    ("PUT", None, [0], [{"name": "full"}]),            # maximum 0, and zone 0 taken
    ("PUT", "2", [0, 1, 2], [{"name": "full"}]),
    ("PUT", "2", [], [{"ZoneID": 3}]),
    ("PUT", "2", [], [{"ZoneID": -2}]),
    ("PUT", "2", [], [{"ZoneID": 2147483648}]),       # beyond 32 bits: never cut to another id
    ("PUT", "2", [0, 1, 2], [{"ZoneID": 4294967298, "name": "x"}]),   # would be zone 2
    ("PUT", "4", [0, 1], [{"ZoneID": 4294967299}]),
    ("PUT", "4", [0, 1], [{"ZoneID": -4294967295}]),
    ("PUT", "4", [0, 1], [{"ZoneID": 4294967295}]),
    # a member of the wrong JSON type makes the element invalid
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "bw:up": "100"}]),
    ("PUT", "2", [0, 1], [{"ZoneID": "2", "name": "Renamed"}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 3.0}]),
    ("PUT", "2", [0, 1], [{"ZoneID": None}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "name": 5}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "name": None}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "weight:down": 2.5}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "bw:down": True}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "weight:up": [1]}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "bw:up": 4294967297}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "bw:up": 2147483648}]),
    ("PUT", "2", [0, 1], [{"ZoneID": 1, "weight:down": -2147483649}]),
    # an element that is not an object
    ("PUT", "2", [0], [1]),
    ("PUT", "2", [0], ["text"]),
    ("PUT", "2", [0], [None]),
    ("PUT", "2", [0], [[1, 2]]),
    ("DELETE", "2", [0], [{"ZoneID": 4294967296}]),
    ("DELETE", "2", [0], [{}]),
    ("DELETE", "2", [0], [{"ZoneID": "0"}]),
    ("DELETE", "2", [0], [{"ZoneID": 0.0}]),
    ("DELETE", "2", [0], [{"ZoneID": -1}]),
    ("DELETE", "2", [0], [{"ZoneID": 4294967295}]),   # low 32 bits: -1
    ("DELETE", "2", [0], [{"ZoneID": 3}]),
    ("DELETE", "2", [0], ["not an object"]),
])
def test_refused_change_answers_404_and_stores_nothing(daemon, store, method, max_value, present, zones):
    if max_value is not None:
        store.set("settings:max_zone_id", max_value)
    for zid in present:
        zone(store, zid, "z")
    before = snapshot(store)
    r = daemon.request(method, "/api/zones", body({"zones": zones}), "application/json")
    assert r.stdout == PAGE_404
    assert snapshot(store) == before


@pytest.mark.parametrize("method", ["PUT", "DELETE"])
@pytest.mark.parametrize("bad", [{"ZoneID": 9}, {"ZoneID": 2, "bw:up": "1"}, 7])
def test_no_element_applied_when_one_is_refused(daemon, store, method, bad):
    store.set("settings:max_zone_id", "3")
    for zid in (0, 1, 2):
        zone(store, zid, "z", bw_up="5")
    before = snapshot(store)
    r = daemon.request(method, "/api/zones", body({"zones": [{"ZoneID": 1}, bad, {"ZoneID": 2}]}),
                       "application/json")
    if method == "DELETE" and isinstance(bad, dict) and bad.get("ZoneID") == 2:
        assert r.status == 200  # DELETE reads no other member
        return
    assert r.stdout == PAGE_404
    assert snapshot(store) == before


def test_elements_without_id_take_distinct_free_ids(daemon, store):
    store.set("settings:max_zone_id", "3")
    zone(store, 1, "One")
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"name": "a"}, {"name": "b"}, {"name": "c"}]}),
                       "application/json")
    assert [(z["ZoneID"], z.get("name")) for z in zones_of(r)] == [(0, "a"), (1, "One"), (2, "b"), (3, "c")]
    # no free id left for the last one: nothing of the request is stored
    store.delete("settings:zone:3")
    before = snapshot(store)
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"name": "d"}, {"name": "e"}]}), "application/json")
    assert r.stdout == PAGE_404
    assert snapshot(store) == before


@pytest.mark.parametrize("method,payload,ctype", [
    ("PUT", b"", None),
    ("PUT", b'{"zone":[]}', "application/json"),
    ("DELETE", b'[{"ZoneID":1}]', "application/json"),
])
def test_change_without_zones_member(daemon, store, method, payload, ctype):
    store.set("settings:max_zone_id", "1")
    zone(store, 1)
    before = snapshot(store)
    r = daemon.request(method, "/api/zones", payload, ctype)
    assert r.stdout == PAGE_404
    assert snapshot(store) == before
    daemon.request("GET", "/api/nope")  # a later line starts on a line of its own
    log = daemon.log()
    assert "(INFO): zones_j is null returning REST_INVALID_REQUEST\n(VERBOSE: " in log


@pytest.mark.parametrize("method", ["PUT", "DELETE"])
@pytest.mark.parametrize("zones", [[], {}, {"ZoneID": 1}, 5, "x"])
def test_zones_member_without_elements_changes_nothing(daemon, store, method, zones):
    store.set("settings:max_zone_id", "1")
    zone(store, 1, "One")
    before = snapshot(store)
    r = daemon.request(method, "/api/zones", body({"zones": zones}), "application/json")
    assert snapshot(store) == before
    assert ids_of(r) == [1]


def test_post_is_refused_before_the_handler(daemon, store):
    r = daemon.request("POST", "/api/zones", body({"zones": [{"ZoneID": 0}]}), "application/json")
    assert r.status == 405
    assert store.keys("*") == []


# ---- store gone ----

def test_store_down(start_daemon, lost_store):
    seed = lost_store.client()
    seed.set("settings:max_zone_id", "2")
    seed.hset("settings:zone:0", "name", "41")
    seed.close()
    d = start_daemon(redis_sock=lost_store.sock)
    assert d.request("GET", "/api/zones").json() == {"zones": [{"ZoneID": 0, "name": "A"}]}
    lost_store.stop()
    # an unanswered read is no empty listing, and an unanswered write no change
    for method, path, doc in [("GET", "/api/zones", None), ("GET", "/api/zones?zoneid=1", None),
                              ("PUT", "/api/zones", {"zones": [{"ZoneID": 0, "name": "x"}]}),
                              ("PUT", "/api/zones", {"zones": [{"name": "x"}]}),
                              ("DELETE", "/api/zones", {"zones": [{"ZoneID": 0}]})]:
        r = d.request(method, path, body(doc) if doc else b"", "application/json" if doc else None)
        assert r.stdout == PAGE_500_REDIS, (method, path)
    assert d.alive()


# ---- a write that another writer or a failing store meets ----

def every_key(store):
    """Every key with its type and value, whatever its type."""
    return {k: store.dump(k) for k in store.keys("*")}


@pytest.fixture
def proxied(store, redis_server, start_daemon, tmpdir_path):
    """(store, proxy, daemon): the daemon reaches the session's store through an AnswerProxy."""
    proxy = AnswerProxy(redis_server.sock, os.path.join(tmpdir_path, "zones-proxy.sock"))
    d = start_daemon(redis_sock=proxy.path)
    yield store, proxy, d
    proxy.close()


def three_zones(store):
    store.set("settings:max_zone_id", "4")
    for zid in (0, 1):
        zone(store, zid, "z%d" % zid, bw_up="5")


@pytest.mark.parametrize("method,zones", [
    ("PUT", [{"ZoneID": 1, "name": "changed"}, {"ZoneID": 2, "name": "two"}]),
    ("DELETE", [{"ZoneID": 1}, {"ZoneID": 2}]),
])
@pytest.mark.parametrize("other", ["string", "list", "set"])
def test_key_of_another_type_refuses_the_whole_write(daemon, store, method, zones, other):
    three_zones(store)
    {"string": lambda: store.set("settings:zone:2", "x"), "list": lambda: store.rpush("settings:zone:2", "x"),
     "set": lambda: store.sadd("settings:zone:2", "x")}[other]()
    before = every_key(store)
    r = daemon.request(method, "/api/zones", body({"zones": zones}), "application/json")
    assert r.stdout == PAGE_500_REDIS
    assert every_key(store) == before
    assert "settings:zone:2 holds a %s, not a zone: nothing written\n" % other in daemon.log()
    # the connection is left clean: the next write goes through
    r = daemon.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "name": "later"}]}), "application/json")
    assert r.status == 200 and store.hget("settings:zone:1", "name") == b"later".hex().encode()


MEDDLERS = [
    # another writer creates the zone that the request found free
    lambda s: s.hset("settings:zone:2", "name", "6f74686572"),
    # ... changes the zone that the request rewrites
    lambda s: s.hset("settings:zone:1", "name", "6f74686572"),
    # ... lowers the maximum below the id the request writes
    lambda s: s.set("settings:max_zone_id", "1"),
]


def meddling(store, proxy, meddle, times):
    """Lets `meddle` write to the store after every check of the request, before its transaction, for
    the first `times` transactions."""
    left = [times]

    def answer(args):
        if args[0].upper() == b"MULTI" and left[0] > 0:
            left[0] -= 1
            meddle(store)
        return None
    proxy.answer = answer


@pytest.mark.parametrize("meddle,zones,status,ids", [
    # the request takes the next free id
    (MEDDLERS[0], [{"name": "mine"}], 200, [0, 1, 2, 3]),
    # the request's write comes after the other one
    (MEDDLERS[1], [{"ZoneID": 1, "name": "mine"}], 200, [0, 1]),
    # the id is then out of range, and refused as such
    (MEDDLERS[2], [{"ZoneID": 3, "name": "mine"}], 404, None),
])
def test_other_writer_between_checks_and_exec_is_met_by_a_new_attempt(proxied, meddle, zones, status, ids):
    store, proxy, d = proxied
    three_zones(store)
    meddling(store, proxy, meddle, 1)
    r = d.request("PUT", "/api/zones", body({"zones": zones}), "application/json")
    assert r.status == status
    if ids:
        assert ids_of(r) == ids
    got = every_key(store)
    # the same request made after the other writer's change, with nobody in between
    store.flushdb()
    three_zones(store)
    meddle(store)
    proxy.answer = lambda args: None
    assert d.request("PUT", "/api/zones", body({"zones": zones}), "application/json").stdout == r.stdout
    assert got == every_key(store)


@pytest.mark.parametrize("meddle,zones", [(MEDDLERS[0], [{"name": "mine"}]),
                                          (MEDDLERS[1], [{"ZoneID": 1, "name": "mine"}])])
def test_writer_that_meddles_every_time_is_not_overwritten(proxied, meddle, zones):
    store, proxy, d = proxied
    three_zones(store)
    meddling(store, proxy, meddle, 1000)
    r = d.request("PUT", "/api/zones", body({"zones": zones}), "application/json")
    proxy.answer = lambda args: None
    after = every_key(store)
    assert r.stdout == PAGE_500_REDIS
    three_zones(store)
    meddle(store)
    assert after == every_key(store)  # the other writer's change alone
    assert "Zones changed by another writer meanwhile, 5 times: nothing written\n" in d.log()
    # the connection is left clean: the next write goes through
    r = d.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "name": "later"}]}), "application/json")
    assert r.status == 200 and store.hget("settings:zone:1", "name") == b"later".hex().encode()


@pytest.mark.parametrize("exec_answer", [b"*0\r\n", b"*1\r\n:1\r\n", b"+OK\r\n", b"*5\r\n" + b"+QUEUED\r\n" * 5,
                                         b"*5\r\n:1\r\n:1\r\n-ERR no\r\n:1\r\n:1\r\n"])
def test_exec_answer_not_one_success_per_command_is_a_failure(proxied, exec_answer):
    store, proxy, d = proxied
    three_zones(store)
    before = every_key(store)
    proxy.answer = lambda args: (exec_answer if args[0].upper() == b"EXEC" else None)
    r = d.request("PUT", "/api/zones", body({"zones": [{"ZoneID": 1, "name": "x", "bw:up": 1}]}),
                  "application/json")
    proxy.answer = lambda args: None
    assert r.stdout == PAGE_500_REDIS
    assert every_key(store) == before  # the proxy kept the EXEC from the store
    # the transaction left open on that connection is dropped with it
    r = d.request("GET", "/api/zones")
    assert ids_of(r) == [0, 1] and every_key(store) == before


def after_exec(then):
    """An `answer` that relays EXEC, then gives `then` to the next command on that connection (and on
    later ones too while it says so)."""
    state = {"exec": False}

    def answer(args):
        if args[0].upper() == b"EXEC":
            state["exec"] = True
            return None
        if state["exec"]:
            return then(state)
        return None
    return answer


def lost_once(state):
    state["exec"] = False
    return CLOSE


@pytest.mark.parametrize("method,zones,listed", [
    ("PUT", [{"name": "new", "bw:up": 9}], [0, 1, 2]),
    ("PUT", [{"ZoneID": 1, "name": "changed"}], [0, 1]),
    ("DELETE", [{"ZoneID": 1}], [0]),
])
def test_listing_lost_after_a_confirmed_write_is_read_again(proxied, method, zones, listed):
    store, proxy, d = proxied
    three_zones(store)
    proxy.answer = after_exec(lost_once)
    r = d.request(method, "/api/zones", body({"zones": zones}), "application/json")
    proxy.answer = lambda args: None
    assert ids_of(r) == listed
    assert "Zones written; reading them again on a new connection\n" in d.log()
    assert r.stdout == d.request("GET", "/api/zones").stdout
    # the write is stored once, and nothing else changed
    expected = every_key(store)
    store.flushall()
    three_zones(store)
    d.request(method, "/api/zones", body({"zones": zones}), "application/json")
    assert every_key(store) == expected


def test_listing_lost_twice_after_a_write_is_a_500_and_the_write_stays(proxied):
    store, proxy, d = proxied
    three_zones(store)
    proxy.answer = after_exec(lambda state: CLOSE)
    r = d.request("PUT", "/api/zones", body({"zones": [{"name": "new"}]}), "application/json")
    proxy.answer = lambda args: None
    assert r.stdout == PAGE_500_REDIS
    # stored: a client reads before it retries
    assert ids_of(d.request("GET", "/api/zones")) == [0, 1, 2]


@pytest.mark.parametrize("kind", ["nginx", "lighttpd"])
def test_write_confirmed_then_listing_lost_through_the_web_server(proxied, tmpdir_path, kind):
    if not shutil.which(kind) or not shutil.which("curl"):
        pytest.skip("needs %s and curl" % kind)
    store, proxy, d = proxied
    three_zones(store)
    web = WebServer(kind, os.path.join(tmpdir_path, kind), d.port).start()
    try:
        proxy.answer = after_exec(lost_once)
        p = subprocess.run(["curl", "-sS", "--max-time", "20", "-X", "PUT", "-H", "Content-Type: application/json",
                            "--data-binary", json.dumps({"zones": [{"name": "new"}]}), "-w", "\n%{http_code}",
                            "http://127.0.0.1:%d%s/api/zones" % (web.port, PREFIX)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proxy.answer = lambda args: None
    finally:
        web.stop()
    assert p.returncode == 0, p.stderr
    text, _, status = p.stdout.rpartition(b"\n")
    assert status == b"200", p.stdout
    assert [z["ZoneID"] for z in json.loads(text)["zones"]] == [0, 1, 2]
    assert sorted(store.keys("settings:zone:*")) == [b"settings:zone:%d" % i for i in (0, 1, 2)]
