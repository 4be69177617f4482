"""A small FastCGI client for driving the daemon in tests.

It sends any parameters and body, keeps the stdout and stderr records
apart, and can reuse a kept-alive connection for several requests.
"""
import socket
import struct

VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
RESPONDER = 1
FCGI_KEEP_CONN = 1


def record(rtype, request_id, content=b"", version=VERSION):
    pad = (-len(content)) % 8
    return struct.pack(">BBHHBB", version, rtype, request_id, len(content), pad, 0) + content + b"\0" * pad


def name_value(name, value):
    def length(n):
        return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 0x80000000)
    name = name.encode() if isinstance(name, str) else name
    value = value.encode() if isinstance(value, str) else value
    return length(len(name)) + length(len(value)) + name + value


def encode_params(params):
    return b"".join(name_value(k, v) for k, v in params.items())


def stream_records(rtype, request_id, data, chunk=65535):
    out = b""
    for i in range(0, len(data), chunk):
        out += record(rtype, request_id, data[i:i + chunk])
    return out + record(rtype, request_id)


class Response:
    def __init__(self, stdout, stderr, app_status, protocol_status):
        self.stdout = stdout
        self.stderr = stderr
        self.app_status = app_status
        self.protocol_status = protocol_status
        head, sep, body = stdout.partition(b"\r\n\r\n")
        self.headers = {}
        if sep:
            for line in head.split(b"\r\n"):
                k, _, v = line.partition(b":")
                self.headers[k.strip().decode("latin-1").lower()] = v.strip().decode("latin-1")
            self.body = body
        else:
            self.body = stdout
        self.status = int(self.headers.get("status", "200").split()[0]) if "status" in self.headers else 200

    def json(self):
        import json
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Response(status=%d, stdout=%r, stderr=%r)" % (self.status, self.stdout[:300], self.stderr[:300])


class Connection:
    """One FastCGI connection; request() may be called again when keep_conn."""

    def __init__(self, host="127.0.0.1", port=9000, timeout=20.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_record(self):
        while len(self.buf) < 8:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        version, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", self.buf[:8])
        need = 8 + clen + plen
        while len(self.buf) < need:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        content = self.buf[8:8 + clen]
        self.buf = self.buf[need:]
        return rtype, rid, content

    def read_response(self, request_id):
        out, err = b"", b""
        while True:
            rec = self.read_record()
            if rec is None:
                raise ConnectionError("connection closed before END_REQUEST; stdout so far %r" % out[:200])
            rtype, rid, content = rec
            if rtype == STDOUT:
                out += content
            elif rtype == STDERR:
                err += content
            elif rtype == END_REQUEST:
                app_status, proto = struct.unpack(">IB", content[:5])
                return Response(out, err, app_status, proto)

    def request(self, params, body=b"", keep_conn=False):
        rid = self.next_id
        self.next_id = self.next_id % 65535 + 1
        flags = FCGI_KEEP_CONN if keep_conn else 0
        data = record(BEGIN_REQUEST, rid, struct.pack(">HB5x", RESPONDER, flags))
        data += stream_records(PARAMS, rid, encode_params(params))
        data += stream_records(STDIN, rid, body)
        self.send(data)
        return self.read_response(rid)


def make_params(method, uri, body=b"", content_type=None, extra=None):
    params = {
        "REQUEST_METHOD": method,
        "REQUEST_URI": uri,
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "40000",
        "FCGI_ROLE": "RESPONDER",
    }
    if body or content_type is not None:
        params["CONTENT_LENGTH"] = str(len(body))
    if content_type is not None:
        params["CONTENT_TYPE"] = content_type
    if extra:
        params.update(extra)
    return params


def request(port, method, uri, body=b"", content_type=None, extra=None, host="127.0.0.1", timeout=20.0):
    """One request on a fresh connection."""
    if isinstance(body, str):
        body = body.encode()
    with Connection(host, port, timeout) as c:
        return c.request(make_params(method, uri, body, content_type, extra), body)


class UnixConnection(Connection):
    """One FastCGI connection to a daemon listening on a unix socket."""

    def __init__(self, path, timeout=20.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 1


def unix_request(path, method, uri, body=b"", content_type=None, extra=None, timeout=20.0):
    """One request on a fresh connection to the unix socket at `path`."""
    if isinstance(body, str):
        body = body.encode()
    with UnixConnection(path, timeout) as c:
        return c.request(make_params(method, uri, body, content_type, extra), body)
