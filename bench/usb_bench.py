#!/usr/bin/env python3
"""The USB transport over FIFOs, each figure beside its reference:

- UploadFwp of a 64 MiB package the cache already holds (so no extraction):
  from the request's first byte to the answer, against `cat` of the same
  bytes through a FIFO into `openssl dgst -sha256` (goal: at most 1.1x);
  the first upload, which waits for the extraction, is printed too;
- GetFileRaw of a 32 MiB crash bundle: throughput from the request to the
  last byte, against `cat` of the bundle file through a FIFO read by this
  script (goal: at least 0.9x).

Usage: usb_bench.py --gate build-bench/vantic_gate [--runs N]"""

import argparse
import hashlib
import io
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import usb_frames as u  # noqa: E402

MIB = 1 << 20
ENTRY = "vantic-device-vela4"

# Writes a 32 MiB core that does not compress, then fails.
DUMPING_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
head -c 33554432 /dev/urandom > core.$$
exit 3
"""
QUIET_FIRMWARE = "#!/bin/sh\nexit 0\n"


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def package(firmware, padding):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for name, data, mode in ((ENTRY, firmware.encode(), 0o755), ("pad.bin", padding, 0o644)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class Gate:
    def __init__(self, gate, tmp):
        self.tmp = tmp
        self.data = os.path.join(tmp, "data")
        self.root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(self.root, "proc/sys/kernel"))
        with open(os.path.join(self.root, "proc/sys/kernel/core_pattern"), "w") as f:
            f.write("core.%p\n")
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        for stub in ("systemctl", "StartVpu", "hailortcli", "dmesg", "journalctl", "python3"):
            path = os.path.join(bin_dir, stub)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        config = {"host": "127.0.0.1", "discoveryHost": "127.0.0.1",
                  "discoveryPort": free_port(socket.SOCK_DGRAM),
                  "httpPort": free_port(socket.SOCK_STREAM),
                  "versionPort": free_port(socket.SOCK_STREAM), "board": "vela4-mainline",
                  "serial": "bench", "tempDir": os.path.join(tmp, "run"), "dataDir": self.data,
                  "rootDir": self.root, "usbEndpointDir": os.path.join(tmp, "usb"),
                  "loggingLevel": "INFO"}
        config_path = os.path.join(tmp, "gate.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.host = u.UsbHost(config["usbEndpointDir"])
        env = dict(os.environ, VANTIC_GATE_CONFIG=config_path,
                   PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.log_path = os.path.join(tmp, "gate.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([gate], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log, env=env,
                                         start_new_session=True)
        wait_for(self.link_opened, 20, "the USB link")

    def link_opened(self):
        with open(self.log_path, "rb") as f:
            return b"USB endpoints opened" in f.read()

    def close(self):
        self.host.close()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def create(self):
        doc = {"name": "bench", "fwp_version": None, "library_version": "L", "protected": False}
        r = self.host.call(u.CREATE_SESSION, json.dumps(doc))
        assert r.ok, r
        return json.loads(r.payload)["id"]

    def state(self, sid):
        r = self.host.call(u.GET_STATE, sid)
        return json.loads(r.payload)["state"] if r.ok else None


def timed_upload(gate, sid, pkg):
    payload = u.upload_payload(sid, pkg)
    started = time.perf_counter()
    # Header and payload in two writes: joining them would copy 64 MiB in the
    # timed span, which `cat` does not pay.
    gate.host.send(u.header(u.UPLOAD_FWP, len(payload)))
    gate.host.send(payload)
    r = gate.host.response(120)
    return time.perf_counter() - started, r


def through_fifo(path, drain):
    """Seconds to `cat` the file into a FIFO that `drain(fifo)` empties, and
    what `drain` returned."""
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        started = time.perf_counter()
        cat = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", path, fifo])
        result = drain(fifo)
        cat.wait()
        return time.perf_counter() - started, result


def openssl_sha256(fifo):
    subprocess.run(["openssl", "dgst", "-sha256", fifo], stdout=subprocess.DEVNULL, check=True)


def read_into(fd, buffer, n):
    """Reads at most n bytes into `buffer` (of at least 1 MiB) in one read.
    Reads into the same memory each time: a new 1 MiB object per read (mapped,
    faulted in and unmapped by the allocator) costs more than the pipe's copy
    and would make the reader, not the writer, the measured limit."""
    return os.readv(fd, [memoryview(buffer)[:n]])


def read_mebibytes(fifo):
    """Reads the FIFO in reads of up to 1 MiB, as the host client does; the
    bytes read."""
    total = 0
    buffer = bytearray(MIB)
    fd = os.open(fifo, os.O_RDONLY)
    try:
        while True:
            n = read_into(fd, buffer, MIB)
            if not n:
                return total
            total += n
    finally:
        os.close(fd)


def bench_upload(gate, runs):
    pkg = package(QUIET_FIRMWARE, os.urandom(64 * MIB - 20480))
    assert len(pkg) <= 64 * MIB, len(pkg)
    checksum = hashlib.sha256(pkg).hexdigest()
    path = os.path.join(gate.tmp, "pkg.tar")
    with open(path, "wb") as f:
        f.write(pkg)
    sid = gate.create()
    first, r = timed_upload(gate, sid, pkg)
    # The USB budget is short: a long extraction answers a failure while it
    # goes on; the cached runs below need it finished.
    marker = os.path.join(gate.data, "fwcache", checksum + ".complete")
    wait_for(lambda: os.path.exists(marker), 120, "the extraction")
    cached = []
    for _ in range(runs):
        sid = gate.create()
        seconds, r = timed_upload(gate, sid, pkg)
        assert r.ok, r
        cached.append(seconds)
    reference = [through_fifo(path, openssl_sha256)[0] for _ in range(runs)]
    g, ref = statistics.median(cached), statistics.median(reference)
    print("UploadFwp 64 MiB over FIFOs, cached package ({} runs): median {:.3f} s; "
          "cat | openssl dgst -sha256 through a FIFO: median {:.3f} s; ratio {:.2f}x "
          "(goal <= 1.1x)".format(runs, g, ref, g / ref))
    print("  first upload, with its extraction: {:.3f} s (answer status {})".format(
        first, r.status if r else "?"))


def bench_raw(gate, runs):
    sid = gate.create()
    r = gate.host.call(u.UPLOAD_FWP, u.upload_payload(sid, package(DUMPING_FIRMWARE, b"")),
                       timeout=60)
    assert r.ok, r
    gate.host.call(u.START_SESSION, sid)
    wait_for(lambda: gate.state(sid) == "CRASHED", 60, "the crash")
    path = "/api/v1/sessions/{}/core_dump".format(sid)
    wait_for(lambda: gate.host.call(u.GET_FILE_RAW, path, timeout=60).ok, 60, "the bundle")
    times = []
    size = 0
    for _ in range(runs):
        # The payload is read as the reference reads its FIFO: plain blocking
        # reads of up to 1 MiB, with no per-read timeout.
        started = time.perf_counter()
        gate.host.request(u.GET_FILE_RAW, path)
        status, size = struct.unpack("<II", gate.host.read_exact(8, 60))
        assert status == 0
        left = size
        buffer = bytearray(MIB)  # one per transfer, as read_mebibytes has
        while left > 0:
            n = read_into(gate.host.inp, buffer, min(left, MIB))
            assert n, "ep1 closed"
            left -= n
        times.append(time.perf_counter() - started)
    crashes = os.path.join(gate.data, "crashes")
    (bundle_dir,) = [d for d in os.listdir(crashes) if not d.startswith(".")]
    with open(os.path.join(crashes, bundle_dir, "bundle.json")) as f:
        index = json.load(f)
    reference = [through_fifo(index["full"]["path"], read_mebibytes) for _ in range(runs)]
    g = size / statistics.median(times) / MIB
    ref = statistics.median(r[1] / r[0] for r in reference) / MIB
    print("GetFileRaw of a {:.1f} MiB bundle ({} runs): median {:.0f} MiB/s; cat through a "
          "FIFO: median {:.0f} MiB/s; ratio {:.2f}x (goal >= 0.9x)".format(
              size / MIB, runs, g, ref, g / ref))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gate", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        gate = Gate(os.path.abspath(args.gate), tmp)
        try:
            bench_upload(gate, args.runs)
            bench_raw(gate, args.runs)
        finally:
            gate.close()


if __name__ == "__main__":
    main()
