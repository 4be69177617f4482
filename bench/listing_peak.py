#!/usr/bin/python3
"""Peak memory that one whole flows listing adds, and its first byte, for builds side by side.

    listing_peak.py BINARY[,BINARY...] [N,...] [REPS]

For each store size N (default 10000,50000; bench/gen_store.py makes the
store, with N/50 nodes) and each build: a fresh daemon serves /api/global
and one node's flows (so that the listing's code, stack and buffers are in
place), then /api/flows; the figure is VmHWM after it minus VmHWM before.
Then REPS (default 9) alternating runs of /api/flows on every build give the
median time to the first FastCGI STDOUT record and to the end of the reply.
Also prints a digest of each body (epochs masked): the builds must agree.
"""
import hashlib
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import fcgi_bench  # noqa: E402
import fcgi_client  # noqa: E402
import gen_store  # noqa: E402
import harness  # noqa: E402
import redis  # noqa: E402


def timed(port, path):
    """(ms to the first STDOUT record, ms to END_REQUEST) of one GET."""
    params = fcgi_client.make_params("GET", fcgi_bench.PREFIX + path)
    t0 = time.perf_counter()
    first = None
    with fcgi_client.Connection("127.0.0.1", port, 120) as c:
        data = fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
        data += fcgi_client.stream_records(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params))
        data += fcgi_client.stream_records(fcgi_client.STDIN, 1, b"")
        c.send(data)
        while True:
            rec = c.read_record()
            if rec is None or rec[0] == fcgi_client.END_REQUEST:
                break
            if rec[0] == fcgi_client.STDOUT and first is None:
                first = time.perf_counter() - t0
    return first * 1000.0, (time.perf_counter() - t0) * 1000.0


def start(binary, sock):
    port = harness.free_port()
    p = subprocess.Popen([binary, "--port", str(port), "--redis-unixsocket", sock], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if not harness.wait_for(lambda: harness.port_listening(port), 30):
        raise RuntimeError("%s did not start" % binary)
    return p, port


def main():
    bins = sys.argv[1].split(",")
    sizes = [int(x) for x in sys.argv[2].split(",")] if len(sys.argv) > 2 else [10000, 50000]
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    tmp = tempfile.mkdtemp(prefix="vumoq-peak.")
    sock = os.path.join(tmp, "redis.sock")
    store = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", sock, "--save", "", "--appendonly", "no",
                              "--dir", tmp, "--loglevel", "warning"], stdout=subprocess.DEVNULL)
    client = redis.Redis(unix_socket_path=sock)
    harness.wait_for(lambda: os.path.exists(sock))
    time.sleep(0.2)
    try:
        for n in sizes:
            gen_store.generate(client, n, max(1, n // 50))
            daemons = []
            for b in bins:
                p, port = start(b, sock)
                fcgi_bench.one(port, "/api/global")
                fcgi_bench.one(port, "/api/flows?mac=" + gen_store.node_mac(1))
                before = harness.proc_status_kib(p.pid, "VmHWM")
                _, resp = fcgi_bench.one(port, "/api/flows")
                added = harness.proc_status_kib(p.pid, "VmHWM") - before
                body = re.sub(rb'"epoch":\d+', b'"epoch":0', resp.body)
                daemons.append((b, p, port, added, hashlib.sha1(body).hexdigest()[:12], [], []))
            for _ in range(reps):
                for _, _, port, _, _, firsts, wholes in daemons:
                    f, w = timed(port, "/api/flows")
                    firsts.append(f)
                    wholes.append(w)
            for b, p, _, added, digest, firsts, wholes in daemons:
                print("N=%-6d %-28s peak added %5d KiB   first byte %7.2f ms   whole %8.2f ms   body %s" % (
                    n, os.path.basename(b), added, statistics.median(firsts), statistics.median(wholes), digest),
                    flush=True)
                p.terminate()
                p.wait()
    finally:
        store.terminate()
        store.wait()


if __name__ == "__main__":
    main()
