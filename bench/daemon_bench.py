#!/usr/bin/env python3
"""Daemon start-up and idle memory.

- startup: from the process start to the "READY=1" datagram on a notification
  socket, with empty runtime and data directories (goal: under 5 ms);
- idle RSS: VmRSS of the ready gate after it has idled for a second (goal:
  under 5 MiB), with the resident share of each mapped file.

Usage: daemon_bench.py --gate build-bench/vantic_gate [--runs N]"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_kib(pid):
    """VmRSS, RssAnon and RssFile of a process, in KiB."""
    out = {}
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(line.split()[1])
    return out


def mapped_files_kib(pid):
    """Resident KiB of each file the process maps, largest first."""
    rss = {}
    name = None
    with open("/proc/{}/smaps".format(pid)) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].endswith(":"):  # a mapping's first line
                name = fields[5] if len(fields) > 5 and fields[5].startswith("/") else None
            elif fields and fields[0] == "Rss:" and name:
                rss[name] = rss.get(name, 0) + int(fields[1])
    return sorted(rss.items(), key=lambda item: -item[1])


def exec_only_ms(gate, runs):
    """Start and end of `gate --version`: the loader's share of start-up."""
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run([gate, "--version"], stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def one_run(gate, idle_seconds):
    with tempfile.TemporaryDirectory() as tmp:
        config = {"host": "127.0.0.1", "discoveryHost": "127.0.0.1",
                  "discoveryPort": free_port(socket.SOCK_DGRAM),
                  "httpPort": free_port(socket.SOCK_STREAM), "board": "rid-av1",
                  "serial": "bench", "tempDir": os.path.join(tmp, "run"),
                  "dataDir": os.path.join(tmp, "data"), "rootDir": tmp}
        config_path = os.path.join(tmp, "gate.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        notify_path = os.path.join(tmp, "notify.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind(notify_path)
            sock.settimeout(10)
            env = dict(os.environ, VANTIC_GATE_CONFIG=config_path, NOTIFY_SOCKET=notify_path)
            started = time.perf_counter()
            p = subprocess.Popen([gate], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            try:
                msg = sock.recv(64)
                ready = time.perf_counter() - started
                if msg != b"READY=1":
                    raise RuntimeError("unexpected notification {!r}".format(msg))
                rss = None
                if idle_seconds:
                    time.sleep(idle_seconds)
                    rss = memory_kib(p.pid)
                    rss["files"] = mapped_files_kib(p.pid)
                return ready, rss
            finally:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gate", required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    gate = os.path.abspath(args.gate)

    one_run(gate, 0)  # warm the page cache
    times = sorted(one_run(gate, 0)[0] * 1000 for _ in range(args.runs))
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print("startup to READY=1 (empty directories, {} runs): median {:.2f} ms, min {:.2f} ms, "
          "p90 {:.2f} ms (goal < 5 ms)".format(len(times), statistics.median(times), times[0],
                                               p90))
    print("for comparison, exec and exit of --version: median {:.2f} ms".format(
        exec_only_ms(gate, args.runs)))
    rss = one_run(gate, 1.0)[1]
    print("idle VmRSS after READY=1 and 1 s idle: {} KiB = {:.2f} MiB (goal < 5 MiB); "
          "anonymous {} KiB, file-backed {} KiB".format(rss["VmRSS"], rss["VmRSS"] / 1024,
                                                       rss["RssAnon"], rss["RssFile"]))
    print("mapped files ({}), resident KiB:".format(len(rss["files"])))
    for path, kib in rss["files"]:
        print("  {:6d}  {}".format(kib, path))


if __name__ == "__main__":
    main()
