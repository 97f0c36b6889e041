#!/usr/bin/env python3
"""HTTP benchmark of the gate, side by side with nginx (one worker) in the same
run, on loopback:

  (a) GET /api/v1/status, one request per connection, with wrk: requests/s and
      p99 latency of the gate and of nginx serving the same 17-byte body
      (mean of alternating runs);
  (b) a 64 MiB firmware package upload, from the first byte sent to the HTTP
      answer, against nginx storing the same body in a file while
      `openssl dgst -sha256` hashes the package beside it: the gate hashes
      during the upload, so the yardstick overlaps its two passes too and
      counts until both are done; the timed gate uploads send a package the
      cache already holds, so no extraction is in the answer;
  (c) the gate's resident memory when idle and its peak during the uploads.

It prints a table and exits 0 whatever the figures: it reports, it does not
gate. Goals: (a) gate >= 90% of nginx's requests/s and p99 <= nginx's;
(b) gate <= 1.1x nginx's store and hash run side by side; (c) peak within 4 MiB
of idle, and a second after the wrk bursts within 1 MiB of the RSS at start.

Usage: python3 bench/http_bench.py --gate ./build-bench/vantic_gate
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import gate_harness as h  # noqa: E402

STATUS_BODY = b'{"status": true}\n'
PACKAGE_BYTES = 64 << 20
UPLOAD_ROUNDS = 3

NGINX_CONF = """
worker_processes 1;
user root;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_timeout 0;
    client_max_body_size 0;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /api/v1/status {{
            default_type application/json;
            return 200 '{{"status": true}}\\n';
        }}
        location /store/ {{
            root {tmp};
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port {}".format(port))


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(port, seconds, threads=2, connections=64):
    out = subprocess.run(
        ["wrk", "-t{}".format(threads), "-c{}".format(connections), "-d{}s".format(seconds),
         "--latency", "-H", "Connection: close",
         "http://127.0.0.1:{}/api/v1/status".format(port)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    text = out.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if not rps or not p99:
        raise SystemExit("cannot read the wrk output:\n" + text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {"rps": float(rps.group(1)), "p99": to_ms(*p99.groups()),
            "errors": sum(int(g) for g in errors.groups()) if errors else 0,
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def post(port, head, body):
    """Sends head and body, reads the answer; returns (seconds, answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        began = time.perf_counter()
        s.sendall(head)
        s.sendall(body)
        answer = h.read_all(s)
        return time.perf_counter() - began, answer


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssSampler:
    """Samples a process's VmRSS every 2 ms while active."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def create_session(home):
    r = home.json_post("/api/v1/sessions", {"library_version": "bench"})
    if r.status != 200:
        raise SystemExit("create failed: {!r}".format(r))
    return r.json()["id"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gate", required=True)
    parser.add_argument("--seconds", type=int, default=10, help="duration of each wrk run")
    parser.add_argument("--rounds", type=int, default=2,
                        help="wrk runs per server; the figures are their means")
    args = parser.parse_args()
    for tool in ("wrk", "nginx", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit("{} is missing: run `bash scripts/deps.sh bench`".format(tool))
    gate_exe = os.path.abspath(args.gate)

    home = h.Home(gate_exe)
    nginx_tmp = tempfile.mkdtemp(prefix="http_bench_nginx_")
    nginx = None
    try:
        gate = home.start_http()
        pid = gate.proc.pid

        nginx_port = h.free_port(socket.SOCK_STREAM)
        os.makedirs(os.path.join(nginx_tmp, "store"))
        conf = os.path.join(nginx_tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=nginx_tmp, port=nginx_port))
        nginx = subprocess.Popen(["nginx", "-p", nginx_tmp, "-c", conf, "-e",
                                  os.path.join(nginx_tmp, "error.log"), "-g", "daemon off;"],
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        wait_port(nginx_port)
        for name, port in (("gate", home.http_port), ("nginx", nginx_port)):
            got = h.Response(h.exchange(port, b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"))
            if got.body != STATUS_BODY or got.header("Content-Type") != "application/json":
                raise SystemExit("{} answers the status with {!r}".format(name, got))
        idle_start = rss_kib(pid)

        # (a) one request per connection, in the order gate, nginx, nginx, gate
        # (and so on), so that a drift of the machine's speed hits both alike.
        ports = {"gate": home.http_port, "nginx": nginx_port}
        for port in ports.values():
            run_wrk(port, 2)  # warm-up
        runs = {"gate": [], "nginx": []}
        for i in range(args.rounds):
            for name in (("gate", "nginx") if i % 2 == 0 else ("nginx", "gate")):
                runs[name].append(run_wrk(ports[name], args.seconds))
        # A burst leaves no lasting memory: a second after the last wrk run
        # (parked connection threads have given their stacks back by then).
        time.sleep(1)
        after_burst = rss_kib(pid)
        status = {name: {key: statistics.mean(r[key] for r in results)
                         for key in ("rps", "p99", "errors", "non2xx")}
                  for name, results in runs.items()}

        # (b) and (c): the package upload.
        # A package just under 64 MiB (the default maxPackageBytes): the entry
        # executable and incompressible filler.
        package = os.path.join(home.tmp, "bench.tar")
        h.make_package(package, "#!/bin/sh\nexec sleep 600\n",
                       files=[("filler.bin", os.urandom(PACKAGE_BYTES - (20 << 10)))])
        with open(package, "rb") as f:
            content = f.read()
        content_type, body = h.multipart([("file", "bench.tar", content)])
        upload_path = "/api/v1/sessions/{}/fwp"

        def gate_upload():
            sid = create_session(home)
            head = ("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                    "\r\n").format(upload_path.format(sid), content_type, len(body)).encode()
            seconds, answer = post(home.http_port, head, body)
            if not answer.endswith(b'{"result": true}\n'):
                raise SystemExit("the upload failed: {!r}".format(answer[:300]))
            return seconds

        first = gate_upload()  # unpacks the package into the cache
        time.sleep(1)
        idle = rss_kib(pid)
        gate_times = []
        with RssSampler(pid) as sampler:
            for _ in range(UPLOAD_ROUNDS):
                gate_times.append(gate_upload())

        nginx_times, store_times, digest_times = [], [], []
        for i in range(UPLOAD_ROUNDS):
            head = ("PUT /store/upload{} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\n"
                    "Content-Length: {}\r\n\r\n").format(i, content_type, len(body)).encode()
            # The hash starts with the upload and runs beside it, as the gate's
            # does; the yardstick is done when both are.
            digest = []

            def hash_package():
                began = time.perf_counter()
                subprocess.run(["openssl", "dgst", "-sha256", package], check=True,
                               stdout=subprocess.DEVNULL)
                digest.append(time.perf_counter() - began)
            began = time.perf_counter()
            hasher = threading.Thread(target=hash_package)
            hasher.start()
            stored, answer = post(nginx_port, head, body)
            hasher.join()
            both = time.perf_counter() - began
            if not answer.startswith(b"HTTP/1.1 201"):
                raise SystemExit("nginx did not store the body: {!r}".format(answer[:300]))
            if not digest:
                raise SystemExit("openssl dgst failed")
            store_times.append(stored)
            digest_times.append(digest[0])
            nginx_times.append(both)
            os.unlink(os.path.join(nginx_tmp, "store", "upload{}".format(i)))

        g, n = status["gate"], status["nginx"]
        gate_up, nginx_up = statistics.median(gate_times), statistics.median(nginx_times)
        rows = [
            ("status: requests/s", "{:.0f}".format(g["rps"]), "{:.0f}".format(n["rps"]),
             "{:.2f}".format(g["rps"] / n["rps"]), ">= 0.90"),
            ("status: p99 latency ms", "{:.2f}".format(g["p99"]), "{:.2f}".format(n["p99"]),
             "{:.2f}".format(g["p99"] / n["p99"]), "<= 1.00"),
            ("status: errors / non-2xx", "{:.0f} / {:.0f}".format(g["errors"], g["non2xx"]),
             "{:.0f} / {:.0f}".format(n["errors"], n["non2xx"]), "", ""),
            ("64 MiB upload s (median of {})".format(UPLOAD_ROUNDS), "{:.3f}".format(gate_up),
             "{:.3f}".format(nginx_up), "{:.2f}".format(gate_up / nginx_up), "<= 1.10"),
            ("  nginx store | sha256 beside it s", "", "{:.3f} | {:.3f}".format(
                statistics.median(store_times), statistics.median(digest_times)), "", ""),
            ("  beside nginx store + sha256, one after the other", "",
             "{:.3f}".format(statistics.median(store_times) + statistics.median(digest_times)),
             "{:.2f}".format(gate_up / (statistics.median(store_times) +
                                        statistics.median(digest_times))), "<= 0.60"),
            ("  first gate upload s (unpacks)", "{:.3f}".format(first), "", "", ""),
            ("gate RSS KiB: at start / idle", "{} / {}".format(idle_start, idle), "", "", ""),
            ("gate RSS KiB: 1 s after the wrk bursts", "{}".format(after_burst), "",
             "+{:.1f} MiB".format((after_burst - idle_start) / 1024), "<= +1.0 MiB"),
            ("gate RSS KiB: upload peak", "{}".format(sampler.peak), "",
             "+{:.1f} MiB".format((sampler.peak - idle) / 1024), "<= +4.0 MiB"),
        ]
        print("HTTP benchmark: gate {} vs nginx {} (1 worker); status: wrk -t2 -c64 -d{}s "
              "with Connection: close, mean of {} runs each".format(
                  gate_exe, nginx_version(), args.seconds, args.rounds))
        widths = [max(len(r[i]) for r in rows + [header()]) for i in range(5)]
        for r in [header()] + rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())
    finally:
        if nginx is not None:
            try:
                os.killpg(nginx.pid, 9)
            except ProcessLookupError:
                pass
            nginx.wait()
        shutil.rmtree(nginx_tmp, ignore_errors=True)
        home.close()
    return 0


def header():
    return ("measure", "gate", "nginx", "ratio", "goal")


def nginx_version():
    out = subprocess.run(["nginx", "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, check=False).stdout
    return out.strip().split("/")[-1]


if __name__ == "__main__":
    sys.exit(main())
