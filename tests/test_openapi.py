"""Live replies of every resource, over the sample data, checked against docs/openapi.yaml.

Each documented operation and response status is exercised; every reply is
validated against the schema of its status and media type, and the members
of JSON objects must come in the order in which the schema lists them.
"""
import json
import os
import re
import subprocess

import jsonschema
import pytest
import yaml

from conftest import ROOT, RedisServer

OPENAPI_PATH = os.path.join(ROOT, "docs", "openapi.yaml")
METHODS = ("get", "put", "post", "delete")

with open(OPENAPI_PATH) as _f:
    REFERENCE = yaml.safe_load(_f)


def resolve(node):
    """A schema with its top-level $ref followed (siblings of the $ref kept)."""
    while isinstance(node, dict) and "$ref" in node:
        target = REFERENCE
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = dict(target, **{k: v for k, v in node.items() if k != "$ref"})
    return node


def documented_response(path, method, status):
    op = REFERENCE["paths"][path][method.lower()]
    responses = op["responses"]
    assert str(status) in responses, "%s %s: status %d is not documented" % (method, path, status)
    return resolve(responses[str(status)])


def validate(schema, instance):
    # $refs point into the whole document: validate with it as the root.
    root = dict(schema)
    root["components"] = REFERENCE["components"]
    jsonschema.Draft202012Validator(root).validate(instance)


def check_member_order(schema, value, where="$"):
    """Members of each object in the order of its schema's properties."""
    schema = resolve(schema)
    for sub in schema.get("allOf", []):
        check_member_order(sub, value, where)
    if isinstance(value, dict):
        props = schema.get("properties", {})
        got = [k for k in value if k in props]
        want = [k for k in props if k in value]
        assert got == want, "%s: members %s, documented order %s" % (where, got, want)
        extra = schema.get("additionalProperties")
        for k, v in value.items():
            if k in props:
                check_member_order(props[k], v, "%s.%s" % (where, k))
            elif isinstance(extra, dict):
                check_member_order(extra, v, "%s.%s" % (where, k))
    elif isinstance(value, list) and isinstance(schema.get("items"), dict):
        for i, v in enumerate(value):
            check_member_order(schema["items"], v, "%s[%d]" % (where, i))


def check_reply(path, method, r):
    """Validates one reply against its documented response; returns the parsed JSON body, if any."""
    assert b"\r\n\r\n" in r.stdout, "%s %s: the header block is not closed: %r" % (method, path, r.stdout)
    resp = documented_response(path, method, r.status)
    ctype = r.headers.get("content-type")
    content = resp.get("content", {})
    assert ctype in content, "%s %s %d: media type %s not documented (%s)" % (method, path, r.status, ctype,
                                                                             list(content))
    schema = content[ctype].get("schema", {})
    if ctype == "application/json" and schema:
        value = json.loads(r.body.decode("utf-8"))
        validate(schema, value)
        check_member_order(schema, value)
        return value
    validate(schema, r.body.decode("latin-1"))
    return None


# ---- the store and the platform as the sample data set leaves them ----

def load_sample_data(redis_server):
    subprocess.run([os.path.join(ROOT, "scripts", "load-sample-data"), "--flush", redis_server.sock],
                   check=True, stdout=subprocess.DEVNULL)


def install_stand_ins(sysroot):
    sysroot.install_fixture("brivane-init", "etc/init.d/brivane")
    for name in ("brivane", "logread", "tovex_dump.sh", "dump_flow_events_json"):
        sysroot.install_fixture(name, "bin/" + name)
    # the sample measurement history (twelve entries) and last result, as scripts/demo installs them
    for name in ("meriko_history", "meriko_last_measurement"):
        with open(os.path.join(ROOT, "tests", "fixtures", name)) as f:
            sysroot.write("var/run/tolvix/" + name, f.read())


@pytest.fixture
def sample(store, redis_server, sysroot, start_daemon):
    load_sample_data(redis_server)
    install_stand_ins(sysroot)
    return start_daemon(env={"BRIVANE_MEASURE_SECONDS": "0"})


def first(store, key):
    return store.sort(key, alpha=True)[0].decode()


def some_zone(store):
    for n in range(int(store.get("settings:max_zone_id") or 0) + 1):
        if store.exists("settings:zone:%d" % n):
            return n
    raise AssertionError("the sample data has no zone")


def free_zone(store):
    for n in range(int(store.get("settings:max_zone_id") or 0) + 1):
        if not store.exists("settings:zone:%d" % n):
            return n
    raise AssertionError("the sample data has no free zone id")


# (id, documented path, method, query or a function of the store, body or a
#  function of the store, content type, expected status)
J = "application/json"
CASES = [
    ("api", "/api", "GET", "", None, None, 200),
    ("debug", "/api/debug", "GET", "", None, None, 200),
    ("events", "/api/events", "GET", "", None, None, 200),
    ("nodes-all", "/api/nodes", "GET", "", None, None, 200),
    ("nodes-mac", "/api/nodes", "GET", lambda s: "mac=" + first(s, "nodedb:nodeset"), None, None, 200),
    ("nodes-ip", "/api/nodes", "GET",
     lambda s: "ip=" + first(s, "nodedb:mac:%s:ipaddr" % first(s, "nodedb:nodeset")), None, None, 200),
    ("nodes-unknown-ip", "/api/nodes", "GET", "ip=203.0.113.77", None, None, 200),
    ("nodes-put", "/api/nodes", "PUT", "",
     lambda s: {"Pipeline": {"uid": first(s, "nodedb:nodeset")}, "UI": {"ZoneID": some_zone(s), "label": "a b"}},
     J, 200),
    ("nodes-put-query", "/api/nodes", "PUT", lambda s: "mac=" + first(s, "nodedb:nodeset"), {"UI": {"x": 1}}, J, 200),
    ("nodes-put-bad-zone", "/api/nodes", "PUT", "",
     lambda s: {"Pipeline": {"uid": first(s, "nodedb:nodeset")}, "UI": {"ZoneID": 9999}}, J, 400),
    ("nodes-put-ui-not-object", "/api/nodes", "PUT", "",
     lambda s: {"Pipeline": {"uid": first(s, "nodedb:nodeset")}, "UI": 5}, J, 400),
    ("nodes-put-no-node", "/api/nodes", "PUT", "", {"UI": {}}, J, 400),
    ("rates", "/api/rates", "GET", "", None, None, 200),
    ("help", "/api/help", "GET", "", None, None, 200),
    ("flows-all", "/api/flows", "GET", "", None, None, 200),
    ("flows-mac", "/api/flows", "GET", lambda s: "mac=" + first(s, "nodedb:nodeset"), None, None, 200),
    ("flows-uid", "/api/flows", "GET", lambda s: "uid=" + first(s, "flowdb:flows"), None, None, 200),
    ("flows-put", "/api/flows", "PUT", "", {"flows": []}, J, 400),
    ("zones-all", "/api/zones", "GET", "", None, None, 200),
    ("zones-one", "/api/zones", "GET", lambda s: "zoneid=%d" % some_zone(s), None, None, 200),
    ("zones-put", "/api/zones", "PUT", "", {"zones": [{"name": "Guest", "bw:up": 500, "bw:down": 900}]}, J, 200),
    ("zones-put-id", "/api/zones", "PUT", "",
     lambda s: {"zones": [{"ZoneID": free_zone(s), "name": "Lab", "weight:up": 2}]}, J, 200),
    ("zones-put-invalid", "/api/zones", "PUT", "", {"zones": [{"ZoneID": 100000}]}, J, 404),
    ("zones-delete", "/api/zones", "DELETE", "", lambda s: {"zones": [{"ZoneID": some_zone(s)}]}, J, 200),
    ("zones-delete-invalid", "/api/zones", "DELETE", "", {"zones": [{}]}, J, 404),
    ("policies", "/api/policies", "GET", "", None, None, 200),
    ("blocked", "/api/blocked", "GET", "", None, None, 200),
    ("bw_config", "/api/bw_config", "GET", "", None, None, 200),
    ("global", "/api/global", "GET", "", None, None, 200),
    ("meriko", "/api/meriko", "GET", "", None, None, 200),
    ("meriko-put", "/api/meriko", "PUT", "", None, None, 200),
    ("logread", "/api/debug/logread", "GET", "", None, None, 200),
    ("status", "/api/debug/status", "GET", "", None, None, 200),
    ("ps", "/api/debug/ps", "GET", "", None, None, 200),
    ("version", "/api/debug/version", "GET", "", None, None, 200),
    ("top", "/api/debug/top", "GET", "", None, None, 200),
    ("versions", "/api/versions", "GET", "", None, None, 200),
    ("tovex_status", "/api/tovex_status", "GET", "", None, None, 200),
    ("flow-events", "/api/events/flows", "GET", "", None, None, 200),
    ("brakk", "/api/debug/brakk", "PUT", "", None, None, 200),
    ("health", "/api/health", "GET", "", None, None, 200),
]


def send(daemon, store, path, method, query, body, ctype):
    query = query(store) if callable(query) else query
    body = body(store) if callable(body) else body
    raw = json.dumps(body).encode() if body is not None else b""
    return daemon.request(method, path + ("?" + query if query else ""), body=raw, content_type=ctype)


@pytest.mark.parametrize("path,method,query,body,ctype,status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_reply_matches_the_reference(sample, store, path, method, query, body, ctype, status):
    r = send(sample, store, path, method, query, body, ctype)
    assert r.status == status, r
    check_reply(path, method, r)


def test_sample_replies_fill_the_optional_members(sample, store):
    """The sample data reaches the members that only some objects have, so their schemas are exercised."""
    nodes = check_reply("/api/nodes", "GET", sample.request("GET", "/api/nodes"))["nodes"]
    pipelines = [n["Pipeline"] for n in nodes]
    for member in ("ip_addr", "type", "name", "RSSI", "wireless", "connected", "static"):
        assert any(member in p for p in pipelines), member
    # "ip_addr" is there exactly when the node has an address, the first of its list.
    assert all(p.get("ip_addr") == (p["ip_addr_list"][0] if p["ip_addr_list"] else None) for p in pipelines)
    assert any(not p["ip_addr_list"] for p in pipelines)
    assert any(n["UI"] for n in nodes)
    flows = check_reply("/api/flows", "GET", sample.request("GET", "/api/flows"))["flows"]
    for member in ("group", "protocol"):
        assert any(member in f for f in flows), member
    assert any("group" not in f for f in flows)
    zones = check_reply("/api/zones", "GET", sample.request("GET", "/api/zones"))["zones"]
    assert any("name" in z for z in zones)
    assert check_reply("/api/policies", "GET", sample.request("GET", "/api/policies"))
    blocked = check_reply("/api/blocked", "GET", sample.request("GET", "/api/blocked"))
    assert all(blocked[k] for k in blocked)
    meriko = check_reply("/api/meriko", "GET", sample.request("GET", "/api/meriko"))
    assert meriko["entries"] == 12 and len(meriko["history"]) == 12


def test_bw_config_without_limits(daemon, store):
    r = daemon.request("GET", "/api/bw_config")
    assert r.status == 500
    check_reply("/api/bw_config", "GET", r)


@pytest.fixture
def daemon_without_store(tmpdir_path, start_daemon):
    """A daemon whose own Redis went away after start-up."""
    srv = RedisServer(os.path.join(tmpdir_path, "gone-redis")).start()
    d = start_daemon(redis_sock=srv.sock)
    srv.stop()
    return d


WITHOUT_STORE = [
    ("/api/nodes", "GET", None, 500),
    ("/api/nodes", "PUT", {"Pipeline": {"uid": "00:11:22:33:44:55"}}, 500),
    ("/api/flows", "GET", None, 500),
    ("/api/rates", "GET", None, 500),
    ("/api/policies", "GET", None, 500),
    ("/api/zones", "DELETE", {"zones": [{"ZoneID": 0}]}, 500),
    ("/api/bw_config", "GET", None, 500),
    ("/api/blocked", "GET", None, 500),
    ("/api/zones", "GET", None, 500),
    ("/api/zones", "PUT", {"zones": [{"ZoneID": 0}]}, 500),
    ("/api/health", "GET", None, 503),
]


@pytest.mark.parametrize("path,method,body,status", WITHOUT_STORE)
def test_replies_without_a_store(daemon_without_store, path, method, body, status):
    raw = json.dumps(body).encode() if body is not None else b""
    r = daemon_without_store.request(method, path, body=raw, content_type=J if body is not None else None)
    assert r.status == status, r
    check_reply(path, method, r)


def test_every_documented_response_is_exercised():
    documented = {(p, m.upper(), int(s)) for p, ops in REFERENCE["paths"].items() for m, op in ops.items()
                  if m in METHODS for s in op["responses"]}
    exercised = ({(c[1], c[2], c[6]) for c in CASES} | {(p, m, s) for p, m, _, s in WITHOUT_STORE} |
                 {(p, m, s) for p, m in OPERATIONS for s in common_errors(p, m)} |
                 {(p, m, 405) for p, m in REFUSED})
    assert documented - exercised == set()


def test_reference_names_exactly_the_daemons_resources(daemon):
    """Walks the daemon's listings from /api: every resource is documented, and nothing else is."""
    found, todo = set(), ["/api"]
    while todo:
        path = todo.pop()
        found.add(path)
        r = daemon.request("GET", path)
        try:
            doc = r.json()
        except ValueError:
            continue
        if isinstance(doc, dict) and doc and all(isinstance(v, dict) and "link" in v for v in doc.values()):
            todo += [v["link"]["uri"] for v in doc.values() if v["link"]["uri"] not in found]
    assert found | UNLISTED | NO_RESOURCE == set(REFERENCE["paths"])
    assert not found & (UNLISTED | NO_RESOURCE)


# Resources that the listings leave out; documented paths that name no resource (the "rel" links' root).
UNLISTED = {"/api/health"}
NO_RESOURCE = {"/api/help"}

OPERATIONS = [(p, m.upper()) for p, ops in REFERENCE["paths"].items() for m in ops if m in METHODS]
# The replies that every operation can give before its resource's own work: a body that is to be JSON and does
# not decode, a body announced above the bound, a URI too long (here by a long URI prefix).
COMMON_ERRORS = (400, 413, 414)
LONG_PREFIX = "/" + "p" * 252


def common_errors(path, method):
    """The common errors the operation documents (a path that names no resource gives only the 414)."""
    return [s for s in COMMON_ERRORS if str(s) in REFERENCE["paths"][path][method.lower()]["responses"]]


# The operations that are documented as refused (405).
REFUSED = [(p, m) for p, m in OPERATIONS if "405" in REFERENCE["paths"][p][m.lower()]["responses"]]


def test_every_method_a_resource_refuses_is_documented():
    """Every path's methods among GET, PUT, POST and DELETE are each an operation of its own: those the
    resource takes, and those it refuses with 405; a path that names no resource answers every one alike."""
    for p, ops in REFERENCE["paths"].items():
        if p not in NO_RESOURCE:
            assert {m for m in ops if m in METHODS} == set(METHODS), p


@pytest.mark.parametrize("path,method", REFUSED, ids=["%s %s" % o for o in REFUSED])
def test_refused_method(daemon, store, path, method):
    """The refusal names exactly the methods that the description gives the resource."""
    r = daemon.request(method, path, body=b"{}", content_type=J)
    assert r.status == 405, r
    allowed = [m.upper() for m in METHODS if m in REFERENCE["paths"][path] and
               "405" not in REFERENCE["paths"][path][m]["responses"]]
    assert check_reply(path, method, r) == {"error": "Unsupported Method: %s; (supported: %s)" % (method, " ".join(allowed))}
    assert store.dbsize() == 0


@pytest.fixture
def long_prefix_daemon(start_daemon, store):
    return start_daemon(args=["--uri-prefix", LONG_PREFIX])


@pytest.mark.parametrize("path,method", OPERATIONS, ids=["%s %s" % o for o in OPERATIONS])
def test_every_operation_gives_the_common_errors(daemon, long_prefix_daemon, store, path, method):
    r = daemon.request(method, path, body=b"{", content_type=J)
    if 400 in common_errors(path, method):
        assert r.status == 400, r
        assert check_reply(path, method, r)["error"] == "Malformed JSON: No JSON object could be decoded."
    else:
        check_reply(path, method, r)
    r = daemon.request(method, path, body=b"{}", content_type=J, extra={"CONTENT_LENGTH": str(256 * 1024 + 1)})
    assert r.status == (413 if 413 in common_errors(path, method) else 200), r
    check_reply(path, method, r)
    r = long_prefix_daemon.request(method, path, prefix=LONG_PREFIX)
    assert r.status == 414, r
    check_reply(path, method, r)


# Members whose value is the clock's: equal when both are integers.
VOLATILE = {"epoch", "epoch_last_change", "uptime"}


def steady(value):
    if isinstance(value, dict):
        return {k: (0 if k in VOLATILE and isinstance(v, int) else steady(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [steady(v) for v in value]
    return value


EXAMPLES = [(p, m.upper(), ctype, ex) for p, ops in REFERENCE["paths"].items() for m, op in ops.items()
            if m in METHODS and "200" in op["responses"]
            for ctype, media in resolve(op["responses"]["200"]).get("content", {}).items()
            for ex in media.get("examples", {}).values()]


def test_every_operation_has_a_200_example():
    with_example = {(p, m) for p, m, _, _ in EXAMPLES}
    with_200 = {(p, m) for p, m in OPERATIONS if "200" in REFERENCE["paths"][p][m.lower()]["responses"]}
    assert with_200 - with_example == set()


@pytest.mark.parametrize("path,method,ctype,example", EXAMPLES, ids=["%s %s" % e[:2] for e in EXAMPLES])
def test_example_is_the_live_reply(sample, store, path, method, ctype, example):
    """Each 200 example is the reply that its request (x-request, x-body) gets over the sample data: equal
    but for the clock's members, or for output that is the machine's own (x-compare: schema) of the
    documented form."""
    req_method, req_path = example["x-request"].split(" ", 1)
    assert req_method == method and req_path.split("?")[0] == path
    body = example.get("x-body")
    r = sample.request(method, req_path, json.dumps(body).encode() if body is not None else b"",
                       J if body is not None else None)
    assert r.status == 200, r
    assert r.headers.get("content-type") == ctype
    value = example["value"]
    media = resolve(REFERENCE["paths"][path][method.lower()]["responses"]["200"])["content"][ctype]
    validate(media.get("schema", {}), value)
    check_reply(path, method, r)
    if example.get("x-compare") == "schema":
        return
    if isinstance(value, str):
        assert r.body.decode("utf-8") == value
    else:
        assert steady(json.loads(r.body)) == steady(value)


@pytest.mark.parametrize("name,path,method,r_status,body", [
    ("MethodNotAllowed", "/api/nodes", "DELETE", 405, b""),
    ("MethodNotAllowed", "/api/debug/brakk", "GET", 405, b""),
    ("MethodNotAllowed", "/api/zones", "PATCH", 405, b""),
    ("MalformedJson", "/api/zones", "PUT", 400, b'{"zones":[}'),
    ("BodyTooLarge", "/api/zones", "PUT", 413, b'{"zones":[]}' + b" " * (256 * 1024)),
    ("UriTooLong", "/api/" + "x" * 250, "GET", 414, b""),
    ("NotFound", "/api/", "GET", 404, b""),
    ("UnknownRequest", "/api/nope", "GET", 200, b""),
], ids=lambda v: v if isinstance(v, str) else str(len(v)) if isinstance(v, bytes) else None)
def test_common_responses(daemon, name, path, method, r_status, body):
    r = daemon.request(method, path, body=body, content_type=J if body else None)
    assert r.status == r_status
    resp = resolve(REFERENCE["components"]["responses"][name])
    ctype = r.headers["content-type"]
    schema = resp["content"][ctype]["schema"]
    validate(schema, json.loads(r.body) if ctype == J else r.body.decode("latin-1"))


def test_every_ref_resolves():
    def walk(node):
        if isinstance(node, dict):
            if "$ref" in node:
                resolve(node)
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)
    walk(REFERENCE)
    assert REFERENCE["openapi"].startswith("3.1.")
    for p, ops in REFERENCE["paths"].items():
        assert re.match(r"^/api(/[a-z_]+)*$", p), p
        for m, op in ops.items():
            assert m in METHODS and op["responses"], (p, m)
