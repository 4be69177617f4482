#!/usr/bin/python3
"""Benchmark run: starts a private Redis, the daemon, the minimal responder and nginx, measures everything and prints one table.

    harness.py --vumoq BIN --minimal BIN --replay BIN [options]

Run through scripts/bench, which builds the three binaries first. Every
process started here is stopped at the end, also on Ctrl-C or SIGTERM, and
the temporary directory is removed (unless --keep-tmp). Nothing here
asserts on time: the figures are printed, with PASS or MISS next to each
performance target.
"""
import argparse
import functools
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fcgi_bench  # noqa: E402
import footprint  # noqa: E402
import gen_store  # noqa: E402
import store_probe  # noqa: E402

import redis  # noqa: E402

PREFIX = "/cgi-bin/vumoq"
MiB = 1024 * 1024
# The daemon's listen backlog; the minimal responder is given the same.
LISTEN_BACKLOG = 128
# /api/global through nginx: the daemon's requests per second at least this many
# times the bare libfcgi responder's.
GLOBAL_RATIO_GOAL = 1.0
# --workers 2: /api/global's p99 behind a looping listing of WORKERS_FLOWS flows at most this many
# times its idle p99 (straight over FastCGI and through nginx); /api/global through nginx at 8
# clients at least WORKERS_RATIO_GOAL times the bare responder; the supervisor and two idle workers
# together at most twice one process's private memory plus WORKERS_MEM_EXTRA_KIB.
WORKERS_FLOWS = 10000
WORKERS_P99_GOAL = 3.0
WORKERS_RATIO_GOAL = 1.5
WORKERS_MEM_EXTRA_KIB = 256
# The flow listing's daemon CPU at most this many times that of the build before
# the own FastCGI layer.
FCGI_CPU_GOAL = 0.9
# The router's CPU, against the build before that work (--cpu-before-*): the daemon's
# instructions per listed item, its armhf listing times under qemu-arm, the first
# byte of a large flow listing; the peak memory one flow listing adds, in KiB, at
# 10,000 and 50,000 flows; and on x86 each listing's time against its floor.
ROUTER_IR_GOAL = 0.6
ROUTER_ARMHF_GOAL = 0.7
ROUTER_FIRST_BYTE_GOAL = 0.5
ROUTER_PEAK_GOAL_KIB = 256
X86_FLOOR_GOAL = 1.2


def log(msg):
    print("== " + msg, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Processes:
    """The processes this run started, each in its own session, stopped by their own pids."""

    def __init__(self):
        self.procs = []
        # On a machine with room for it the store and the FastCGI servers each
        # get a CPU of their own, away from the clients: figures that compare
        # two servers then vary less with where the scheduler puts them.
        self.cpus = {}
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) >= 4:
            # a daemon with --workers 2 gets the server's CPU and one more, as a router has two cores
            self.cpus = {"redis": {allowed[1]}, "server": {allowed[2]}, "workers": {allowed[2], allowed[3]}}

    def start(self, name, argv, logfile, env=None):
        out = open(logfile, "wb")
        kind = "redis" if name == "redis" else ("workers" if name.startswith("workers") else "server")
        cpus = self.cpus.get(kind) if name != "nginx" and not name.startswith("unpinned") else None
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True, env=env, preexec_fn=pin)
        out.close()
        p.bench_name = name
        p.bench_log = logfile
        self.procs.append(p)
        return p

    def stop(self, p, timeout=10.0):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            except ProcessLookupError:
                pass
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


def read_log(p):
    try:
        with open(p.bench_log, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def port_listening(port):
    """Whether a TCP socket listens on 127.0.0.1:port (from /proc/net/tcp, without connecting)."""
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1].endswith(want) and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def private_kib(pid):
    """Private_Clean + Private_Dirty of a process (what it alone costs in memory), in KiB."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def proc_status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ms(pid):
    """User + system CPU time a process has used so far, in ms (from /proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def listing_figures(text):
    """An earlier run's "FLOWS_MS:NODES_MS" as {path: ms}; {} for none."""
    if not text:
        return {}
    f, n = text.split(":")
    return {"/api/flows": float(f), "/api/nodes": float(n)}


def loop_fcgi(port, stop):
    """GET /api/flows over FastCGI, again and again, until `stop` (in a process of its own, so that
    reading the listing takes nothing from the light requests' client)."""
    while not stop.is_set():
        fcgi_bench.one(port, "/api/flows")


def http_get(port, path):
    url = "http://127.0.0.1:%d%s%s" % (port, PREFIX, path)
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def loop_http(port, stop):
    url = "http://127.0.0.1:%d%s/api/flows" % (port, PREFIX)
    while not stop.is_set():
        with urllib.request.urlopen(url, timeout=60) as r:
            r.read()


def wait_children(pid, n):
    """The pids of the `n` children of `pid` (a supervisor's workers), once they are there."""
    def children():
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []
    wait_for(lambda: len(children()) >= n)
    return children()


def sizes_first(a):
    return int(a.sizes.split(",")[0].split(":")[0])


def verdict(ok):
    return "PASS" if ok else "MISS"


class Bench:
    def __init__(self, a):
        self.a = a
        self.procs = Processes()
        self.tmp = tempfile.mkdtemp(prefix="vumoq-bench.")
        self.rows = []
        self.notes = []

    # ---- services -------------------------------------------------------

    def start_redis(self):
        self.redis_sock = os.path.join(self.tmp, "redis.sock")
        self.redis = self.procs.start("redis", [
            "redis-server", "--port", "0", "--unixsocket", self.redis_sock, "--unixsocketperm", "700",
            "--save", "", "--appendonly", "no", "--dir", self.tmp, "--daemonize", "no",
            "--loglevel", "warning"], os.path.join(self.tmp, "redis.log"))
        client = redis.Redis(unix_socket_path=self.redis_sock)

        def up():
            try:
                return client.ping()
            except Exception:
                return False
        if not wait_for(up):
            raise RuntimeError("redis-server did not start: " + read_log(self.redis))
        self.client = client
        self.probe = store_probe.StoreProbe(self.redis_sock)

    def start_daemon(self, port, extra=(), tag="vumoq", env=None, binary=None):
        argv = [binary or self.a.vumoq, "--port", str(port), "--redis-unixsocket", self.redis_sock] + list(extra)
        if self.a.sysview:
            root = os.path.join(self.tmp, "root")
            for d in ("etc/init.d", "var/run/tolvix", "usr/lib/vumoq", "bin"):
                os.makedirs(os.path.join(root, d), exist_ok=True)
            argv = [os.path.join(HERE, "..", "tests", "support", "sysview.sh"), root] + argv
        p = self.procs.start(tag, argv, os.path.join(self.tmp, "%s-%d.log" % (tag, time.monotonic_ns())), env=env)
        if not wait_for(lambda: p.poll() is not None or port_listening(port)) or p.poll() is not None:
            raise RuntimeError("%s did not start: %s" % (tag, read_log(p)))
        return p

    def start_minimal(self):
        self.min_port = free_port()
        p = self.procs.start("minimal", [self.a.minimal, str(self.min_port), str(LISTEN_BACKLOG)],
                             os.path.join(self.tmp, "minimal.log"))
        if not wait_for(lambda: p.poll() is not None or "listening" in read_log(p)) or p.poll() is not None:
            raise RuntimeError("minimal responder did not start: " + read_log(p))
        return p

    def start_nginx(self, processes=1, tag=""):
        """nginx in front of each FastCGI server; with `processes` above 1 a second nginx of that many
        worker processes, whose ports are returned (the first one's are self.http_ports)."""
        ng = os.path.join(self.tmp, "nginx%s" % tag if processes == 1 else "nginx%d%s" % (processes, tag))
        os.makedirs(os.path.join(ng, "logs"))
        os.makedirs(os.path.join(ng, "tmp"))
        with open(os.path.join(HERE, "..", "deploy", "nginx", "vumoq.locations")) as f:
            location = f.read()
        ports = {"vumoq": free_port(), "minimal": free_port(), "workers": free_port()}
        upstream = {"vumoq": self.daemon_port, "minimal": self.min_port, "workers": self.workers_port}
        servers = ""
        for name in ("vumoq", "minimal", "workers"):
            inc = os.path.join(ng, "%s.conf" % name)
            with open(inc, "w") as f:
                f.write(location.replace("127.0.0.1:9000", "127.0.0.1:%d" % upstream[name]))
            servers += "  server {\n    listen 127.0.0.1:%d;\n    include %s;\n  }\n" % (ports[name], inc)
        conf = os.path.join(ng, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes {processes};
daemon off;
pid {ng}/nginx.pid;
error_log {ng}/logs/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {ng}/tmp/body;
  fastcgi_temp_path {ng}/tmp/fastcgi;
  proxy_temp_path {ng}/tmp/proxy;
  uwsgi_temp_path {ng}/tmp/uwsgi;
  scgi_temp_path {ng}/tmp/scgi;
{servers}}}
""".format(ng=ng, servers=servers, processes=processes))
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        p = self.procs.start("nginx", ["nginx", "-p", ng, "-c", conf, "-g", "user %s;" % user],
                             os.path.join(ng, "logs", "stderr.log"))

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", ports["minimal"]), 0.2):
                    return True
            except OSError:
                return False
        if not wait_for(listening) or p.poll() is not None:
            raise RuntimeError("nginx did not start: " + read_log(p))
        if processes == 1 and not tag:
            self.http_ports = ports
            self.nginx = p
        return ports

    # ---- measurements ---------------------------------------------------

    def http_get(self, backend, path):
        url = "http://127.0.0.1:%d%s%s" % (self.http_ports[backend], PREFIX, path)
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def wrk(self, backend, path, conns, duration, ports=None, threads=1):
        url = "http://127.0.0.1:%d%s%s" % ((ports or self.http_ports)[backend], PREFIX, path)
        out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % duration, url],
                             capture_output=True, text=True, timeout=duration + 60).stdout
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        rps = float(m.group(1)) if m else float("nan")
        bad = 0
        m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        if m:
            bad += int(m.group(1))
        m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        if m:
            bad += sum(int(x) for x in m.groups())
        return rps, bad

    def throughput(self):
        d = self.a.duration
        for backend in ("vumoq", "minimal"):
            for path in ("/api/global", "/api/zones"):
                st, body = self.http_get(backend, path)
                if st != 200:
                    self.notes.append("%s %s through nginx answered %d" % (backend, path, st))
        log("warm-up through nginx")
        for backend in ("vumoq", "minimal"):
            self.wrk(backend, "/api/global", 1, 1)
        for path in ("/api/global", "/api/zones"):
            for conns in (1, 8):
                log("wrk %s -c%d (%d x %ds each, vumoq and minimal responder alternating)" % (
                    path, conns, self.a.rounds, d))
                vs, ms, vbad, mbad = [], [], 0, 0
                for _ in range(self.a.rounds):
                    rps, bad = self.wrk("vumoq", path, conns, d)
                    vs.append(rps)
                    vbad += bad
                    rps, bad = self.wrk("minimal", path, conns, d)
                    ms.append(rps)
                    mbad += bad
                v, m = statistics.median(vs), statistics.median(ms)
                ratio = v / m if m else float("nan")
                target = ""
                if path == "/api/global":
                    target = "%s  >= %.1fx the bare libfcgi responder" % (
                        verdict(ratio >= GLOBAL_RATIO_GOAL), GLOBAL_RATIO_GOAL)
                fig = "%s via nginx, %d client%s" % (path, conns, "s" if conns > 1 else "")
                if vbad or mbad:
                    fig += " (errors/non-2xx: vumoq %d, minimal %d)" % (vbad, mbad)
                self.rows.append((fig, "%.0f req/s" % v, "%.0f req/s libfcgi responder" % m,
                                  "%.2fx" % ratio, target))

    def replay(self, commands, mode, reps):
        path = os.path.join(self.tmp, "replay.txt")
        store_probe.write_replay_file(commands, path)
        out = subprocess.run([self.a.replay, self.redis_sock, path, mode, str(reps)],
                             capture_output=True, text=True, timeout=600)
        m = re.search(r"commands=(\d+) errors=(\d+) median_us=([\d.]+)", out.stdout)
        if not m:
            raise RuntimeError("store_replay failed: " + out.stderr)
        return float(m.group(3)) / 1e3, int(m.group(2))

    def listing(self, port, path, flows, nodes, reps, largest, ref_port=None):
        expect_key, expect_n = ("flows", flows) if path == "/api/flows" else ("nodes", nodes)
        model = 1 + 17 * flows if path == "/api/flows" else 1 + 11 * nodes + 2 * flows
        cap = self.probe.capture(lambda: fcgi_bench.one(port, path))
        _, first = cap.value
        r = fcgi_bench.measure(port, path, reps, warmup=1)
        items = None
        try:
            items = len(json.loads(r.body)[expect_key])
        except Exception:
            pass
        cmds = len(cap.commands)
        seq_ms, seq_err = self.replay(cap.commands, "seq", reps)
        pipe_ms, _ = self.replay(cap.commands, "pipe", reps)
        vq = r.median * 1e3
        ref_ms = None
        if ref_port:
            ref_ms = fcgi_bench.measure(ref_port, path, reps, warmup=1).median * 1e3
        what = "N=%d" % flows if path == "/api/flows" else "M=%d" % nodes
        other = "%d nodes" % nodes if path == "/api/flows" else "%d flows" % flows
        fig = "%s %s (%s), %d cmds, %.0f KiB" % (path, what, other, cmds, len(r.body) / 1024.0)
        flags = []
        if r.status != 200:
            flags.append("status %d" % r.status)
        if items != expect_n:
            flags.append("%s items, expected %d" % (items, expect_n))
        if cap.stats_total != cmds:
            flags.append("commandstats %d" % cap.stats_total)
        if cmds != model:
            flags.append("model %d" % model)
        if seq_err:
            flags.append("%d error replies" % seq_err)
        if flags:
            fig += " [" + "; ".join(flags) + "]"
        t_seq = t_pipe = ""
        if largest:
            if ref_ms is not None:
                speed = ref_ms / vq
                t_seq = "%s  one-at-a-time path %.1f ms = %.1fx vumoq >= 15x" % (
                    "PASS" if speed >= 15 else "MISS", ref_ms, speed)
            else:
                speed = seq_ms / vq
                t_seq = "%s  seq/vumoq %.1fx >= 15x" % ("PASS" if speed >= 15 else "MISS", speed)
            t_pipe = "%s  <= 3" % ("PASS" if vq / pipe_ms <= 3 else "MISS")
        self.rows.append((fig, "%.2f ms" % vq, "%.2f ms seq" % seq_ms, "%.2f" % (vq / seq_ms), t_seq))
        self.rows.append(("  same, vs the store pipelined", "", "%.2f ms pipe" % pipe_ms,
                          "%.2f" % (vq / pipe_ms), t_pipe))
        if ref_ms is not None and not largest:
            self.rows.append(("  same, one-at-a-time path", "%.2f ms" % ref_ms, "", "", ""))

    def cpu_per_request(self, pids, action, count):
        """CPU ms that each process of `pids` uses per run of action(), over `count` runs."""
        before = [cpu_ms(p) for p in pids]
        for _ in range(count):
            action()
        return [(cpu_ms(p) - b) / count for p, b in zip(pids, before)]

    def cpu_runs(self, action, seconds):
        """How many runs of action() take about `seconds` (at least --cpu-reps, at least 3):
        /proc counts CPU in clock ticks of 10 ms, so a figure needs a few hundred of them."""
        t0 = time.perf_counter()
        action()
        once = max(time.perf_counter() - t0, 1e-4)
        return max(self.a.cpu_reps, 3, int(seconds / once + 0.5))

    def cpu_alternating(self, first, second, seconds, blocks=3):
        """CPU ms per run of two (pid, action) pairs, measured in `blocks` alternating
        blocks of about `seconds` each, so that a change in the machine's load or clock
        weighs on both alike; each figure is over all of its blocks."""
        counts = [self.cpu_runs(action, seconds) for _, action in (first, second)]
        totals = [0.0, 0.0]
        for _ in range(blocks):
            for i, (pid, action) in enumerate((first, second)):
                totals[i] += self.cpu_per_request([pid], action, counts[i])[0] * counts[i]
        return [t / (c * blocks) for t, c in zip(totals, counts)], [c * blocks for c in counts]

    def reference_figures(self, flows, nodes):
        """The figures against the one-command reference path (the daemon on self.seq_port,
        a before build started with VUMOQ_SEQUENTIAL_STORE=1): its commands, sent by a bare client as one
        pipeline; the store's CPU while that path serves a listing and for its commands as
        one pipeline; this daemon's commands, time and CPU per listing, the CPU next to the
        before build's (measured now) or an earlier run's figure."""
        a = self.a
        baseline_cpu = listing_figures(a.cpu_baseline)
        before = fcgi_before = None
        if a.before_vumoq:
            before_port = free_port()
            before = self.start_daemon(before_port, tag="before", binary=a.before_vumoq)
        if a.fcgi_before_vumoq:
            fcgi_before_port = free_port()
            fcgi_before = self.start_daemon(fcgi_before_port, tag="before-fcgi", binary=a.fcgi_before_vumoq)
        goals = {"/api/flows": 3200, "/api/nodes": 1700}
        try:
            for path in ("/api/flows", "/api/nodes"):
                log("%s: against the one-command reference path" % path)
                what = "N=%d" % flows if path == "/api/flows" else "M=%d with %d flows" % (nodes, flows)
                cap = self.probe.capture(lambda: fcgi_bench.one(self.daemon_port, path))
                rcap = self.probe.capture(lambda: fcgi_bench.one(self.seq_port, path))
                cmds, rcmds = len(cap.commands), len(rcap.commands)
                # The two times in alternating blocks of five, so that the machine's changing
                # load weighs on both alike; the median of the blocks' medians counts.
                vq_times, ref_times, ref_err = [], [], 0
                fcgi_bench.one(self.daemon_port, path)
                for _ in range(max(3, a.reps)):
                    vq_times.append(fcgi_bench.measure(self.daemon_port, path, 5, warmup=0).median)
                    ms, err = self.replay(rcap.commands, "pipe", 5)
                    ref_times.append(ms)
                    ref_err = max(ref_err, err)
                vq = statistics.median(vq_times) * 1e3
                ref_pipe_ms = statistics.median(ref_times)
                ours = lambda: fcgi_bench.one(self.daemon_port, path)  # noqa: E731
                count = self.cpu_runs(ours, 3.0)
                d_cpu, s_cpu = self.cpu_per_request([self.daemon.pid, self.redis.pid], ours, count)
                # The store's CPU while the one-command path serves the same listing:
                # what each listing costs the store today.
                theirs = lambda: fcgi_bench.one(self.seq_port, path)  # noqa: E731
                seq_store_cpu, = self.cpu_per_request([self.redis.pid], theirs, self.cpu_runs(theirs, 3.0))
                # The same commands from a bare client as one pipeline, as many times in one
                # connection: what they cost the store without their round trips.
                path_file = os.path.join(self.tmp, "replay-ref.txt")
                store_probe.write_replay_file(rcap.commands, path_file)

                def replay_cpu(commands_file, runs):
                    t = cpu_ms(self.redis.pid)
                    subprocess.run([a.replay, self.redis_sock, commands_file, "pipe", str(runs)],
                                   capture_output=True, check=True, timeout=600)
                    return (cpu_ms(self.redis.pid) - t) / runs
                runs = max(count, int(3000.0 / max(ref_pipe_ms, 0.01)))
                ref_store_cpu = replay_cpu(path_file, runs)
                head = "%s %s" % (path, what)
                if ref_err:
                    head += " [%d error replies in the reference commands]" % ref_err
                self.rows.append((head + ": store commands", "%d" % cmds, "%d one-command path" % rcmds,
                                  "%.2f" % (cmds / rcmds if rcmds else float("nan")),
                                  "%s  <= %d" % (verdict(cmds <= goals[path]), goals[path])))
                r = vq / ref_pipe_ms if ref_pipe_ms else float("nan")
                self.rows.append(("  daemon time vs those commands as one pipeline", "%.2f ms" % vq,
                                  "%.2f ms ref pipe" % ref_pipe_ms, "%.2f" % r, "%s  <= 0.6" % verdict(r <= 0.6)))
                base, label = baseline_cpu.get(path), "before"
                if before:
                    theirs = lambda: fcgi_bench.one(before_port, path)  # noqa: E731
                    base, = self.cpu_per_request([before.pid], theirs, self.cpu_runs(theirs, 3.0))
                    label = a.before_label
                fig = "  daemon CPU per listing (/proc, %d listings)" % count
                if base:
                    r = d_cpu / base
                    self.rows.append((fig, "%.2f ms" % d_cpu, "%.2f ms %s" % (base, label),
                                      "%.2f" % r, "%s  <= 0.5" % verdict(r <= 0.5)))
                else:
                    self.rows.append((fig, "%.2f ms" % d_cpu, "", "",
                                      "the before figure (goal: half; --before-vumoq or --cpu-baseline)"))
                if path == "/api/flows":
                    self.fcgi_cpu_row(path, ours, fcgi_before, fcgi_before_port if fcgi_before else None)
                r = s_cpu / seq_store_cpu if seq_store_cpu else float("nan")
                self.rows.append(("  store CPU per listing (/proc of redis-server)", "%.2f ms" % s_cpu,
                                  "%.2f ms one-command path" % seq_store_cpu, "%.2f" % r,
                                  "%s  <= 0.4" % verdict(r <= 0.4)))
                r = s_cpu / ref_store_cpu if ref_store_cpu else float("nan")
                self.rows.append(("    same, vs its commands replayed as one pipeline", "",
                                  "%.2f ms ref cmds pipe" % ref_store_cpu, "%.2f" % r, ""))
                if path == "/api/nodes":
                    # The per-flow byte counts alone: two hash fields for every flow,
                    # which any form of the listing has to read.
                    counts = [c for c in rcap.commands if c[0].upper() == b"HGET" and c[-1] == b"bytes"]
                    if counts:
                        store_probe.write_replay_file(counts, path_file)
                        floor = replay_cpu(path_file, runs)
                        self.rows.append(("    of which its %d byte-count reads alone" % len(counts), "",
                                          "%.2f ms" % floor,
                                          "%.2f" % (floor / ref_store_cpu if ref_store_cpu else float("nan")), ""))
        finally:
            for p in (before, fcgi_before):
                if p:
                    self.procs.stop(p)

    def fcgi_cpu_row(self, path, ours, before, before_port):
        """The daemon's CPU per listing next to the build before its own FastCGI layer
        (the same listing, measured now in alternating blocks), or an earlier run's figure."""
        a = self.a
        fig = "  daemon CPU per listing vs before the own FastCGI layer"
        goal = "<= %.1fx the build before it" % FCGI_CPU_GOAL
        if before:
            theirs = lambda: fcgi_bench.one(before_port, path)  # noqa: E731
            # The two must serve the same listing for the figure to mean anything.
            mine, old = ours()[1], theirs()[1]
            (d_cpu, base), (n, _) = self.cpu_alternating((self.daemon.pid, ours), (before.pid, theirs), 1.0)
            fig += " (/proc, %d listings, alternating)" % n
            if (old.status, old.body) != (mine.status, mine.body):
                fig += " [its reply differs: status %d, %d bytes]" % (old.status, len(old.body))
            label = a.fcgi_before_label
        elif a.fcgi_cpu_baseline:
            d_cpu, = self.cpu_per_request([self.daemon.pid], ours, self.cpu_runs(ours, 3.0))
            base, label = float(a.fcgi_cpu_baseline), "earlier run"
        else:
            self.rows.append((fig, "", "", "", "the before figure (%s; --fcgi-before-vumoq or "
                                               "--fcgi-cpu-baseline)" % goal))
            return
        r = d_cpu / base if base else float("nan")
        self.rows.append((fig, "%.2f ms" % d_cpu, "%.2f ms %s" % (base, label), "%.2fx" % r,
                          "%s  %s" % (verdict(r <= FCGI_CPU_GOAL), goal)))

    def blocked(self):
        """/api/blocked on stores of 900 and 88,000 keys, next to the two KEYS commands of
        its family keys; the slow log gives the longest single store command, the time
        every other client of the store may have to wait."""
        a = self.a
        keys_ms = {}
        for total in (900, 88000):
            log("/api/blocked with %d keys in the store" % total)
            c = self.client
            c.flushall()
            pipe = c.pipeline(transaction=False)
            pipe.sadd("flowdb:blocked:nodes", *["02:00:00:00:00:%02x" % i for i in range(30)])
            family = 0
            for fam in ("flows", "rules"):
                for i in range(20):
                    pipe.sadd("flowdb:blocked:%s:k%03d" % (fam, i), "m%d" % i, "n%d" % i, "o%d" % i)
                    family += 1
            for i in range(total - family - 1):
                pipe.set("bench:filler:%d" % i, "x")
                if i % 5000 == 4999:
                    pipe.execute()
            pipe.execute()
            c.config_set("slowlog-max-len", 1000000)
            c.config_set("slowlog-log-slower-than", 0)
            own = (b"config", b"slowlog", b"echo", b"info", b"monitor", b"ping")
            # The longest command of one reply, over five replies: the median of the
            # five, so that one command the machine happened to preempt does not
            # stand for them all.
            longest_each = []
            try:
                for i in range(5):
                    c.slowlog_reset()
                    if i == 0:
                        cap = self.probe.capture(lambda: fcgi_bench.one(self.daemon_port, "/api/blocked"))
                    else:
                        fcgi_bench.one(self.daemon_port, "/api/blocked")
                    durations = []
                    for e in c.slowlog_get(1000000):
                        cmd = e.get("command", b"")
                        name = (cmd if isinstance(cmd, bytes) else str(cmd).encode()).split(b" ")[0].lower()
                        if name not in own:
                            durations.append(e["duration"])
                    longest_each.append(max(durations) / 1e3 if durations else 0.0)
            finally:
                c.config_set("slowlog-log-slower-than", 10000)
                c.slowlog_reset()
            longest = statistics.median(longest_each)
            r = fcgi_bench.measure(self.daemon_port, "/api/blocked", a.reps, warmup=1)
            vq = r.median * 1e3
            # The two KEYS commands the reply used to send, timed the same way: their
            # time in the store by the slow log, the median over five runs.
            keys_each = []
            c.config_set("slowlog-log-slower-than", 0)
            try:
                for _ in range(5):
                    c.slowlog_reset()
                    c.keys("flowdb:blocked:flows:*")
                    c.keys("flowdb:blocked:rules:*")
                    keys_each.append(sum(e["duration"] for e in c.slowlog_get(1000)
                                         if (e.get("command", b"") if isinstance(e.get("command", b""), bytes)
                                             else str(e.get("command")).encode()).split(b" ")[0].lower() == b"keys")
                                     / 1e3)
            finally:
                c.config_set("slowlog-log-slower-than", 10000)
                c.slowlog_reset()
            kms = statistics.median(keys_each)
            keys_ms[total] = kms
            flags = []
            try:
                doc = json.loads(r.body)
                if (len(doc["blocked-nodes"]), len(doc["blocked-flows"]), len(doc["block-rules"])) != (30, 20, 20):
                    flags.append("items %d/%d/%d, expected 30/20/20" % (
                        len(doc["blocked-nodes"]), len(doc["blocked-flows"]), len(doc["block-rules"])))
            except Exception:
                flags.append("status %d, no document" % r.status)
            fig = "/api/blocked, %d keys, %d cmds, longest store cmd %.3f ms" % (total, len(cap.commands), longest)
            if flags:
                fig += " [" + "; ".join(flags) + "]"
            ratio = longest / kms if kms else float("nan")
            target = ""
            if total == 88000:
                target = "%s  longest cmd <= 0.1x the KEYS pair" % verdict(ratio <= 0.1)
            self.rows.append((fig, "%.2f ms" % vq, "%.3f ms in the store: KEYS pair" % kms, "%.2f" % ratio, target))

    def memory(self, proc):
        """Idle VmRSS and RssAnon, then VmHWM after the flows and after the nodes listing."""
        pid = proc.pid
        fcgi_bench.one(self.daemon_port, "/api/global")
        time.sleep(0.2)
        idle = proc_status_kib(pid, "VmRSS")
        idle_anon = proc_status_kib(pid, "RssAnon")
        fcgi_bench.one(self.daemon_port, "/api/flows")
        hwm_flows = proc_status_kib(pid, "VmHWM")
        fcgi_bench.one(self.daemon_port, "/api/nodes")
        hwm_nodes = proc_status_kib(pid, "VmHWM")
        return idle, idle_anon, hwm_flows, hwm_nodes

    # ---- --workers 2 ----------------------------------------------------------

    def light_p99(self, ask, samples):
        """p99 of `samples` light requests, one every few milliseconds, in ms."""
        times = []
        for _ in range(samples):
            t0 = time.perf_counter()
            ask()
            times.append((time.perf_counter() - t0) * 1e3)
            time.sleep(0.003)
        times.sort()
        return times[min(len(times) - 1, int(len(times) * 0.99))]

    def behind_listing(self, ask, loop, samples, rounds=1):
        """(idle p99, p99 while another process loops the flow listing) of `ask`, in ms: the medians
        of `rounds` rounds of each, so that one hiccup of a shared machine does not make the figure."""
        idle, loaded = [], []
        for _ in range(rounds):
            idle.append(self.light_p99(ask, samples))
            stop = multiprocessing.Event()
            looping = multiprocessing.Process(target=loop, args=(stop,), daemon=True)
            looping.start()
            try:
                time.sleep(0.5)  # the listing is under way
                loaded.append(self.light_p99(ask, samples))
            finally:
                stop.set()
                looping.join(30)
        return statistics.median(idle), statistics.median(loaded)

    def workers_rows(self):
        samples = 300
        log("--workers 2: a store of %d flows, /api/global's p99 behind a looping flow listing" % WORKERS_FLOWS)
        gen_store.generate(self.client, WORKERS_FLOWS, WORKERS_FLOWS // 10)
        # Two FastCGI processes want a web server that keeps up with them: the router's nginx runs a
        # worker process per core (two), and so does a second nginx here; the targets are taken
        # through it, the run's one-process nginx gives a figure without one.
        nginx2 = self.start_nginx(processes=2)
        # The light request's own latency is what is measured: the daemon with --workers 2 runs where
        # the scheduler finds room (pinned to two CPUs of a shared machine, the worker that answers it
        # would wait for whatever else runs there while the other worker lists); the single process
        # stays on its CPU, where the listing holds it anyway.
        pinned_port = self.workers_port
        self.workers_port = free_port()
        free = self.start_daemon(self.workers_port, ["--workers", "2"], tag="unpinned-workers")
        nginx_free = self.start_nginx(tag="free")
        for via, ports in (("FastCGI", None), ("nginx", nginx_free)):
            figures = {}
            # the daemon with --workers 2 in rounds; the single process, which waits out each
            # listing, once
            for backend, port, rounds in (("workers", self.workers_port, max(self.a.rounds, 5)),
                                          ("vumoq", self.daemon_port, 1)):
                if ports is None:
                    ask = functools.partial(fcgi_bench.one, port, "/api/global")
                    loop = functools.partial(loop_fcgi, port)
                else:
                    ask = functools.partial(http_get, ports[backend], "/api/global")
                    loop = functools.partial(loop_http, ports[backend])
                figures[backend] = self.behind_listing(ask, loop, samples, rounds)
            idle, loaded = figures["workers"]
            ratio = loaded / idle if idle else float("nan")
            fig = "/api/global p99 behind a %d-flow listing loop, %s, --workers 2" % (WORKERS_FLOWS, via)
            one_idle, one_loaded = figures["vumoq"]
            self.rows.append((fig, "%.2f ms" % loaded, "%.2f ms idle; one process %.2f ms (%.2f idle)" % (
                                  idle, one_loaded, one_idle),
                              "%.2fx" % ratio, "%s  <= %.0fx its idle p99" % (verdict(ratio <= WORKERS_P99_GOAL),
                                                                              WORKERS_P99_GOAL)))
        self.procs.stop(free)
        self.workers_port = pinned_port
        log("--workers 2: /api/global through nginx at 8 clients")
        ws, ms = [], []
        for _ in range(self.a.rounds):
            ws.append(self.wrk("workers", "/api/global", 8, self.a.duration)[0])
            ms.append(self.wrk("minimal", "/api/global", 8, self.a.duration)[0])
        w, m = statistics.median(ws), statistics.median(ms)
        # (no target: one nginx process and a client of one thread are what limits it here)
        self.rows.append(("/api/global via nginx (1 process), 8 clients, --workers 2", "%.0f req/s" % w,
                          "%.0f req/s libfcgi responder" % m, "%.2fx" % (w / m if m else float("nan")), ""))
        log("--workers 2: /api/global through an nginx of two processes at 8 clients (wrk -t2)")
        ports = nginx2
        ws, ms = [], []
        for _ in range(self.a.rounds):
            ws.append(self.wrk("workers", "/api/global", 8, self.a.duration, ports, threads=2)[0])
            ms.append(self.wrk("minimal", "/api/global", 8, self.a.duration, ports, threads=2)[0])
        w, m = statistics.median(ws), statistics.median(ms)
        ratio = w / m if m else float("nan")
        self.rows.append(("/api/global via nginx (2 processes), 8 clients, --workers 2", "%.0f req/s" % w,
                          "%.0f req/s libfcgi responder" % m, "%.2fx" % ratio,
                          "%s  >= %.1fx the bare libfcgi responder" % (verdict(ratio >= WORKERS_RATIO_GOAL),
                                                                     WORKERS_RATIO_GOAL)))
        log("--workers 2: idle private memory, supervisor and workers against one process")
        gen_store.generate(self.client, sizes_first(self.a), 10)
        one_port, sup_port = free_port(), free_port()
        one = self.start_daemon(one_port)
        sup = self.start_daemon(sup_port, ["--workers", "2"], tag="workers-idle")
        try:
            pids = wait_children(sup.pid, 2)
            for _ in range(6):
                fcgi_bench.one(one_port, "/api/global")
                fcgi_bench.one(sup_port, "/api/global")
            time.sleep(0.3)
            single = private_kib(one.pid)
            parts = [private_kib(p) for p in [sup.pid] + pids]
            total = sum(parts)
            goal = 2 * single + WORKERS_MEM_EXTRA_KIB
            self.rows.append(("idle private memory, supervisor + 2 workers", "%d KiB" % total,
                              "%d KiB one process (%s)" % (single, " + ".join("%d" % k for k in parts)),
                              "%.2fx" % (total / single if single else float("nan")),
                              "%s  <= 2x one process + %d KiB" % (verdict(total <= goal), WORKERS_MEM_EXTRA_KIB)))
        finally:
            self.procs.stop(one)
            self.procs.stop(sup)

    # ---- the router's CPU: the before build of the listing's CPU work -------

    def start_plain(self, tag, argv):
        """A FastCGI server started from `argv` (which must end with its port after --port
        and the store's socket), waited for; None (and a note) when it did not start."""
        port = int(argv[argv.index("--port") + 1])
        p = self.procs.start(tag, argv, os.path.join(self.tmp, "%s-%d.log" % (tag, time.monotonic_ns())))
        if not wait_for(lambda: p.poll() is not None or port_listening(port), 60) or p.poll() is not None:
            self.notes.append("%s did not start: %s" % (tag, read_log(p)[-300:]))
            self.procs.stop(p)
            return None
        return p

    def callgrind_ir(self, binary, paths):
        """Instructions (callgrind's Ir) of one whole daemon process that serves `paths`
        in turn, one fresh connection each, and is then stopped with SIGTERM."""
        port = free_port()
        out = os.path.join(self.tmp, "callgrind-%d.out" % time.monotonic_ns())
        p = self.start_plain("callgrind", ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                           binary, "--port", str(port), "--redis-unixsocket", self.redis_sock])
        if not p:
            return None
        try:
            for path in paths:
                fcgi_bench.one(port, path)
        finally:
            self.procs.stop(p, timeout=60)
        try:
            with open(out) as f:
                m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
        except OSError:
            m = None
        return int(m.group(1)) if m else None

    def listing_ir(self, binary):
        """Callgrind's instructions of one listing of each kind, per listed item: a process
        that serves /api/global and then the listing twice, less one that serves it once,
        is one warm listing; one warm /api/global, measured the same way, is taken off,
        so that what is left is the listing's own work."""
        one = self.callgrind_ir(binary, ["/api/global"])
        two = self.callgrind_ir(binary, ["/api/global", "/api/global"])
        if one is None or two is None:
            return {}
        per_request = two - one
        out = {}
        for path in ("/api/flows", "/api/nodes"):
            a = self.callgrind_ir(binary, ["/api/global", path])
            b = self.callgrind_ir(binary, ["/api/global", path, path])
            if a is not None and b is not None:
                out[path] = (b - a) - per_request
        return out

    def peak_added_kib(self, binary, tag):
        """Peak memory that one flow listing adds to a fresh daemon: its high-water mark is
        reset to the current resident set (clear_refs 5) after one /api/global, and after
        the listing VmHWM less that resident set is the growth; the pages of mapped files
        (code first run by the listing) that came in meanwhile are taken off, so that the
        figure is the anonymous memory, heap and stack, of the listing."""
        port = free_port()
        p = self.start_plain(tag, [binary, "--port", str(port), "--redis-unixsocket", self.redis_sock])
        if not p:
            return None
        try:
            fcgi_bench.one(port, "/api/global")
            time.sleep(0.1)
            with open("/proc/%d/clear_refs" % p.pid, "w") as f:
                f.write("5")
            rss0, file0 = proc_status_kib(p.pid, "VmRSS"), proc_status_kib(p.pid, "RssFile")
            _, r = fcgi_bench.one(port, "/api/flows")
            hwm, file1 = proc_status_kib(p.pid, "VmHWM"), proc_status_kib(p.pid, "RssFile")
            if r.status != 200:
                self.notes.append("%s answered the flow listing with %d" % (tag, r.status))
            return hwm - rss0 - (file1 - file0)
        finally:
            self.procs.stop(p)

    def router_cpu(self):
        """The rows of the router's CPU work, side by side with the before build
        (--cpu-before-vumoq, --cpu-before-router-bin) measured in the same run."""
        a = self.a
        label = a.cpu_before_label
        flows, nodes = 1000, 200
        fail = lambda ok: "PASS" if ok else "FAIL"  # noqa: E731
        log("router CPU rows: store with %d flows over %d nodes" % (flows, nodes))
        gen_store.generate(self.client, flows, nodes)
        before = a.cpu_before_vumoq
        items = {"/api/flows": flows, "/api/nodes": nodes}
        what = {"/api/flows": "N=%d" % flows, "/api/nodes": "M=%d" % nodes}

        # 1. Instructions per listed item (callgrind: deterministic).
        if shutil.which("valgrind"):
            log("callgrind: the daemon's instructions per listing, this build and the before build")
            mine = self.listing_ir(a.vumoq)
            theirs = self.listing_ir(before) if before else {}
            for path in ("/api/flows", "/api/nodes"):
                fig = "%s %s: daemon instructions per listed item (callgrind)" % (path, what[path])
                m, b = mine.get(path), theirs.get(path)
                if m is None:
                    self.rows.append((fig, "", "", "", "no figure (callgrind run failed)"))
                    continue
                m /= items[path]
                if b is None:
                    self.rows.append((fig, "%.0f Ir" % m, "", "", "the before build (--cpu-before-vumoq)"))
                    continue
                b /= items[path]
                r = m / b
                self.rows.append((fig, "%.0f Ir" % m, "%.0f Ir %s" % (b, label), "%.2fx" % r,
                                  "%s  <= %.1fx" % (fail(r <= ROUTER_IR_GOAL), ROUTER_IR_GOAL)))
        else:
            self.notes.append("no valgrind: no instruction rows")

        # 5. Nothing on x86 gets slower: each listing against its floor, this
        # listing's own commands sent by a bare client as one pipeline, in
        # alternating blocks of five.
        for path in ("/api/flows", "/api/nodes"):
            log("%s %s: the daemon against its floor (own commands as one pipeline)" % (path, what[path]))
            cap = self.probe.capture(lambda: fcgi_bench.one(self.daemon_port, path))
            vq_times, floor_times = [], []
            for _ in range(max(3, a.reps)):
                vq_times.append(fcgi_bench.measure(self.daemon_port, path, 5, warmup=0).median)
                floor_times.append(self.replay(cap.commands, "pipe", 5)[0])
            vq = statistics.median(vq_times) * 1e3
            fl = statistics.median(floor_times)
            r = vq / fl if fl else float("nan")
            self.rows.append(("%s %s on x86 vs its floor (own cmds piped, alternating)" % (path, what[path]),
                              "%.2f ms" % vq, "%.2f ms floor" % fl, "%.2fx" % r,
                              "%s  <= %.1fx" % (fail(r <= X86_FLOOR_GOAL), X86_FLOOR_GOAL)))

        # 2. The armhf builds under qemu-user, alternating request by request.
        qemu = shutil.which("qemu-arm")
        if qemu and a.router_bin:
            log("armhf listings under qemu-arm, this build and the before build alternating")
            port = free_port()
            p = self.start_plain("armhf-cpu", [qemu, a.router_bin, "--port", str(port),
                                               "--redis-unixsocket", self.redis_sock])
            bp = bport = None
            if a.cpu_before_router_bin:
                bport = free_port()
                bp = self.start_plain("armhf-cpu-before", [qemu, a.cpu_before_router_bin, "--port", str(bport),
                                                           "--redis-unixsocket", self.redis_sock])
            try:
                for path in ("/api/flows", "/api/nodes"):
                    if not p:
                        break
                    fcgi_bench.one(port, path)
                    if bp:
                        fcgi_bench.one(bport, path)
                    ts, bs = [], []
                    for _ in range(max(9, a.reps)):
                        ts.append(fcgi_bench.one(port, path)[0])
                        if bp:
                            bs.append(fcgi_bench.one(bport, path)[0])
                    ms = statistics.median(ts) * 1e3
                    fig = "%s %s armhf under qemu-arm (median, alternating)" % (path, what[path])
                    if bs:
                        b = statistics.median(bs) * 1e3
                        r = ms / b
                        self.rows.append((fig, "%.1f ms" % ms, "%.1f ms %s" % (b, label), "%.2fx" % r,
                                          "%s  <= %.1fx" % (fail(r <= ROUTER_ARMHF_GOAL), ROUTER_ARMHF_GOAL)))
                    else:
                        self.rows.append((fig, "%.1f ms" % ms, "", "", "the before build (--cpu-before-router-bin)"))
            finally:
                for x in (p, bp):
                    if x:
                        self.procs.stop(x)
        else:
            self.notes.append("no qemu-arm or no --router-bin: no armhf rows")

        # 3. and 4. Peak memory added by one flow listing, first byte.
        for big in (10000, 50000):
            log("store with %d flows over %d nodes: peak memory of a listing%s" % (
                big, big // 5, ", first byte" if big == 10000 else ""))
            gen_store.generate(self.client, big, big // 5)
            kib = self.peak_added_kib(a.vumoq, "peak")
            bkib = self.peak_added_kib(before, "peak-before") if before else None
            fig = "/api/flows N=%d: peak memory added (VmHWM, file pages off)" % big
            goal = "%s  <= %d KiB" % (fail(kib is not None and kib <= ROUTER_PEAK_GOAL_KIB), ROUTER_PEAK_GOAL_KIB)
            self.rows.append((fig, "%d KiB" % kib if kib is not None else "",
                              "%d KiB %s" % (bkib, label) if bkib is not None else "",
                              "%.2fx" % (kib / bkib) if kib is not None and bkib else "", goal))
            if big != 10000:
                continue
            dport = free_port()
            d = self.start_plain("first-byte", [a.vumoq, "--port", str(dport), "--redis-unixsocket", self.redis_sock])
            bd = bdport = None
            if before:
                bdport = free_port()
                bd = self.start_plain("first-byte-before", [before, "--port", str(bdport),
                                                            "--redis-unixsocket", self.redis_sock])
            try:
                if d:
                    fcgi_bench.first_byte(dport, "/api/flows")
                    if bd:
                        fcgi_bench.first_byte(bdport, "/api/flows")
                    # A few milliseconds each, so more of them than of the others:
                    # the machine's other load weighs less on the medians.
                    fs, bs = [], []
                    for _ in range(max(21, a.reps)):
                        fs.append(fcgi_bench.first_byte(dport, "/api/flows")[0])
                        if bd:
                            bs.append(fcgi_bench.first_byte(bdport, "/api/flows")[0])
                    ms = statistics.median(fs) * 1e3
                    fig = "/api/flows N=%d: first byte of the reply (median, alternating)" % big
                    if bs:
                        b = statistics.median(bs) * 1e3
                        r = ms / b
                        self.rows.append((fig, "%.2f ms" % ms, "%.2f ms %s" % (b, label), "%.2fx" % r,
                                          "%s  <= %.1fx" % (fail(r <= ROUTER_FIRST_BYTE_GOAL),
                                                            ROUTER_FIRST_BYTE_GOAL)))
                    else:
                        self.rows.append((fig, "%.2f ms" % ms, "", "", "the before build (--cpu-before-vumoq)"))
                    # The first byte cannot come before the store has sorted the
                    # whole list (a LIMIT does not spare that: with no BY pattern
                    # the store sorts every element): its own time for the SORT,
                    # against the before build's first byte.
                    self.client.config_resetstat()
                    for _ in range(5):
                        self.client.execute_command("SORT", "flowdb:flows", "ALPHA")
                    sort_ms = self.client.info("commandstats")["cmdstat_sort"]["usec_per_call"] / 1e3
                    self.rows.append(("/api/flows N=%d: the store's own SORT of the list (commandstats)" % big,
                                      "%.2f ms" % sort_ms, "", "%.2fx" % (sort_ms / b) if bs else "",
                                      "the first byte's floor"))
            finally:
                for x in (d, bd):
                    if x:
                        self.procs.stop(x)

    # ---- the router's figures ---------------------------------------------

    def router(self):
        """Footprint of the router build (stripped daemon, its libraries other than the
        C library) and its idle private memory under qemu-arm, next to the native one."""
        a = self.a
        r = footprint.measure(a.router_bin, a.router_strip, footprint.ARMHF_LIBDIRS)
        libs = sum(s for _, _, s in r["libs"])
        self.rows.append(("armhf daemon, stripped", "%.1f KiB" % (r["binary"] / 1024.0), "", "", ""))
        self.rows.append(("armhf run-time libraries but the C library", "%.1f KiB" % (libs / 1024.0),
                          " ".join(n for n, _, _ in r["libs"]), "", ""))
        self.rows.append(("armhf daemon + those libraries", "%.1f KiB" % (r["total"] / 1024.0), "", "",
                          "%s  <= 256 KiB" % ("PASS" if r["total"] <= 256 * 1024 else "MISS")))
        # A fresh native daemon: the one measured so far has served the large listings.
        nport = free_port()
        fresh = self.start_daemon(nport, tag="idle")
        fcgi_bench.one(nport, "/api/global")
        time.sleep(0.2)
        native = private_kib(fresh.pid)
        self.procs.stop(fresh)
        qemu = shutil.which("qemu-arm")
        if qemu:
            port = free_port()
            p = self.procs.start("armhf", [qemu, a.router_bin, "--port", str(port), "--redis-unixsocket",
                                           self.redis_sock], os.path.join(self.tmp, "armhf.log"))
            if wait_for(lambda: p.poll() is not None or port_listening(port), 30) and p.poll() is None:
                fcgi_bench.one(port, "/api/global")
                time.sleep(0.2)
                self.rows.append(("idle private memory (Private_Clean+Dirty)", "%d KiB armhf" % private_kib(p.pid),
                                  "%d KiB native" % native, "", "armhf under qemu-arm, qemu's own included"))
                # The largest listings on the armhf build, next to the before build's
                # (measured now, under the same qemu) or an earlier run's figures.
                base = listing_figures(a.armhf_baseline)
                before_port = None
                if a.before_router_bin:
                    before_port = free_port()
                    bp = self.procs.start("armhf-before", [qemu, a.before_router_bin, "--port", str(before_port),
                                                           "--redis-unixsocket", self.redis_sock],
                                          os.path.join(self.tmp, "armhf-before.log"))
                    if not wait_for(lambda: bp.poll() is not None or port_listening(before_port), 30) \
                            or bp.poll() is not None:
                        self.notes.append("the before armhf daemon did not start: " + read_log(bp)[-300:])
                        before_port = None
                for path in ("/api/flows", "/api/nodes"):
                    t = fcgi_bench.measure(port, path, a.reps, warmup=1)
                    ms = t.median * 1e3
                    b = base.get(path)
                    label = "%.1f ms before" % b if b else ""
                    if before_port:
                        b = fcgi_bench.measure(before_port, path, a.reps, warmup=1).median * 1e3
                        label = "%.1f ms %s" % (b, a.before_label)
                    fig = "armhf %s under qemu-arm, largest store" % path
                    if t.status != 200:
                        fig += " [status %d]" % t.status
                    self.rows.append((fig, "%.1f ms" % ms, label, "%.2f" % (ms / b) if b else "",
                                      "" if b else "the before figure (--before-router-bin or --armhf-baseline)"))
                if a.before_router_bin:
                    self.procs.stop(bp)
            else:
                self.notes.append("the armhf daemon did not start under qemu-arm: " + read_log(p)[-300:])
            self.procs.stop(p)
        else:
            self.rows.append(("idle private memory (Private_Clean+Dirty)", "", "%d KiB native" % native, "", ""))

    def cgi_bridge(self, reps):
        """What the uhttpd CGI bridge costs per request: one fork and exec of the shell
        and of vumoq-cgi, run as a CGI server runs it, against one FastCGI request."""
        relay = self.a.cgi_relay or os.path.join(os.path.dirname(os.path.abspath(self.a.vumoq)), "vumoq-cgi")
        if not os.access(relay, os.X_OK):
            self.notes.append("no relay at %s (--cgi-relay): no CGI bridge figures" % relay)
            return
        addr_file = os.path.join(self.tmp, "fcgi-address")
        with open(addr_file, "w") as f:
            f.write("127.0.0.1:%d\n" % self.daemon_port)
        # The bridge as shipped, with the relay of this build tree and its address
        # and allow-list files in the temporary directory (none of the machine's own).
        with open(os.path.join(HERE, "..", "deploy", "uhttpd", "vumoq.cgi")) as f:
            text = f.read()
        for name, value in (("ADDRESS_FILE", addr_file), ("ALLOW_FILE", os.path.join(self.tmp, "allow-hosts")),
                            ("RELAY", os.path.abspath(relay))):
            text, n = re.subn(r"^%s=.*$" % name, "%s=%s" % (name, value), text, flags=re.M)
            if n != 1:
                self.notes.append("the CGI bridge has no %s= line: no CGI bridge figures" % name)
                return
        bridge = os.path.join(self.tmp, "vumoq.cgi")
        with open(bridge, "w") as f:
            f.write(text)
        os.chmod(bridge, 0o755)
        env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
               "REQUEST_URI": PREFIX + "/api/global", "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1",
               "REMOTE_PORT": "1", "CONTENT_LENGTH": "0", "HTTP_HOST": "127.0.0.1"}
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            p = subprocess.run([bridge], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            times.append(time.perf_counter() - t0)
            if p.returncode != 0 or b"application/json" not in p.stdout:
                self.notes.append("CGI bridge run failed: %r" % p.stdout[:200])
                return
        direct = fcgi_bench.measure(self.daemon_port, "/api/global", reps, 2).median * 1e3
        bridged = statistics.median(times) * 1e3
        self.rows.append(("/api/global through the CGI bridge (sh + vumoq-cgi)", "%.2f ms" % bridged,
                          "%.3f ms FastCGI" % direct, "+%.2f ms" % (bridged - direct), ""))
        # Its memory while it waits for the reply: pointed at a listener that
        # accepts and holds the connection, the process (vumoq-cgi by then)
        # stays put long enough to be read.
        with socket.socket() as lsn:
            lsn.bind(("127.0.0.1", 0))
            lsn.listen(1)
            lsn.settimeout(10)
            with open(addr_file, "w") as f:
                f.write("127.0.0.1:%d\n" % lsn.getsockname()[1])
            p = subprocess.Popen([bridge], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                conn, _ = lsn.accept()
                with conn:
                    def relay_running():
                        with open("/proc/%d/comm" % p.pid) as f:
                            return f.read().strip() == "vumoq-cgi"
                    wait_for(relay_running, 5)
                    rss = proc_status_kib(p.pid, "VmRSS")
                    private = private_kib(p.pid)
            finally:
                p.kill()
                p.wait()
        self.rows.append(("  memory of the bridge process per request", "%d KiB private" % private,
                          "%d KiB RSS" % rss, "", ""))

    # ---- the page's refresh ----------------------------------------------

    def page_refresh(self, flows=5000, nodes=50):
        """What the page's rate column costs per refresh: /api/rates, against the
        whole flow listing it replaces: the reply's bytes and the daemon's CPU,
        measured in alternating blocks (goal: at most 0.1x the CPU, 0.02x the bytes)."""
        log("page refresh: %d flows over %d nodes" % (flows, nodes))
        gen_store.generate(self.client, flows, nodes)
        port, pid = self.daemon_port, self.daemon.pid
        size = {}
        for path in ("/api/rates", "/api/flows"):
            _, r = fcgi_bench.one(port, path)
            if r.status != 200:
                self.notes.append("%s answered %d" % (path, r.status))
                return
            size[path] = len(r.body)
        rates = lambda: fcgi_bench.one(port, "/api/rates")  # noqa: E731
        listing = lambda: fcgi_bench.one(port, "/api/flows")  # noqa: E731
        (cpu_r, cpu_f), _ = self.cpu_alternating((pid, rates), (pid, listing), 2.0)
        b = size["/api/rates"] / size["/api/flows"]
        c = cpu_r / cpu_f if cpu_f else float("nan")
        self.rows.append(("page refresh: /api/rates bytes, N=%d over M=%d" % (flows, nodes),
                          "%d B" % size["/api/rates"], "%d B /api/flows" % size["/api/flows"], "%.4f" % b,
                          "%s  <= 0.02" % verdict(b <= 0.02)))
        self.rows.append(("  daemon CPU per refresh (/proc, alternating blocks)", "%.3f ms" % cpu_r,
                          "%.3f ms /api/flows" % cpu_f, "%.3f" % c, "%s  <= 0.1" % verdict(c <= 0.1)))

    # ---- the run --------------------------------------------------------

    def run_only(self, rows):
        """One group of rows alone (--only): the store and one daemon, then `rows`."""
        log("redis-server on %s" % self.tmp)
        self.start_redis()
        self.daemon_port = free_port()
        self.daemon = self.start_daemon(self.daemon_port)
        rows()
        self.print_table()

    def workers_setup_and_rows(self):
        """The --workers 2 rows with what they need beside the one daemon: a
        daemon of two workers, the bare responder and nginx."""
        self.workers_port = free_port()
        self.workers = self.start_daemon(self.workers_port, ["--workers", "2"], tag="workers")
        self.start_minimal()
        self.start_nginx()
        self.workers_rows()

    def run(self):
        a = self.a
        only = {"router-cpu": self.router_cpu, "page-refresh": self.page_refresh,
                "workers": self.workers_setup_and_rows}
        if a.only:
            return self.run_only(only[a.only])
        sizes = [tuple(int(x) for x in s.split(":")) for s in a.sizes.split(",")]
        log("redis-server on %s" % self.tmp)
        self.start_redis()
        gen_store.generate(self.client, sizes[0][0], sizes[0][1])
        self.daemon_port = free_port()
        self.daemon = self.start_daemon(self.daemon_port)
        self.workers_port = free_port()
        self.workers = self.start_daemon(self.workers_port, ["--workers", "2"], tag="workers")
        self.start_minimal()
        self.start_nginx()
        ref = None
        if a.reference_args:
            self.ref_port = free_port()
            ref = self.start_daemon(self.ref_port, a.reference_args.split(), tag="reference")

        self.throughput()

        floor = fcgi_bench.measure(self.min_port, "/api/global", 21, 2).median * 1e3
        vq_global = fcgi_bench.measure(self.daemon_port, "/api/global", 21, 2).median * 1e3
        self.rows.append(("/api/global over FastCGI, this client", "%.3f ms" % vq_global,
                          "%.3f ms libfcgi responder" % floor, "%.2f" % (vq_global / floor), ""))

        mem = None
        for i, (flows, nodes) in enumerate(sizes):
            largest = i == len(sizes) - 1
            log("store with %d flows over %d nodes" % (flows, nodes))
            gen_store.generate(self.client, flows, nodes)
            if largest:
                # A fresh daemon, so that its high-water mark is that of the largest listing.
                self.procs.stop(self.daemon)
                self.daemon = self.start_daemon(self.daemon_port)
                mem = self.memory(self.daemon)
                # The one-command reference path, for the "15 times faster" figures and
                # the rows against its commands. The daemon no longer has it (its model
                # lives in the test tree): a before build, which still has the switch,
                # serves it with the same commands and replies.
                self.seq_port = free_port()
                seq = self.start_daemon(self.seq_port, tag="sequential",
                                        env=dict(os.environ, VUMOQ_SEQUENTIAL_STORE="1"),
                                        binary=a.cpu_before_vumoq or a.fcgi_before_vumoq or a.before_vumoq)
            for path in ("/api/nodes", "/api/flows"):
                log("%s: capture, %d timed requests, store replays" % (path, a.reps))
                ref_port = self.ref_port if ref else (self.seq_port if largest else None)
                self.listing(self.daemon_port, path, flows, nodes, a.reps, largest, ref_port)
            if largest:
                self.reference_figures(flows, nodes)
                self.procs.stop(seq)

        if mem:
            idle, idle_anon, hwm_f, hwm_n = mem
            grow = (hwm_f - idle) * 1024
            self.rows.append(("peak RSS serving /api/flows N=%d (VmHWM - idle VmRSS)" % sizes[-1][0],
                              "%.2f MiB" % (hwm_f / 1024.0), "%.2f MiB idle (%.2f anon)" % (idle / 1024.0, idle_anon / 1024.0),
                              "+%.2f MiB" % (grow / MiB),
                              "%s  <= +4 MiB" % ("PASS" if grow <= 4 * MiB else "MISS")))
            self.rows.append(("peak RSS after /api/nodes M=%d too" % sizes[-1][1],
                              "%.2f MiB" % (hwm_n / 1024.0), "", "+%.2f MiB" % ((hwm_n - idle) / 1024.0), ""))
        self.cgi_bridge(max(a.reps, 21))
        if a.router_bin:
            self.router()
        if a.json_bench:
            out = subprocess.run([a.json_bench, str(sizes[-1][0]), str(max(a.reps, 21))],
                                 capture_output=True, text=True, timeout=600).stdout
            m = re.search(r"flows=(\d+) bytes=(\d+) jansson_us=([\d.]+) stream_us=([\d.]+) same=(\d)", out)
            if m:
                j, st = float(m.group(3)) / 1e3, float(m.group(4)) / 1e3
                fig = "JSON of %s flows (%.0f KiB): streaming writer vs jansson build+dump" % (
                    m.group(1), int(m.group(2)) / 1024.0)
                if m.group(5) != "1":
                    fig += " [bytes differ]"
                self.rows.append((fig, "%.2f ms" % st, "%.2f ms jansson" % j, "%.2f" % (st / j), ""))
            else:
                self.notes.append("json_stream_bench gave no figures: " + out[-200:])
        self.blocked()
        self.page_refresh()
        self.router_cpu()
        self.workers_rows()
        stripped = os.path.join(self.tmp, "vumoq.stripped")
        subprocess.run(["strip", "-o", stripped, a.vumoq], check=True)
        self.rows.append(("stripped binary size", "%.1f KiB" % (os.path.getsize(stripped) / 1024.0),
                          "%.1f KiB unstripped" % (os.path.getsize(a.vumoq) / 1024.0), "", ""))
        for p in (self.daemon,) + ((ref,) if ref else ()):
            if p.poll() is not None:
                self.notes.append("%s ended early: %s" % (p.bench_name, read_log(p)[-500:]))
        self.print_table()

    def print_table(self):
        head = ("figure", "vumoq", "baseline", "vumoq/base", "target")
        rows = [head] + self.rows
        w = [max(len(r[i]) for r in rows) for i in range(5)]
        line = "+".join("-" * (x + 2) for x in w)
        print()
        print("Vumoq benchmark, %s, %d cores, %s" % (
            time.strftime("%Y-%m-%d %H:%M"), os.cpu_count() or 0, os.uname().release))
        print(line)
        for j, r in enumerate(rows):
            print("|".join(" %s " % (r[i].ljust(w[i]) if i in (0, 2, 4) else r[i].rjust(w[i])) for i in range(5)))
            if j == 0:
                print(line)
        print(line)
        for n in self.notes:
            print("note: " + n)
        sys.stdout.flush()

    def close(self):
        try:
            self.probe.close()
        except Exception:
            pass
        self.procs.stop_all()
        if self.a.keep_tmp:
            print("temporary files kept in " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description="Runs every benchmark and prints one table.")
    ap.add_argument("--vumoq", required=True, help="daemon binary (a release build)")
    ap.add_argument("--minimal", required=True, help="minimal FastCGI responder binary")
    ap.add_argument("--replay", required=True, help="store_replay binary")
    ap.add_argument("--duration", type=int, default=2, help="seconds of each wrk run (default 2)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="wrk runs per figure and backend, alternating; the median counts (default 3)")
    ap.add_argument("--reps", type=int, default=9, help="timed requests and replays per listing (default 9)")
    ap.add_argument("--sizes", default="10:10,100:50,1000:200",
                    help="FLOWS:NODES store sizes, the last one is the largest (default 10:10,100:50,1000:200)")
    ap.add_argument("--reference-args", default=os.environ.get("VUMOQ_BENCH_REFERENCE_ARGS", ""),
                    help="daemon options that select the one-command-at-a-time store path; when given, a "
                         "second daemon with them is measured too")
    ap.add_argument("--sysview", action="store_true", help="run the daemon in the private mount namespace of the tests")
    ap.add_argument("--keep-tmp", action="store_true", help="keep the temporary directory (logs, configs)")
    ap.add_argument("--router-bin", help="the router build's daemon (armhf): footprint and idle memory figures")
    ap.add_argument("--cgi-relay", help="the CGI relay the uhttpd bridge execs (default: vumoq-cgi beside --vumoq)")
    ap.add_argument("--json-bench", help="json_stream_bench binary: the listing writer against jansson")
    ap.add_argument("--cpu-reps", type=int, default=20,
                    help="listings served at least for each CPU-per-listing figure; more are served until "
                         "they take about 3 s (default 20)")
    ap.add_argument("--before-vumoq", help="the daemon as it was before the listing work (a release build of "
                                           "--before-label): its CPU per listing is the baseline")
    ap.add_argument("--before-router-bin", help="the same revision's router build (armhf): its listing times "
                                                "under qemu-arm are the baseline")
    ap.add_argument("--before-label", default="before", help="what the before builds are called in the table")
    ap.add_argument("--cpu-baseline", default=os.environ.get("VUMOQ_BENCH_CPU_BASELINE", ""),
                    help="FLOWS_MS:NODES_MS, the daemon CPU per listing of an earlier run, for the "
                         "'at most half' targets")
    ap.add_argument("--fcgi-before-vumoq", help="the daemon as it was just before its own FastCGI layer (a release "
                                                "build of --fcgi-before-label): the flow listing's CPU baseline")
    ap.add_argument("--fcgi-before-label", default="before the own FastCGI layer",
                    help="what that build is called in the table")
    ap.add_argument("--fcgi-cpu-baseline", default=os.environ.get("VUMOQ_BENCH_FCGI_CPU_BASELINE", ""),
                    help="FLOWS_MS, that build's daemon CPU per flow listing in an earlier run")
    ap.add_argument("--armhf-baseline", default=os.environ.get("VUMOQ_BENCH_ARMHF_BASELINE", ""),
                    help="FLOWS_MS:NODES_MS, an earlier run's armhf listing times, for the ratio")
    ap.add_argument("--only", choices=("router-cpu", "page-refresh", "workers"),
                    help="router-cpu: only the rows of the router's CPU work (instructions per item, armhf "
                         "times, peak memory and first byte of a flow listing, x86 against the floor); page-refresh: "
                         "only the rows of the page's refresh, /api/rates against /api/flows; "
                         "workers: only the rows of --workers 2 (a light request behind a listing, throughput "
                         "through nginx, idle memory)")
    ap.add_argument("--cpu-before-vumoq", help="the daemon as it was before the router CPU work (a release "
                                               "build of --cpu-before-label): the baseline of those rows")
    ap.add_argument("--cpu-before-router-bin", help="the same revision's router build (armhf)")
    ap.add_argument("--cpu-before-label", default="before", help="what that build is called in the table")
    ap.add_argument("--router-strip", default="arm-linux-gnueabihf-strip", help="strip tool for --router-bin")
    a = ap.parse_args()

    def on_term(signum, frame):
        raise KeyboardInterrupt
    # Also SIGINT: a shell starting this as a background job leaves it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_term)
    b = Bench(a)
    try:
        b.run()
        return 0
    except KeyboardInterrupt:
        print("\ninterrupted; stopping", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        b.close()


if __name__ == "__main__":
    sys.exit(main())
