#!/usr/bin/python3
"""Latency client: times GET requests sent straight to a FastCGI responder, one fresh connection each.

    fcgi_bench.py [--host H] --port P [--prefix /cgi-bin/vumoq] [--reps R] [--warmup W] PATH

Each request goes over a new connection (as nginx sends them with
keep-alive off) and is timed from the connect to the END_REQUEST record.
Prints the median, the minimum and the maximum in milliseconds, the status
and the size of the reply body.

Used as a module: measure(port, path, reps, warmup) -> Result.
"""
import argparse
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import fcgi_client  # noqa: E402

PREFIX = "/cgi-bin/vumoq"


class Result:
    def __init__(self, times, response):
        self.times = times
        self.response = response
        self.median = statistics.median(times) if times else float("nan")
        self.min = min(times) if times else float("nan")
        self.max = max(times) if times else float("nan")

    @property
    def status(self):
        return self.response.status if self.response else 0

    @property
    def body(self):
        return self.response.body if self.response else b""


def one(port, path, host="127.0.0.1", prefix=PREFIX, timeout=120.0):
    """One timed GET; returns (seconds, fcgi_client.Response)."""
    params = fcgi_client.make_params("GET", prefix + path)
    t0 = time.perf_counter()
    with fcgi_client.Connection(host, port, timeout) as c:
        resp = c.request(params)
    return time.perf_counter() - t0, resp


def first_byte(port, path, host="127.0.0.1", prefix=PREFIX, timeout=120.0):
    """One GET over a fresh connection; (seconds from sending the request to its first
    reply byte, seconds to the END_REQUEST record)."""
    params = fcgi_client.make_params("GET", prefix + path)
    data = fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
    data += fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params))
    data += fcgi_client.stream_records(fcgi_client.STDIN, 1, b"")
    with fcgi_client.Connection(host, port, timeout) as c:
        t0 = time.perf_counter()
        c.send(data)
        c.buf = c.sock.recv(65536)
        t1 = time.perf_counter()
        if not c.buf:
            raise ConnectionError("connection closed before any reply")
        c.read_response(1)
        t2 = time.perf_counter()
    return t1 - t0, t2 - t0


def measure(port, path, reps=11, warmup=1, host="127.0.0.1", prefix=PREFIX):
    """The times of `reps` requests after `warmup` untimed ones, and the last response."""
    resp = None
    for _ in range(warmup):
        _, resp = one(port, path, host, prefix)
    times = []
    for _ in range(reps):
        t, resp = one(port, path, host, prefix)
        times.append(t)
    return Result(times, resp)


def main():
    ap = argparse.ArgumentParser(description="Times GET requests over FastCGI.")
    ap.add_argument("path", help="request path below the prefix, e.g. /api/flows")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--prefix", default=PREFIX)
    ap.add_argument("--reps", type=int, default=11)
    ap.add_argument("--warmup", type=int, default=1)
    a = ap.parse_args()
    r = measure(a.port, a.path, a.reps, a.warmup, a.host, a.prefix)
    print("%s: status %d, %d bytes, median %.3f ms, min %.3f ms, max %.3f ms (%d requests)" % (
        a.path, r.status, len(r.body), r.median * 1e3, r.min * 1e3, r.max * 1e3, len(r.times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
