#!/usr/bin/env python3
"""Footprint benchmarks of tarn-ledger: whole processes, one table.

Every figure that has a reference is measured against it in the same run and printed as a
ratio, because absolute times on a shared machine drift. Everything runs on loopback with a
throw-away state directory and the development ledger; nothing here is a test.

    bench.py --build build-release [--router-bin build-router/tarn-ledger] [--router-figures DIR]

--router-figures adds the router's rows, measured in the virtual router (router_figures.py).
"""
import argparse
import errno
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import router_figures

MiB = 1024 * 1024
KiB = 1024

UNLOCK_PAIRS = 41           # alternated address / bare-scrypt runs, after one warm-up pair
ONCE_RUNS = 5
DAEMON_CYCLES = 10
WRK_ROUNDS = 2              # beacon, nginx, beacon, nginx, ...
IDLE_CONNECTIONS = 500
IDLE_SOURCES = 125          # client addresses 127.0.1.1.., as many devices on a LAN
IDLE_HOLD_S = 4.5           # past the beacon's 3 s idle limit
BEACON_PORT = 8765          # the configuration accepts no other port
BEACON_SLOTS = 32           # connections the beacon serves at once
ATTACK_S = 20               # how long the slow and idle clients are at it
PROBE_EVERY_S = 0.5         # a fresh GET this long after the previous one ended
PROBE_LIMIT_S = 4.0         # the budget for an answer while slow clients hold every connection
PROBE_TIMEOUT_S = 10.0      # a probe that got nothing by then counts as unanswered
REPLACES = 200              # replaces per replace_bare run
REPLACE_PAIRS = 5           # alternated runs with and without the directory flush
REPLACES_PER_CYCLE = 5      # seq twice, state.json, status.json, status.env (no public copy)


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# ------------------------------------------------------------------ processes and /proc

class Procs:
    """The processes this bench started; each is ended by its own pid, in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.started.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.started:
            self.started.remove(p)

    def stop_all(self):
        for p in reversed(list(self.started)):
            self.stop(p)


def proc_status(pid):
    """VmRSS, VmHWM, RssAnon, RssFile in bytes and Threads, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
            out[key] = int(value.split()[0]) * KiB
        elif key == "Threads":
            out[key] = int(value)
    return out if "VmRSS" in out else None


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def socket_count(pid):
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
    except OSError:
        pass
    return n


def run_timed(argv, sample=False):
    """Runs argv to its end: (exit status, wall s, CPU s, peak RSS, peak sampled RssAnon, output).

    The peak RSS is the kernel's high-water mark, read through GNU time: a child forked from this
    (large) Python process would inherit Python's own high-water mark across exec. With
    sample=True the private memory (RssAnon) is also read from /proc about every millisecond,
    which catches plateaus such as scrypt's 4 MiB (tens of milliseconds)."""
    out = tempfile.TemporaryFile()
    peak_file = None
    if sample:
        fd, peak_file = tempfile.mkstemp(prefix="tarn-bench-peak.")
        os.close(fd)
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file, *argv]
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
    anon_peak = 0
    target = None
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG if sample else 0)
        if pid:
            break
        target = target or child_of(p.pid)
        st = proc_status(target) if target else None
        if st:
            anon_peak = max(anon_peak, st.get("RssAnon", 0))
        time.sleep(0.0005)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    output = out.read().decode(errors="replace")
    out.close()
    peak = 0
    if peak_file:
        with open(peak_file) as f:
            text = f.read().strip().splitlines()
        os.unlink(peak_file)
        peak = int(text[-1]) * KiB if text and text[-1].isdigit() else 0
    return p.returncode, wall, usage.ru_utime + usage.ru_stime, peak, anon_peak, output


def must(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise SystemExit(f"bench: {' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise SystemExit(f"bench: timed out waiting for {what}")


def port_free(ip, port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_loopback(port, candidates):
    for ip in candidates:
        if port_free(ip, port):
            return ip
    raise SystemExit(f"bench: no free loopback address for port {port}")


def fmt_mib(b):
    return f"{b / MiB:.2f} MiB"


# ------------------------------------------------------------------ the figures

def bare_command(bare, state):
    """The bare scrypt with the passphrase, salt and parameters of the bench's throw-away key."""
    with open(os.path.join(state, "key.json")) as f:
        kdf = json.load(f)["crypto"]["kdfparams"]
    with open(os.path.join(state, "key.pass")) as f:
        passphrase = f.read().strip()
    return [bare, passphrase, kdf["salt"], str(kdf["n"]), str(kdf["r"]), str(kdf["p"])]


def unlock_cost(tarn, bare, state):
    tarn_argv = [tarn, "address", "--dir", state]
    bare_argv = bare_command(bare, state)
    times = {"tarn": [], "bare": []}
    cpu = {"tarn": [], "bare": []}
    for i in range(UNLOCK_PAIRS + 1):
        order = [("tarn", tarn_argv), ("bare", bare_argv)]
        if i % 2:
            order.reverse()  # ABBA: neither side always runs first
        for name, argv in order:
            rc, wall, used, _, _, _ = run_timed(argv)
            if rc != 0:
                raise SystemExit(f"bench: {name} unlock run failed with status {rc}")
            if i > 0:
                times[name].append(wall)
                cpu[name].append(used)
    median = statistics.median
    return median(times["tarn"]), median(times["bare"]), median(cpu["tarn"]) / median(cpu["bare"])


def once_peak(tarn, bare, state):
    """The highest peak of ONCE_RUNS cycles, and of as many bare scrypt runs in between."""
    bare_argv = bare_command(bare, state)
    once = {"rss": [], "anon": []}
    ref = {"rss": [], "anon": []}
    for _ in range(ONCE_RUNS):
        rc, _, _, rss, anon, _ = run_timed([tarn, "once", "--dir", state], sample=True)
        if rc != 0:
            raise SystemExit(f"bench: once failed with status {rc}")
        once["rss"].append(rss)
        once["anon"].append(anon)
        rc, _, _, rss, anon, _ = run_timed(bare_argv, sample=True)
        if rc != 0:
            raise SystemExit(f"bench: scrypt_bare failed with status {rc}")
        ref["rss"].append(rss)
        ref["anon"].append(anon)
    with open(os.path.join(state, "status.json")) as f:
        status = json.load(f)
    if not status.get("lastOK"):
        raise SystemExit(f"bench: once did not reach the ledger: {status.get('lastError')}")
    return {k: max(v) for k, v in once.items()}, {k: max(v) for k, v in ref.items()}


def count_cycles(path):
    with open(path) as f:
        text = f.read()
    bad = [l for l in text.splitlines() if " cycle " in l or re.search(r" heartbeat http=(?!200 )", l)]
    if bad:
        raise SystemExit(f"bench: the daemon's cycle failed: {bad[0]}")
    return len(re.findall(r" heartbeat http=200 ", text))


def daemon_at_rest(daemon, logpath):
    """RSS between cycles: after cycle 1 (reference) and after cycle DAEMON_CYCLES."""
    wait_for(lambda: count_cycles(logpath) >= 1, 30, "the daemon's first cycle")
    time.sleep(0.3)
    first = proc_status(daemon.pid)
    samples = [first]
    for n in range(2, DAEMON_CYCLES + 1):
        daemon.send_signal(signal.SIGUSR1)
        wait_for(lambda: count_cycles(logpath) >= n, 30, f"cycle {n}")
        time.sleep(0.3)
        samples.append(proc_status(daemon.pid))
    return first, samples[-1]


def wrk(url):
    out = must(["wrk", "-t1", "-c50", "-d5s", url])
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non2xx = int(m.group(1)) if m else 0
    return rps, errors, non2xx


NGINX_CONF = """
worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/nginx-tmp;
    proxy_temp_path {work}/nginx-tmp;
    fastcgi_temp_path {work}/nginx-tmp;
    uwsgi_temp_path {work}/nginx-tmp;
    scgi_temp_path {work}/nginx-tmp;
    keepalive_requests 1000000;
    keepalive_timeout 30s;
    server {{
        listen {ip}:{port};
        root {work}/www;
        location / {{
            default_type "application/json; charset=utf-8";
            add_header Cache-Control no-store;
            try_files /beacon.json =404;
        }}
    }}
}}
"""


def beacon_throughput(procs, work, beacon_url, ip):
    body = urllib.request.urlopen(beacon_url, timeout=5).read()
    os.makedirs(f"{work}/www", exist_ok=True)
    os.makedirs(f"{work}/nginx-tmp", exist_ok=True)
    with open(f"{work}/www/beacon.json", "wb") as f:
        f.write(body)
    port = next(p for p in range(18766, 18866) if port_free(ip, p))
    conf = f"{work}/nginx.conf"
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, ip=ip, port=port))
    nginx = procs.start(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    nginx_url = f"http://{ip}:{port}/"

    def nginx_up():
        try:
            return urllib.request.urlopen(nginx_url, timeout=1).read() == body
        except OSError:
            return False

    wait_for(nginx_up, 10, "nginx")
    results = {"beacon": [], "nginx": []}
    for _ in range(WRK_ROUNDS):
        results["beacon"].append(wrk(beacon_url))
        results["nginx"].append(wrk(nginx_url))
    procs.stop(nginx, signal.SIGQUIT)  # graceful stop of master and worker
    best = {k: max(v, key=lambda r: r[0]) for k, v in results.items()}
    return best["beacon"], best["nginx"], len(body)


def idle_connections(daemon, ip, beacon_url):
    time.sleep(3.5)  # let the keep-alive connections of wrk time out
    before = proc_status(daemon.pid)
    before["sockets"] = socket_count(daemon.pid)
    socks = []
    for i in range(IDLE_CONNECTIONS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        src = f"127.0.1.{i % IDLE_SOURCES + 1}"
        try:
            s.bind((src, 0))
        except OSError:
            pass  # fall back to the default source address
        s.connect_ex((ip, BEACON_PORT))
        socks.append(s)
    peak = dict(before)
    end = time.monotonic() + IDLE_HOLD_S
    while time.monotonic() < end:
        st = proc_status(daemon.pid)
        if st:
            st["sockets"] = socket_count(daemon.pid)
            for k in ("VmRSS", "RssAnon", "Threads", "sockets"):
                peak[k] = max(peak[k], st[k])
        time.sleep(0.05)
    for s in socks:
        s.close()
    time.sleep(0.5)
    try:
        served = urllib.request.urlopen(beacon_url, timeout=5).status == 200
    except OSError:
        served = False
    return before, peak, served


class Attack:
    """Clients that hold beacon connections without ever completing a request: `slow` ones send
    the request line and then one header byte a second, `idle` ones send nothing. Each one
    reconnects as soon as the beacon closes it, so every connection the beacon frees is taken
    again at once. Runs in a thread of its own for the time of a `with` block."""

    def __init__(self, ip, slow, idle):
        self.ip = ip
        self.kinds = ["slow"] * slow + ["idle"] * idle
        self.sel = selectors.DefaultSelector()
        self.done = threading.Event()
        self.cut = 0  # connections that ended (closed by the beacon)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        time.sleep(2.0)  # connected: those whose first SYN found the backlog full retry after 1 s
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()

    def _connect(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((f"127.0.1.{i % IDLE_SOURCES + 1}", 0))
        except OSError:
            pass
        s.connect_ex((self.ip, BEACON_PORT))
        # [client index, bytes sent, next send]; the request line goes with the first send.
        self.sel.register(s, selectors.EVENT_READ, [i, 0, time.monotonic()])

    def _run(self):
        for i in range(len(self.kinds)):
            self._connect(i)
        line = b"GET / HTTP/1.1\r\nHost: beacon\r\nX-Slow: "
        while not self.done.is_set():
            for key, _ in self.sel.select(timeout=0.05):
                try:
                    closed = key.fileobj.recv(4096) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    self.cut += 1
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self._connect(key.data[0])
            now = time.monotonic()
            for key in list(self.sel.get_map().values()):
                state = key.data
                if self.kinds[state[0]] != "slow" or now < state[2]:
                    continue
                try:
                    key.fileobj.send(line if state[1] == 0 else b"a")
                    state[1] += 1
                    state[2] = now + 1.0
                except OSError as e:  # still connecting, or cut: the read side notices
                    if e.errno not in (errno.EAGAIN, errno.ENOTCONN):
                        state[2] = now + 1.0


def probe(ip):
    """Seconds from connect to the end of a complete 200 answer, or None."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((ip, BEACON_PORT), timeout=PROBE_TIMEOUT_S) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: beacon\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                s.settimeout(max(0.01, PROBE_TIMEOUT_S - (time.monotonic() - t0)))
                d = s.recv(4096)
                if not d:
                    break
                got += d
    except OSError:
        return None
    took = time.monotonic() - t0
    return took if got.startswith(b"HTTP/1.1 200 ") and took <= PROBE_TIMEOUT_S else None


def beacon_under_attack(ip, slow, idle):
    """Probes the beacon one GET after another while the clients of Attack(slow, idle) are at
    it: (probes sent, answer times of those answered, connections the beacon cut)."""
    times = []
    sent = 0
    with Attack(ip, slow, idle) as attack:
        end = time.monotonic() + ATTACK_S
        while time.monotonic() < end:
            sent += 1
            took = probe(ip)
            if took is not None:
                times.append(took)
            time.sleep(PROBE_EVERY_S)
        cut = attack.cut
    return sent, times, cut


def directory_flush_cost(replace_bare, work):
    """Median wall time of REPLACES durable replaces with and without the directory flush."""
    where = os.path.join(work, "replaces")
    os.makedirs(where, exist_ok=True)
    runs = {0: [], 1: []}
    for _ in range(REPLACE_PAIRS):
        for flush in (1, 0):
            status, wall, *_ = run_timed([replace_bare, where, str(REPLACES), str(flush)])
            if status != 0:
                raise SystemExit("bench: replace_bare failed")
            runs[flush].append(wall)
    return statistics.median(runs[1]), statistics.median(runs[0])


def fmt_times(times):
    if not times:
        return "none answered"
    return f"median {statistics.median(times):.2f} s, worst {max(times):.2f} s"


def stripped_size(path, work):
    copy = os.path.join(work, os.path.basename(path) + ".stripped")
    must(["strip", "--strip-all", "-o", copy, path])
    return os.path.getsize(copy)


def router_size(path):
    if not path or not os.path.isfile(path):
        return None
    described = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout.strip() \
        if shutil.which("file") else ""
    return os.path.getsize(path), described


# ------------------------------------------------------------------ the table

def verdict(ok):
    return "ok" if ok else "**MISSED**"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--bare", help="scrypt_bare executable (default BUILD/scrypt_bare)")
    ap.add_argument("--router-bin", default="")
    ap.add_argument("--router-figures", default="", help="what vrouter/run.sh (part bench) wrote")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    tarn = os.path.join(build, "src/cmd/tarn-ledger")
    devledger = os.path.join(build, "tools/tarn-devledger")
    bare = os.path.abspath(args.bare or os.path.join(build, "scrypt_bare"))
    replace_bare = os.path.join(build, "replace_bare")
    for exe in (tarn, devledger, bare, replace_bare):
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"bench: {exe} is missing")

    work = tempfile.mkdtemp(prefix="tarn-bench.")
    os.chmod(work, 0o755)  # nginx's worker reads the body file from here
    state = os.path.join(work, "state")
    procs = Procs()
    rows = []
    ledger_log = open(os.path.join(work, "ledger.out"), "w+")
    try:
        procs.start([devledger, "--port", "0", "--log", os.path.join(work, "ledger.log")],
                    stdout=ledger_log, stderr=subprocess.DEVNULL)

        def ledger_url():
            ledger_log.seek(0)
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", ledger_log.read())
            return m and m.group(1)

        api = wait_for(ledger_url, 10, "the development ledger")
        ip = free_loopback(BEACON_PORT, ["127.0.0.9"] + [f"127.0.9.{i}" for i in range(1, 50)])
        must([tarn, "init", "--dir", state])
        must([tarn, "config", "--dir", state, "--api", api, "--beacon", "1", "--listen", f"{ip}:{BEACON_PORT}"])

        log("unlock cost: tarn-ledger address against bare scrypt, alternated")
        t_unlock, b_unlock, cpu_ratio = unlock_cost(tarn, bare, state)
        rows.append((f"cost of unlocking the key: `address` against bare scrypt, median wall time of "
                     f"{UNLOCK_PAIRS} alternated pairs (CPU-time ratio {cpu_ratio:.3f})", f"{t_unlock * 1000:.1f} ms",
                     f"bare scrypt {b_unlock * 1000:.1f} ms", f"{t_unlock / b_unlock:.3f}", "ratio <= 1.15",
                     verdict(t_unlock / b_unlock <= 1.15)))

        log("durable replaces: with and without flushing the directory")
        flushed, plain = directory_flush_cost(replace_bare, work)
        extra_ms = (flushed - plain) / REPLACES * 1000
        rows.append((f"directory flush after each replace: extra wall time per replace ({REPLACES} replaces of "
                     f"status.json a run, {REPLACE_PAIRS} alternated runs, medians; about {REPLACES_PER_CYCLE} "
                     f"replaces a cycle: +{extra_ms * REPLACES_PER_CYCLE:.2f} ms a cycle)", f"+{extra_ms:.3f} ms",
                     f"replace without it {plain / REPLACES * 1000:.3f} ms", f"{flushed / plain:.2f}", "report", ""))

        log("peak memory of one `once` cycle against the development ledger")
        once, ref = once_peak(tarn, bare, state)
        rows.append(("peak memory of one cycle: private (RssAnon, sampled)", fmt_mib(once["anon"]),
                     f"bare scrypt {fmt_mib(ref['anon'])}", f"{once['anon'] / ref['anon']:.2f}", "<= 8 MiB",
                     verdict(once["anon"] <= 8 * MiB)))
        rows.append(("peak memory of one cycle: total (ru_maxrss, with shared libraries)", fmt_mib(once["rss"]),
                     f"bare scrypt {fmt_mib(ref['rss'])}", f"{once['rss'] / ref['rss']:.2f}", "report", ""))

        log(f"daemon: {DAEMON_CYCLES} cycles (SIGUSR1), RSS between cycles")
        daemon_log = os.path.join(work, "daemon.log")
        with open(daemon_log, "w") as dl:
            daemon = procs.start([tarn, "run", "--dir", state], stdout=dl, stderr=subprocess.STDOUT)
        first, last = daemon_at_rest(daemon, daemon_log)
        with open(daemon_log) as f:
            if f"beacon {ip}:{BEACON_PORT}" not in f.read():
                raise SystemExit("bench: the daemon did not start its beacon")
        rows.append((f"daemon at rest after {DAEMON_CYCLES} cycles: private (RssAnon)", fmt_mib(last["RssAnon"]),
                     f"after cycle 1 {fmt_mib(first['RssAnon'])}", f"{last['RssAnon'] / first['RssAnon']:.2f}",
                     "<= 5 MiB", verdict(last["RssAnon"] <= 5 * MiB)))
        rows.append((f"daemon at rest after {DAEMON_CYCLES} cycles: total (VmRSS, with shared libraries)",
                     fmt_mib(last["VmRSS"]), f"after cycle 1 {fmt_mib(first['VmRSS'])}",
                     f"{last['VmRSS'] / first['VmRSS']:.2f}", "report", ""))

        log("beacon throughput against nginx (1 worker), wrk -t1 -c50 -d5s, alternated")
        beacon_url = f"http://{ip}:{BEACON_PORT}/"
        (b_rps, b_err, b_non2xx), (n_rps, n_err, _), body_len = beacon_throughput(procs, work, beacon_url, ip)
        rows.append((f"beacon throughput, keep-alive GET, {body_len}-byte body (beacon: at most 32 connections "
                     f"served at once, the rest wait; socket errors {b_err}, non-2xx {b_non2xx})",
                     f"{b_rps:,.0f} req/s", f"nginx {n_rps:,.0f} req/s", f"{b_rps / n_rps:.2f}", "ratio >= 1.0",
                     verdict(b_rps / n_rps >= 1.0)))

        log(f"beacon under {IDLE_CONNECTIONS} idle connections")
        before, peak, served = idle_connections(daemon, ip, beacon_url)
        grow_total = peak["VmRSS"] - before["VmRSS"]
        grow_anon = peak["RssAnon"] - before["RssAnon"]
        rows.append((f"beacon under {IDLE_CONNECTIONS} idle connections from {IDLE_SOURCES} addresses: RSS growth "
                     f"(sockets held at most +{peak['sockets'] - before['sockets']}, threads {before['Threads']} -> "
                     f"{peak['Threads']}; serves after: {'yes' if served else 'NO'})",
                     f"+{grow_total / MiB:.2f} MiB", f"before {fmt_mib(before['VmRSS'])}",
                     f"{peak['VmRSS'] / before['VmRSS']:.2f}", "<= 2 MiB",
                     verdict(grow_total <= 2 * MiB and served)))
        rows.append(("  of which private (RssAnon)", f"+{grow_anon / MiB:.2f} MiB",
                     f"before {fmt_mib(before['RssAnon'])}", f"{peak['RssAnon'] / before['RssAnon']:.2f}", "report",
                     ""))
        log(f"beacon under {BEACON_SLOTS} slow clients, a probe every {PROBE_EVERY_S} s for {ATTACK_S} s")
        time.sleep(3.5)  # the idle connections of the previous figure are gone
        sent, times, cut = beacon_under_attack(ip, BEACON_SLOTS, 0)
        worst = max(times) if times else float("inf")
        rows.append((f"beacon under {BEACON_SLOTS} slow clients (a header byte a second each, reconnecting when cut "
                     f"off: every connection taken; {cut} cut off): probes answered, {fmt_times(times)}",
                     f"{len(times)} of {sent}", f"{PROBE_LIMIT_S:.0f} s per probe", f"{worst / PROBE_LIMIT_S:.2f}",
                     f"all within {PROBE_LIMIT_S:.0f} s", verdict(len(times) == sent and worst <= PROBE_LIMIT_S)))

        log(f"beacon under 200 slow and {IDLE_CONNECTIONS} idle clients")
        time.sleep(3.5)
        sent, times, cut = beacon_under_attack(ip, 200, IDLE_CONNECTIONS)
        rows.append((f"beacon under 200 slow and {IDLE_CONNECTIONS} idle clients (all reconnecting when cut off; "
                     f"{cut} cut off): probes answered within {PROBE_TIMEOUT_S:.0f} s, {fmt_times(times)}",
                     f"{len(times)} of {sent}", "", f"{len(times) / sent:.2f}", "report", ""))
        procs.stop(daemon)

        size = stripped_size(tarn, work)
        rows.append(("flash: stripped tarn-ledger, host, dynamically linked", f"{size / MiB:.2f} MiB "
                     f"({size:,} B)", f"unstripped {os.path.getsize(tarn) / MiB:.2f} MiB", f"{size / os.path.getsize(tarn):.2f}",
                     "<= 1.5 MiB", verdict(size <= 1.5 * MiB)))
        router = router_size(args.router_bin)
        if router and args.router_figures:
            rows.extend(router_figures.rows(args.router_figures, args.router_bin, host_size=size))
        elif router:
            rsize, described = router
            stripped = "not stripped" not in described
            rows.append((f"flash: router tarn-ledger ({'stripped' if stripped else 'NOT stripped'}, static ARMv7 musl)",
                         f"{rsize / MiB:.2f} MiB ({rsize:,} B)", f"host {size / MiB:.2f} MiB", f"{rsize / size:.2f}",
                         "report", ""))
        else:
            rows.append(("flash: router tarn-ledger", "not built (make router)", "", "", "report", ""))
    finally:
        procs.stop_all()
        ledger_log.close()
        shutil.rmtree(work, ignore_errors=True)

    header = ("figure", "measured", "reference (same run)", "ratio", "budget", "result")
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    missed = [r[0] for r in rows if r[5] != "ok" and r[5] != ""]
    print()
    print("Host build: Release, dynamically linked to Debian's libc, libstdc++, libcrypto, libssl, libz and")
    print("libsecp256k1; curl and libmicrohttpd static, configured as in the router build (bench/deps.sh).")
    print("Memory budgets apply to the private part (RssAnon: heap, stacks, written pages); the total also")
    print("counts the pages of the shared libraries mapped on this host, the bare scrypt's included.")
    print()
    print("all budgets met" if not missed else "budgets missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()
