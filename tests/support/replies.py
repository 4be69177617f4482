"""The daemon's fixed reply texts, and the helpers that compare JSON replies byte for byte."""
import json
import re
import time

JSON_HEADER = b"Content-type: application/json\r\n\r\n"
STATUS_400 = b"Status: 400 Bad Request\r\n"
PAGE_404 = (b"Status: 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><head><title>404 - No Such Resource"
            b"</title></head><body><h1>No Such Resource</h1><p>No such child resource</p></body></html>\r\n")
PAGE_414 = (b"Status: 414 Request-URI Too Long\r\nContent-type: text/html\r\n\r\n<html><head><title>414 - "
            b"Request-URI Too Long</title></head><body><h1>Request-URI Too Long</h1></body></html>\r\n")
# The largest request body the daemon takes, in bytes.
BODY_MAX = 256 * 1024


def invalid_request(path):
    """The 400 reply of a request its resource cannot take (a nodes PUT without body or node, a flows PUT)."""
    return STATUS_400 + JSON_HEADER + b'{"error":"Invalid request.","uri":"%s"}' % path.encode()


def too_large(path):
    """The 413 reply of a request whose announced body is above BODY_MAX."""
    return (b"Status: 413 Request Entity Too Large\r\n" + JSON_HEADER +
            b'{"error":"Request body too large.","uri":"%s"}' % path.encode())


UNKNOWN = b"Content-type: text/html\r\n\r\n<title>Vumoq FastCGI module</title><h1>Unknown request</h1>\r\n"


def page_405(method, supported):
    """The refusal of `method` by the dispatcher; `supported` like "GET PUT"."""
    return (b"Status: 405 Method Not Allowed\r\n" + JSON_HEADER +
            b'{"error":"Unsupported Method: %s; (supported: %s)"}' % (method.encode(), supported.encode()))


def page_500(detail=None):
    """The 500 page; `detail` (bytes), when given, is the paragraph after the fixed one."""
    extra = b"" if detail is None else b"<p>" + detail + b"</p>"
    return (b"Status: 500 Internal Server Error\r\nContent-type: text/html\r\n\r\n<html><head><title>500 - "
            b"Internal Server Error</title></head><body><h1>Internal Server Error</h1><p>An internal server "
            b"error has occured: Server error returned by handler\n</p>" + extra + b"</body></html>\r\n")


PAGE_500 = page_500()
PAGE_500_REDIS = page_500(b"Redis error")


def compact(doc):
    """The daemon's serialisation of `doc`: compact, UTF-8, members in insertion order."""
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


EPOCH_RE = re.compile(rb'"(epoch|epoch_last_change)":(-?\d+)')


def normalized(body, slack=5):
    """The body with every epoch member checked against the clock and set to 0."""
    now = time.time()

    def check(m):
        value = int(m.group(2))
        assert abs(value - now) <= slack, "%s %d is not the current time %d" % (m.group(1), value, now)
        return b'"' + m.group(1) + b'":0'

    return EPOCH_RE.sub(check, body)


def json_ok(r):
    """`r`, once it is known to be a 200 reply with a JSON body."""
    assert r.status == 200, r
    assert r.stdout.startswith(JSON_HEADER), r
    return r


def pairs(r):
    """The JSON body of a 200 reply with every object as its list of (name, value) pairs, in order."""
    return json.loads(json_ok(r).body.decode("utf-8"), object_pairs_hook=list)
