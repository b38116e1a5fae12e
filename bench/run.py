#!/usr/bin/env python3
"""Runs every benchmark of Quilvane against the tool or library people would use instead, and
writes the table as text, CSV and a PNG chart into build/bench/results/.

Each row is measured side by side in one run: the two contenders alternate (the first one
changes every round), and each figure is the median of the rounds. Benchmarks measure; this
script exits 0 whatever the figures are, and a row that cannot be measured says why.

Knobs (environment variables):
  QUILVANE_BENCH_ROUNDS    rounds per row, at least 5 (default 5)
  QUILVANE_BENCH_FILE_MIB  size of the large download (default 1024)
  QUILVANE_BENCH_SMALL_MIB size of the second download of the memory row (default 64)
  QUILVANE_BENCH_REQUESTS  small GETs of the request-rate rows (default 2000)
  QUILVANE_BENCH_MANY      GETs of the rows against h2load and wrk (default 20000)
  QUILVANE_BENCH_WRK_SECONDS  seconds of each wrk run (default 3)
  QUILVANE_BENCH_MIN_TIME  seconds of each microbenchmark repetition (default 0.2)
  QUILVANE_BENCH_TIMEOUT   seconds one download may take before its row gives up (default 120)
  QUILVANE_BENCH_ONLY      comma list of groups to run: micro,loopback,http,https,buffer,rate,
                           many,memory,footprint (default all)
  QUILVANE_BENCH_BUILD     the build folder (default build/bench)
"""

import csv
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("QUILVANE_BENCH_BUILD", os.path.join(ROOT, "build", "bench")))
RESULTS = os.path.join(BUILD, "results")
ROUNDS = max(5, int(os.environ.get("QUILVANE_BENCH_ROUNDS", "5")))
FILE_MIB = int(os.environ.get("QUILVANE_BENCH_FILE_MIB", "1024"))
SMALL_MIB = int(os.environ.get("QUILVANE_BENCH_SMALL_MIB", "64"))
REQUESTS = int(os.environ.get("QUILVANE_BENCH_REQUESTS", "2000"))
MANY = int(os.environ.get("QUILVANE_BENCH_MANY", "20000"))
WRK_SECONDS = int(os.environ.get("QUILVANE_BENCH_WRK_SECONDS", "3"))
MIN_TIME = os.environ.get("QUILVANE_BENCH_MIN_TIME", "0.2")
TIMEOUT = float(os.environ.get("QUILVANE_BENCH_TIMEOUT", "120"))
GROUPS = {"micro", "loopback", "http", "https", "buffer", "rate", "many", "memory", "footprint"}
ONLY = set(filter(None, os.environ.get("QUILVANE_BENCH_ONLY", "").split(","))) or GROUPS
MIB = 1024 * 1024


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Rows

@dataclass
class Row:
    group: str      # which panel of the chart: "speed" or "footprint"
    name: str
    unit: str
    ours: float = None
    ref: float = None
    ref_name: str = ""
    # Goals: ("ratio>=", x) or ("ratio<=", x) on ours/ref, ("<=", x) on ours itself, or None.
    goal: tuple = None
    note: str = ""
    rounds: int = 0

    @property
    def ratio(self):
        if self.ours is None or not self.ref:
            return None
        return self.ours / self.ref

    @property
    def goal_text(self):
        if self.goal is None:
            return ""
        kind, x = self.goal
        if kind in ("ratio>=", "ratio<="):
            return f"ratio {kind[5:]} {x:g}"
        return f"<= {x:g} {self.unit}"

    @property
    def met(self):
        if self.goal is None or self.ours is None:
            return ""
        kind, x = self.goal
        if kind == "ratio>=":
            return "" if self.ratio is None else ("yes" if self.ratio >= x else "NO")
        if kind == "ratio<=":
            return "" if self.ratio is None else ("yes" if self.ratio <= x else "NO")
        return "yes" if self.ours <= x else "NO"

    def unavailable(self, why):
        self.ours = None
        self.ref = None
        self.note = f"not available: {why}"
        return self


ROWS = []


def add(row):
    ROWS.append(row)
    shown = "-" if row.ours is None else f"{row.ours:.4g} {row.unit}"
    log(f"{row.name}: {shown} {row.note}")
    return row


def median(values):
    return statistics.median(values) if values else None


# ---------------------------------------------------------------------------------------------
# Processes

@dataclass
class Run:
    code: int
    seconds: float
    max_rss_kib: int
    stdout: str
    stderr: str
    cpu_seconds: float = None  # user + system, from GNU time


def run(argv, timeout=TIMEOUT, env=None, cwd=None):
    """Runs argv to its end and keeps its output; wall time."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             cwd=cwd, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        return Run(-1, time.perf_counter() - start, 0, out.decode(errors="replace"),
                   f"timed out after {timeout:g} s")
    seconds = time.perf_counter() - start
    return Run(child.returncode, seconds, 0, out.decode(errors="replace"),
               err.decode(errors="replace"))


TIME = "/usr/bin/time"


def run_measured(argv, timeout=TIMEOUT, keep_stdout=False):
    """Runs argv with its output discarded (or kept): wall time, the program's own peak resident
    set and its CPU time (user + system). Both come from GNU time, a small C parent: a child
    forked from this interpreter would carry the interpreter's resident set into its own peak
    across exec."""
    rss_file = None
    if os.access(TIME, os.X_OK):
        fd, rss_file = tempfile.mkstemp(prefix="quilvane-bench-rss.")
        os.close(fd)
        argv = [TIME, "-f", "%U %S %M", "-o", rss_file, *argv]
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        if rss_file:
            os.unlink(rss_file)
        return Run(-1, time.perf_counter() - start, 0, "", f"timed out after {timeout:g} s")
    seconds = time.perf_counter() - start
    rss, cpu = 0, None
    if rss_file:
        with open(rss_file) as f:
            fields = f.read().split()
        os.unlink(rss_file)
        if len(fields) >= 3 and fields[-1].isdigit():
            rss = int(fields[-1])
            try:
                cpu = float(fields[-3]) + float(fields[-2])
            except ValueError:
                cpu = None
    err = err.decode(errors="replace")
    if rss_file:  # GNU time's own note of a non-zero exit status
        err = "\n".join(l for l in err.splitlines() if not l.startswith("Command exited"))
    return Run(child.returncode, seconds, rss, (out or b"").decode(errors="replace"), err, cpu)


def why(result):
    lines = [l.strip() for l in result.stderr.splitlines() if l.strip()]
    text = lines[-1] if lines else f"exit status {result.code}"
    return text[:120]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alternate(contenders, rounds=ROUNDS):
    """contenders: name -> function returning a number or raising Unavailable. Runs them in
    turns, the first one changing every round; returns name -> list of figures, and name ->
    reason for those that failed."""
    names = list(contenders)
    figures = {n: [] for n in names}
    failed = {}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            if n in failed:
                continue
            try:
                figures[n].append(contenders[n]())
            except Unavailable as e:
                failed[n] = str(e)
    return figures, failed


class Unavailable(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The tools under test

def find_quilvane():
    for candidate in (os.path.join(BUILD, "tools", "quilvane"),
                      os.path.join(ROOT, "build", "default", "tools", "quilvane")):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def find_image():
    for candidate in (os.path.join(BUILD, "Quilvane.efi"),
                      os.path.join(ROOT, "build", "default", "Quilvane.efi")):
        if os.path.isfile(candidate):
            return candidate
    return None


class Server:
    """nginx on loopback in its own folder: plain HTTP, HTTPS with TLS 1.3 only, and HTTPS with
    TLS 1.2 and AES-GCM only, each on a free port; with a CA made for this run."""

    def __init__(self, work):
        self.work = work
        self.proc = None
        self.http = free_port()
        self.tls13 = free_port()
        self.tls12 = free_port()
        self.www = os.path.join(work, "www")
        self.ca = os.path.join(work, "ca.pem")
        self.tls_error = None

    def url(self, path, scheme="http", port=None):
        return f"{scheme}://127.0.0.1:{port or self.http}/{path}"

    def make_files(self):
        os.makedirs(os.path.join(self.www, "small"), exist_ok=True)
        with open(os.path.join(self.www, "large.bin"), "wb") as out:
            block = os.urandom(MIB)
            for _ in range(FILE_MIB):
                out.write(block)
        with open(os.path.join(self.www, "medium.bin"), "wb") as out:
            block = os.urandom(MIB)
            for _ in range(SMALL_MIB):
                out.write(block)
        small = os.urandom(1024)
        for i in range(REQUESTS):
            with open(os.path.join(self.www, "small", f"f{i:05d}"), "wb") as out:
                out.write(small)
        for folder, _, files in os.walk(self.work):
            os.chmod(folder, 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)

    def make_certificates(self):
        w = self.work
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Quilvane bench CA", "-keyout", f"{w}/ca.key", "-out", self.ca],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", f"{w}/server.key", "-out", f"{w}/server.csr"],
            ["openssl", "x509", "-req", "-in", f"{w}/server.csr", "-CA", self.ca, "-CAkey",
             f"{w}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{w}/san.ext", "-out",
             f"{w}/server.pem"],
        ]
        with open(f"{w}/san.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        for argv in steps:
            r = run(argv, timeout=60)
            if r.code != 0:
                self.tls_error = f"openssl: {why(r)}"
                return
        for name in ("ca.pem", "server.pem", "server.key"):
            os.chmod(os.path.join(w, name), 0o644)

    def start(self):
        self.make_files()
        if shutil.which("openssl"):
            self.make_certificates()
        else:
            self.tls_error = "openssl missing"
        w = self.work
        tls = ""
        if self.tls_error is None:
            tls = f"""
  server {{
    listen 127.0.0.1:{self.tls13} ssl;
    ssl_certificate {w}/server.pem;
    ssl_certificate_key {w}/server.key;
    ssl_protocols TLSv1.3;
    root {self.www};
  }}
  server {{
    listen 127.0.0.1:{self.tls12} ssl;
    ssl_certificate {w}/server.pem;
    ssl_certificate_key {w}/server.key;
    ssl_protocols TLSv1.2;
    ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384;
    root {self.www};
  }}"""
        conf = f"""daemon off;
master_process off;
worker_processes 1;
error_log {w}/nginx-error.log;
pid {w}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {w}/body;
  proxy_temp_path {w}/proxy;
  fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi;
  scgi_temp_path {w}/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{self.http};
    root {self.www};
  }}{tls}
}}
"""
        with open(f"{w}/nginx.conf", "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-c", f"{w}/nginx.conf", "-p", w],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        for _ in range(200):
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.http), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def curl_argv(server, urls, out="/dev/null", extra=()):
    argv = ["curl", "-s", "-f", "--http1.1", "--cacert", server.ca, *extra]
    for u in urls:
        argv += ["-o", out, u]
    return argv


def quilvane_argv(quilvane, image, server, urls, out="/dev/null", extra=()):
    argv = [quilvane, "fetch", "-s"]
    if image:
        argv += ["--efi", image]
    if urls and urls[0].startswith("https:"):
        argv += ["--cacert", server.ca]
    argv += list(extra)
    for u in urls:
        argv += ["-o", out, u]
    return argv


def download(argv, size):
    r = run_measured(argv)
    if r.code != 0:
        raise Unavailable(why(r))
    return size / MIB / r.seconds, r.max_rss_kib / 1024


def download_with_cpu(argv, size):
    """(MiB/s, CPU seconds per GiB) of one download."""
    r = run_measured(argv)
    if r.code != 0:
        raise Unavailable(why(r))
    if r.cpu_seconds is None:
        raise Unavailable("GNU time missing: no CPU time")
    return size / MIB / r.seconds, r.cpu_seconds / (size / (1024 * MIB))


# ---------------------------------------------------------------------------------------------
# Groups

MICRO = [
    # (row name, ours, reference, reference name)
    ("url: ParseUrl", "UrlParseQuilvane", "UrlParseUriparser", "uriparser"),
    ("url: ParseUrl + getters", "UrlGettersQuilvane", "UrlGettersUriparser", "uriparser"),
    ("body: chunked, 4 KiB chunks", "BodyChunked4kQuilvane", "BodyChunked4kHttpParser",
     "http-parser"),
    ("body: chunked, 64 B chunks", "BodyChunked64Quilvane", "BodyChunked64HttpParser",
     "http-parser"),
    ("body: Content-Length", "BodyLengthQuilvane", "BodyLengthHttpParser", "http-parser"),
    ("header Parse (same output)", "HeaderParseQuilvane", "HeaderParseHttpParserCopied",
     "http-parser+copy"),
    ("header Parse (vs field spans)", "HeaderParseQuilvane", "HeaderParseHttpParserSpans",
     "http-parser"),
]


def micro_group():
    program = os.path.join(BUILD, "bench", "bench_parsers")
    if not os.access(program, os.X_OK):
        for name, _, _, ref in MICRO:
            add(Row("speed", name, "MiB/s", ref_name=ref).unavailable(
                "bench_parsers not built (liburiparser-dev, libhttp-parser-dev?)"))
        return
    out = os.path.join(RESULTS, "parsers.json")
    # Repetitions of all benchmarks interleaved at random: the contenders of a row alternate.
    r = run([program, f"--benchmark_repetitions={ROUNDS}",
             "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={MIN_TIME}",
             "--benchmark_format=json", f"--benchmark_out={out}", "--benchmark_out_format=json"],
            timeout=1800)
    if r.code != 0:
        for name, _, _, ref in MICRO:
            add(Row("speed", name, "MiB/s", ref_name=ref).unavailable(why(r)))
        return
    with open(out) as f:
        data = json.load(f)
    rates = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration" and "bytes_per_second" in b:
            rates.setdefault(b["run_name"], []).append(b["bytes_per_second"] / MIB)
    for name, ours, ref, ref_name in MICRO:
        row = Row("speed", name, "MiB/s", median(rates.get(ours)), median(rates.get(ref)),
                  ref_name, rounds=len(rates.get(ours, [])))
        if row.ours is None or row.ref is None:
            row.unavailable("benchmark reported no rate")
        add(row)


def loopback_group():
    row = Row("speed", "loopback limit (iperf3, 1 stream)", "MiB/s")
    if not shutil.which("iperf3"):
        return add(row.unavailable("iperf3 missing"))
    figures = []
    for _ in range(ROUNDS):
        port = free_port()
        server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        try:
            # The server takes one client (-1): no probe connection, retry the client instead.
            for _ in range(50):
                # Zero-copy sends of 1 MiB, as nginx sends a file; the same size as the download.
                r = run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-n", f"{FILE_MIB}M",
                         "-Z", "-l", "1M", "-J"], timeout=120)
                end = json.loads(r.stdout or "{}").get("end", {}) if r.code == 0 else {}
                if "sum_received" in end:
                    figures.append(end["sum_received"]["bits_per_second"] / 8 / MIB)
                    break
                if server.poll() is not None:
                    break
                time.sleep(0.05)
        finally:
            if server.poll() is None:
                os.killpg(server.pid, signal.SIGTERM)
            server.wait()
    if not figures:
        return add(row.unavailable("iperf3 did not run"))
    row.ours, row.rounds = median(figures), len(figures)
    row.note = "the raw socket limit, for scale"
    return add(row)


SERVER_ERROR = None  # why nginx could not be started, when it could not


def probe(quilvane, image, server, url):
    """The reason quilvane cannot fetch url, or None when it can."""
    if SERVER_ERROR:
        return SERVER_ERROR
    if quilvane is None:
        return "the quilvane command is not built"
    r = run(quilvane_argv(quilvane, image, server, [url]), timeout=30)
    return None if r.code == 0 else why(r)


def throughput_row(name, quilvane, image, server, url, goal, reason, extra=(), cpu_goal=None):
    """A download row against curl; with cpu_goal, also a row of CPU seconds per GiB from the
    same runs."""
    row = Row("speed", name, "MiB/s", ref_name="curl", goal=goal)
    cpu = None
    if cpu_goal is not None:
        cpu = Row("cpu", name.replace("download", "CPU per GiB"), "s/GiB", ref_name="curl",
                  goal=cpu_goal, note="user + system, from the download runs")
    if reason:
        add(row.unavailable(reason))
        return add(cpu.unavailable(reason)) if cpu else row
    size = FILE_MIB * MIB
    figures, failed = alternate({
        "quilvane": lambda: download_with_cpu(
            quilvane_argv(quilvane, image, server, [url], extra=extra), size),
        "curl": lambda: download_with_cpu(curl_argv(server, [url]), size),
    })
    if failed:
        why_not = "; ".join(f"{k}: {v}" for k, v in failed.items())
        add(row.unavailable(why_not))
        return add(cpu.unavailable(why_not)) if cpu else row
    row.ours = median([f[0] for f in figures["quilvane"]])
    row.ref = median([f[0] for f in figures["curl"]])
    row.rounds = ROUNDS
    add(row)
    if cpu:
        cpu.ours = median([f[1] for f in figures["quilvane"]])
        cpu.ref = median([f[1] for f in figures["curl"]])
        cpu.rounds = ROUNDS
        add(cpu)
    return row


def http_group(quilvane, image, server, loopback):
    url = server.url("large.bin")
    reason = probe(quilvane, image, server, server.url("small/f00000"))
    row = throughput_row(f"HTTP download, {FILE_MIB} MiB", quilvane, image, server, url,
                         ("ratio>=", 0.9), reason)
    if loopback is not None and loopback.ours and row.ref:
        row.note = f"curl at {row.ref / loopback.ours:.0%} of the loopback limit"


def https_group(quilvane, image, server):
    for label, port in (("TLS 1.3", server.tls13), ("TLS 1.2 AES-GCM", server.tls12)):
        reason = server.tls_error
        if reason is None:
            reason = probe(quilvane, image, server, server.url("small/f00000", "https", port))
        throughput_row(f"HTTPS {label} download, {FILE_MIB} MiB", quilvane, image, server,
                       server.url("large.bin", "https", port), ("ratio>=", 1.0), reason,
                       cpu_goal=("ratio<=", 1.0))


def buffer_group(quilvane, image, server):
    """A caller that reads 16 KiB at a time, against curl as it is."""
    plain = probe(quilvane, image, server, server.url("small/f00000"))
    throughput_row(f"HTTP download, 16 KiB caller buffer, {FILE_MIB} MiB", quilvane, image, server,
                   server.url("large.bin"), ("ratio>=", 1.0), plain, extra=["--buffer", "16384"])
    tls = server.tls_error or probe(quilvane, image, server,
                                    server.url("small/f00000", "https", server.tls13))
    throughput_row(f"HTTPS TLS 1.3 download, 16 KiB caller buffer, {FILE_MIB} MiB", quilvane,
                   image, server, server.url("large.bin", "https", server.tls13), None, tls,
                   extra=["--buffer", "16384"])


def rate_group(quilvane, image, server):
    urls = [server.url(f"small/f{i:05d}") for i in range(REQUESTS)]
    reason = probe(quilvane, image, server, urls[0])
    rows = [Row("speed", f"{REQUESTS} GETs of 1 KiB, sequential", "req/s", ref_name="curl",
                goal=("ratio>=", 1.0)),
            Row("speed", f"{REQUESTS} GETs of 1 KiB, pipelined", "req/s", ref_name="curl",
                goal=("ratio>=", 1.0))]
    if reason:
        for row in rows:
            add(row.unavailable(reason))
        return

    def rate(argv):
        r = run_measured(argv)
        if r.code != 0:
            raise Unavailable(why(r))
        return REQUESTS / r.seconds

    figures, failed = alternate({
        "sequential": lambda: rate(quilvane_argv(quilvane, image, server, urls)),
        "pipelined": lambda: rate(quilvane_argv(quilvane, image, server, urls,
                                                extra=["--pipeline"])),
        "curl": lambda: rate(curl_argv(server, urls)),
    })
    for row, key in zip(rows, ("sequential", "pipelined")):
        if key in failed or "curl" in failed:
            add(row.unavailable(failed.get(key) or f"curl: {failed['curl']}"))
            continue
        row.ours, row.ref, row.rounds = median(figures[key]), median(figures["curl"]), ROUNDS
        add(row)


def h2load_rate(argv, count):
    """Requests per second of one h2load run over its whole life, as for ours."""
    r = run_measured(argv, keep_stdout=True)
    if r.code != 0:
        raise Unavailable(why(r))
    done = [l for l in r.stdout.splitlines() if l.startswith("requests:")]
    if not done or f"{count} succeeded" not in done[0]:
        raise Unavailable("h2load: " + (done[0] if done else "no summary"))
    return count / r.seconds, r.max_rss_kib / 1024


def wrk_rate(url):
    r = run(["wrk", "-t1", "-c1", f"-d{WRK_SECONDS}s", url], timeout=WRK_SECONDS + 60)
    if r.code != 0:
        raise Unavailable(why(r))
    for line in r.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            if "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
                raise Unavailable("wrk: errors in the run")
            return float(line.split()[1])
    raise Unavailable("wrk: no rate")


def many_group(quilvane, image, server):
    """MANY GETs of one 1 KiB file on one connection: pipelined against h2load at the same
    depth (every request in flight), sequential against wrk -t1 -c1; plain and TLS 1.3. Also
    the time per pipelined request at MANY against REQUESTS, and the peak resident set."""
    cases = [("plain", "http", server.http, None)]
    cases.append(("TLS 1.3", "https", server.tls13, server.tls_error))
    for label, scheme, port, reason in cases:
        url = server.url("small/f00000", scheme, port)
        pipelined = Row("speed", f"{MANY} GETs of 1 KiB, pipelined, {label}", "req/s",
                        ref_name="h2load", goal=("ratio>=", 0.8),
                        note=f"h2load --h1 -c 1 -m {MANY}")
        sequential = Row("speed", f"{MANY} GETs of 1 KiB, sequential, {label}", "req/s",
                         ref_name="wrk", goal=("ratio>=", 1.0),
                         note=f"wrk -t1 -c1 -d{WRK_SECONDS}s")
        rows = [pipelined, sequential]
        growth = rss = None
        if scheme == "http":
            growth = Row("speed", f"time per pipelined GET, {MANY} against {REQUESTS}", "x",
                         goal=("<=", 1.2), note="1 = no growth with the queue")
            rss = Row("footprint", f"peak RSS, {MANY} pipelined GETs", "MiB", ref_name="h2load",
                      goal=("<=", 16))
            rows += [growth, rss]
        if reason is None:
            reason = probe(quilvane, image, server, url)
        if reason is None and not shutil.which("h2load"):
            reason = "h2load missing (nghttp2-client)"
        if reason is None and not shutil.which("wrk"):
            reason = "wrk missing"
        if reason:
            for row in rows:
                add(row.unavailable(reason))
            continue

        def ours(count, pipeline):
            argv = quilvane_argv(quilvane, image, server, [url], extra=["--pipeline"] if pipeline
                                 else [])
            # The bodies go to standard output, which is discarded: no -o for each URL.
            argv = argv[:-3] + [url] * count
            r = run_measured(argv, timeout=max(TIMEOUT, 600))
            if r.code != 0:
                raise Unavailable(why(r))
            return count / r.seconds, r.max_rss_kib / 1024

        h2load = ["h2load", "--h1", "-n", str(MANY), "-c", "1", "-m", str(MANY), url]
        contenders = {
            "pipelined": lambda: ours(MANY, True),
            "h2load": lambda: h2load_rate(h2load, MANY),
            "sequential": lambda: ours(MANY, False),
            "wrk": lambda: (wrk_rate(url), None),
        }
        if growth is not None:
            contenders["pipelined-small"] = lambda: ours(REQUESTS, True)
        figures, failed = alternate(contenders)

        def fill(row, key, ref, index=0):
            if key in failed or ref in failed:
                add(row.unavailable(failed.get(key) or f"{ref}: {failed[ref]}"))
                return
            row.ours = median([f[index] for f in figures[key]])
            row.ref = median([f[index] for f in figures[ref]])
            row.rounds = ROUNDS
            add(row)

        fill(pipelined, "pipelined", "h2load")
        fill(sequential, "sequential", "wrk")
        if growth is not None:
            if "pipelined" in failed or "pipelined-small" in failed:
                add(growth.unavailable(failed.get("pipelined") or failed["pipelined-small"]))
            else:
                # Seconds per request at MANY over seconds per request at REQUESTS.
                growth.ours = median([1 / f[0] for f in figures["pipelined"]]) / median(
                    [1 / f[0] for f in figures["pipelined-small"]])
                growth.rounds = ROUNDS
                add(growth)
            fill(rss, "pipelined", "h2load", index=1)


def memory_group(quilvane, image, server):
    reason = probe(quilvane, image, server, server.url("small/f00000"))
    sizes = ((FILE_MIB, "large.bin"), (SMALL_MIB, "medium.bin"))
    rows = {}
    if SMALL_MIB == FILE_MIB:
        sizes = sizes[:1]
    for mib, path in sizes:
        row = Row("footprint", f"peak RSS, {mib} MiB download to a file", "MiB",
                  ref_name="curl", goal=("<=", 64))
        rows[mib] = row
        if reason:
            add(row.unavailable(reason))
            continue
        target = os.path.join(server.work, "download.out")
        url = server.url(path)

        def measure(argv):
            try:
                return download(argv, mib * MIB)[1]
            finally:
                if os.path.exists(target):
                    os.unlink(target)

        figures, failed = alternate({
            "quilvane": lambda: measure(quilvane_argv(quilvane, image, server, [url], target)),
            "curl": lambda: measure(curl_argv(server, [url], target)),
        })
        if failed:
            add(row.unavailable("; ".join(f"{k}: {v}" for k, v in failed.items())))
            continue
        row.ours, row.ref, row.rounds = median(figures["quilvane"]), median(figures["curl"]), ROUNDS
        add(row)
    big, small = rows[FILE_MIB], rows.get(SMALL_MIB)
    if small is not None and small is not big and big.ours is not None and small.ours is not None:
        big.note = f"{big.ours - small.ours:+.1f} MiB against the {SMALL_MIB} MiB download"


def footprint_group(server, plain_reason, tls_reason):
    image = os.path.join(BUILD, "Quilvane.efi")
    row = Row("footprint", "Quilvane.efi, built for size (-Os)", "KiB", goal=("<=", 64))
    if os.path.isfile(image):
        row.ours, row.rounds = os.path.getsize(image) / 1024, 1
        add(row)
    else:
        add(row.unavailable("Quilvane.efi not built"))

    program = os.path.join(BUILD, "bench", "bench_footprint")
    cases = (("HTTP", server.url("large.bin"), 64, plain_reason),
             ("HTTPS TLS 1.3", server.url("large.bin", "https", server.tls13), 160, tls_reason))
    for label, url, budget, reason in cases:
        row = Row("footprint", f"pool high-water, one child, {label} download", "KiB",
                  goal=("<=", budget))
        if not os.access(program, os.X_OK):
            add(row.unavailable("bench_footprint not built"))
            continue
        if reason:
            add(row.unavailable(reason))
            continue
        argv = [program, "--cacert", server.ca, url]
        figures = []
        for _ in range(ROUNDS):
            r = run(argv)
            if r.code != 0:
                reason = why(r)
                break
            figures.append(json.loads(r.stdout)["high_water_bytes"] / 1024)
        if reason:
            add(row.unavailable(reason))
            continue
        row.ours, row.rounds = median(figures), len(figures)
        row.note = "beyond the pool in use before CreateChild"
        add(row)


# ---------------------------------------------------------------------------------------------
# Output

COLUMNS = ["benchmark", "quilvane", "reference", "against", "unit", "ratio", "goal", "met",
           "rounds", "note"]


def cells(row):
    def num(x):
        if x is None:
            return "-"
        return f"{x:.3g}" if abs(x) < 100 else f"{x:.0f}"
    return [row.name, num(row.ours), num(row.ref), row.ref_name or "-", row.unit,
            "-" if row.ratio is None else f"{row.ratio:.2f}", row.goal_text or "-",
            row.met or "-", str(row.rounds), row.note]


def write_table(path):
    table = [COLUMNS] + [cells(r) for r in ROWS]
    widths = [max(len(line[i]) for line in table) for i in range(len(COLUMNS) - 1)]
    lines = []
    for n, line in enumerate(table):
        lines.append("  ".join(c.ljust(w) for c, w in zip(line, widths)) + "  " + line[-1])
        if n == 0:
            lines.append("-" * (sum(widths) + 2 * len(widths) + 4))
    text = "\n".join(l.rstrip() for l in lines) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return text


def write_csv(path):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(COLUMNS)
        for r in ROWS:
            w.writerow([r.name, "" if r.ours is None else f"{r.ours:.6g}",
                        "" if r.ref is None else f"{r.ref:.6g}", r.ref_name, r.unit,
                        "" if r.ratio is None else f"{r.ratio:.4f}", r.goal_text, r.met,
                        r.rounds, r.note])


def write_chart(path):
    """Two panels: speed relative to the reference (1 = the same), with each goal marked; and
    footprint as a share of its budget (1 = the budget). Green: goal met; red: missed; blue: no
    goal; grey: not measured."""
    if not shutil.which("gnuplot"):
        log("gnuplot missing: no chart")
        return None

    def colour(r):
        if r.ours is None:
            return "0x999999"
        return {"yes": "0x2e8b57", "NO": "0xcc3333"}.get(r.met, "0x4477aa")

    speed, foot = [], []
    for r in ROWS:
        label = r.name.replace('"', "'") + ("" if r.ours is not None else " (n/a)")
        if r.group in ("speed", "cpu") and r.ref_name:
            goal = r.goal[1] if r.goal else "NaN"
            value = r.ratio if r.ratio is not None else "NaN"
            speed.append(f'"{label}" {value} {goal} {colour(r)}')
        elif r.group == "footprint" and r.goal:
            share = r.ours / r.goal[1] if r.ours is not None else "NaN"
            foot.append(f'"{label}" {share} 1 {colour(r)}')

    def panel(name, lines, title, marker):
        data = os.path.join(RESULTS, f"chart-{name}.dat")
        with open(data, "w") as f:
            f.write("\n".join(lines) + "\n")
        text = [f'set title "{title}"', f"set yrange [{len(lines) - 0.5}:-0.5]"]
        if not any(l.rsplit(" ", 3)[1] != "NaN" for l in lines):
            text += ["set xrange [0:1]", 'set label 1 "no figures yet" at graph 0.5,0.5 center',
                     f'plot "{data}" using (NaN):0:ytic(1) notitle', "unset label 1"]
        else:
            text += ["set xrange [0:*]",
                     f'plot "{data}" using (0):0:(0):2:($0-0.35):($0+0.35):4:ytic(1) '
                     "with boxxyerror lc rgb variable notitle, \\",
                     f'     "" using 3:0 with points pt 9 ps 1.8 lc rgb "black" title "{marker}", \\',
                     '     "" using 2:0:(sprintf("%.2f", $2)) with labels left offset 0.6,0 '
                     "notitle"]
        return "\n".join(text)

    height = 200 + 30 * (len(speed) + len(foot))
    stamp = time.strftime("%Y-%m-%d %H:%M")
    script = "\n".join([
        f'set terminal pngcairo size 1100,{height} font "sans,10"',
        f'set output "{path}"',
        f'set multiplot layout 2,1 title "Quilvane benchmarks, {stamp}, medians of {ROUNDS} rounds"',
        "set style fill solid 0.8 border -1",
        "set grid xtics",
        "set ytics nomirror",
        "set key below",
        "set lmargin 52",
        "set offsets 0, 0.08, 0, 0",
        panel("speed", speed or ['"none" NaN NaN 0x999999'],
              "Against the tool or library people would use instead (1 = the same; CPU rows: "
              "lower is better)",
              "goal"),
        panel("footprint", foot or ['"none" NaN NaN 0x999999'],
              "Footprint as a share of its budget (1 = the budget)", "budget"),
        "unset multiplot", ""])
    gp = os.path.join(RESULTS, "chart.gp")
    with open(gp, "w") as f:
        f.write(script)
    r = run(["gnuplot", gp], timeout=60)
    if r.code != 0:
        log(f"gnuplot failed: {why(r)}")
        return None
    return path


def main():
    os.makedirs(RESULTS, exist_ok=True)
    log(f"rounds {ROUNDS}, file {FILE_MIB} MiB, {REQUESTS} requests, groups {','.join(sorted(ONLY))}")
    if "micro" in ONLY:
        micro_group()
    loopback = loopback_group() if "loopback" in ONLY else None

    quilvane, image = find_quilvane(), find_image()
    work = tempfile.mkdtemp(prefix="quilvane-bench.")
    os.chmod(work, 0o755)
    server = Server(work)
    try:
        if ONLY & {"http", "https", "buffer", "rate", "many", "memory", "footprint"}:
            try:
                server.start()
            except (OSError, RuntimeError) as e:
                global SERVER_ERROR
                SERVER_ERROR = f"nginx: {e}".strip()[:120]
                server.tls_error = SERVER_ERROR
        if "http" in ONLY:
            http_group(quilvane, image, server, loopback)
        if "https" in ONLY:
            https_group(quilvane, image, server)
        if "buffer" in ONLY:
            buffer_group(quilvane, image, server)
        if "rate" in ONLY:
            rate_group(quilvane, image, server)
        if "many" in ONLY:
            many_group(quilvane, image, server)
        if "memory" in ONLY:
            memory_group(quilvane, image, server)
        if "footprint" in ONLY:
            plain = probe(quilvane, image, server, server.url("small/f00000"))
            tls = server.tls_error or probe(quilvane, image, server,
                                            server.url("small/f00000", "https", server.tls13))
            footprint_group(server, plain, tls)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    text = write_table(os.path.join(RESULTS, "results.txt"))
    write_csv(os.path.join(RESULTS, "results.csv"))
    chart = write_chart(os.path.join(RESULTS, "results.png"))
    print(text, end="")
    print(f"\nwritten: {os.path.join(RESULTS, 'results.csv')}"
          + (f", {chart}" if chart else "") + f", {os.path.join(RESULTS, 'results.txt')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
