#!/usr/bin/env python3
"""The firmware developer's loop as the user sees it, through the host tool
against a gate on loopback, each figure beside its floor:

- first run: a 64 MiB package (a random blob and an entry that prints one
  line at once) into a gate with an empty cache, from starting
  `vantic_gate_host run` to that line on the tool's standard output; the
  floor is the same bytes written to a file on the same file system, hashed
  with SHA-256, unpacked with `tar -x`, the package file deleted, one
  `syncfs` of the unpacked tree's file system (the gate makes an entry
  durable before it is visible, so the floor does that work too) and the
  entry started until its first line, one after the other (goal: at most
  1.0x the floor);
- second run: the same package again, which the gate holds in its cache
  (goal: at most the floor's exec-to-first-line plus the hooks' own time,
  none here, plus 30 ms). The package was packed before the loop began, as
  a developer's is, so the tool's checksum memo (kept in this run's own
  directory) knows it after the first run;
- end: a firmware that exits at once, from its exit to the tool's exit
  (goal: at most 50 ms);
- log latency: a firmware writes a line with its clock time every 10 ms for
  10 s; `log -f` stamps each line as it arrives: p99 of the delays (goal: at
  most 5 ms).

Usage: run_loop.py --gate build-bench/vantic_gate [--host PATH] [--runs N]"""

import argparse
import ctypes
import hashlib
import io
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

MIB = 1 << 20
# The rid-av1 board's entry executable.
ENTRY = "vantic-device-vela4"
STUBS = ("systemctl", "StartVpu", "hailortcli", "mender", "reboot", "dmesg", "logcat", "logread",
         "journalctl", "python3")

FIRST_LINE_FIRMWARE = "#!/bin/sh\necho first\n"
# The firmware's last act is the clock reading: `date` replaces the shell.
ENDING_FIRMWARE = "#!/bin/sh\necho up\nexec date +%s%N > {stamp}\n"
# Python by its absolute path: the gate's PATH starts with the stubs.
TICKING_FIRMWARE = """#!/usr/bin/python3
import os, time
watchdog = int(os.environ["VANTIC_GATE_WATCHDOG_FD"])
os.write(watchdog, b".")
start = time.monotonic()
n = 0
while n < {lines}:
    n += 1
    os.write(1, "{{}}\\n".format(time.time_ns()).encode())
    if n % 100 == 0:
        os.write(watchdog, b".")
    time.sleep(max(0.0, start + n * 0.010 - time.monotonic()))
"""


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def package_bytes(firmware, padding=b""):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        members = [(ENTRY, firmware.encode(), 0o755)]
        if padding:
            members.append(("blob.bin", padding, 0o644))
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


LIBC = ctypes.CDLL(None, use_errno=True)


def syncfs(path):
    """Writes out the file system that holds `path`, as the gate's one sync
    of an unpacked tree does; os.sync would write out every file system."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "syncfs {}: {}".format(path, os.strerror(err)))
    finally:
        os.close(fd)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


class Gate:
    """A gate with its own directories, loopback ports and PATH stubs."""

    def __init__(self, gate, host, tmp):
        self.host_tool = host
        self.tmp = tmp
        self.data = os.path.join(tmp, "data")
        root = os.path.join(tmp, "root")
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(root)
        os.makedirs(bin_dir)
        for stub in STUBS:
            path = os.path.join(bin_dir, stub)
            write_file(path, b"#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        self.port = free_port(socket.SOCK_STREAM)
        config = {"host": "127.0.0.1", "discoveryHost": "127.0.0.1",
                  "discoveryPort": free_port(socket.SOCK_DGRAM), "httpPort": self.port,
                  "httpsPort": self.port, "versionPort": free_port(socket.SOCK_STREAM),
                  "board": "rid-av1", "serial": "bench", "tempDir": os.path.join(tmp, "run"),
                  "dataDir": self.data, "rootDir": root, "loggingLevel": "INFO"}
        config_path = os.path.join(tmp, "gate.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, VANTIC_GATE_CONFIG=config_path,
                   PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("NOTIFY_SOCKET", None)
        self.log_path = os.path.join(tmp, "gate.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([gate], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log, env=env,
                                         start_new_session=True)
        wait_for(self.listening, 20, "the gate's HTTP listener")

    def listening(self):
        with open(self.log_path, "rb") as f:
            return "http listening on 127.0.0.1:{}".format(self.port).encode() in f.read()

    def tool(self, *args, stdout=subprocess.PIPE):
        """The host tool against this gate; the caller waits for it. Its
        checksum memo lives beside the gate's directories."""
        return subprocess.Popen([self.host_tool, "--gate", "127.0.0.1:{}".format(self.port)] +
                                list(args), stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, XDG_CACHE_HOME=self.tmp))

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        # Firmware and session runners are in sessions of their own; they
        # end by themselves, as every firmware here does.


def time_to_first_line(gate, package, *options):
    """Seconds from starting `run` to the first line on its standard output;
    the tool must then end with status 0."""
    started = time.perf_counter()
    tool = gate.tool("run", *options, package)
    line = tool.stdout.readline()
    seconds = time.perf_counter() - started
    rest, err = tool.communicate(timeout=120)
    if tool.returncode != 0 or not line:
        raise RuntimeError("run ended {}: {!r} {!r}".format(tool.returncode, line + rest, err))
    return seconds


def floor_once(tmp, data):
    """The steps the gate takes for a first run, one after the other, with
    nothing between them: (total seconds, exec-to-first-line seconds)."""
    work = tempfile.mkdtemp(dir=tmp)
    path = os.path.join(work, "pkg.tar")
    unpacked = os.path.join(work, "x")
    os.makedirs(unpacked)
    started = time.perf_counter()
    write_file(path, data)
    digest = hashlib.sha256()
    with open(path, "rb", buffering=0) as f:
        while True:
            chunk = f.read(MIB)
            if not chunk:
                break
            digest.update(chunk)
    subprocess.run(["tar", "-x", "-f", path, "-C", unpacked], check=True)
    # The package file is not kept, and deleting it first spares the sync
    # its pages, as the gate does with its staged upload.
    os.unlink(path)
    syncfs(unpacked)
    exec_started = time.perf_counter()
    entry = subprocess.Popen([os.path.join(unpacked, ENTRY)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, cwd=unpacked)
    entry.stdout.readline()
    ended = time.perf_counter()
    entry.communicate()
    subprocess.run(["rm", "-rf", work], check=True)
    return ended - started, ended - exec_started


def bench_runs(gate_exe, host_exe, tmp, runs):
    data = package_bytes(FIRST_LINE_FIRMWARE, os.urandom(64 * MIB - 20480))
    assert len(data) <= 64 * MIB, len(data)
    package = os.path.join(tmp, "pkg.tar")
    write_file(package, data)
    floors, execs, firsts, seconds = [], [], [], []
    for _ in range(runs):
        total, exec_part = floor_once(tmp, data)
        floors.append(total)
        execs.append(exec_part)
    # The tool memoises only the checksum of a package whose last change has
    # settled (2 s).
    settled = os.stat(package).st_ctime + 2.2
    time.sleep(max(0.0, settled - time.time()))
    for _ in range(runs):
        home = tempfile.mkdtemp(dir=tmp)
        gate = Gate(gate_exe, host_exe, home)
        try:
            firsts.append(time_to_first_line(gate, package))
            seconds.append(time_to_first_line(gate, package))
        finally:
            gate.close()
            subprocess.run(["rm", "-rf", home], check=True)
    first, floor = statistics.median(firsts), statistics.median(floors)
    ratio = first / floor
    print("run-loop first: {:.3f} s, floor {:.3f} s, ratio {:.2f} (goal <= 1.0)".format(
        first, floor, ratio))
    verdict(ratio <= 1.0, "first runs {} s; floors {} s".format(listed(firsts), listed(floors)))
    limit = statistics.median(execs) * 1000 + 30
    second = statistics.median(seconds) * 1000
    print("run-loop second: {:.1f} ms, goal <= {:.1f} ms".format(second, limit))
    verdict(second <= limit,
            "second runs {} ms; the floor's exec to first line {} ms, hooks 0 ms (the package "
            "has none)".format(listed(seconds, 1000, 1), listed(execs, 1000, 1)))


def bench_end_and_latency(gate_exe, host_exe, tmp, runs, seconds):
    home = tempfile.mkdtemp(dir=tmp)
    gate = Gate(gate_exe, host_exe, home)
    try:
        ends = []
        for i in range(max(runs, 5)):
            stamp = os.path.join(tmp, "ended-{}".format(i))
            package = os.path.join(tmp, "end-{}.tar".format(i))
            write_file(package, package_bytes(ENDING_FIRMWARE.format(stamp=stamp)))
            tool = gate.tool("run", package)
            out, err = tool.communicate(timeout=120)
            tool_ended = time.time_ns()
            if tool.returncode != 0:
                raise RuntimeError("run ended {}: {!r}".format(tool.returncode, err))
            with open(stamp) as f:
                ends.append((tool_ended - int(f.read())) / 1e9)
        end = statistics.median(ends) * 1000
        print("run-loop end: {:.1f} ms (goal <= 50)".format(end))
        verdict(end <= 50, "each run {} ms".format(listed(ends, 1000, 1)))

        lines = int(seconds * 100)
        package = os.path.join(tmp, "ticks.tar")
        write_file(package, package_bytes(TICKING_FIRMWARE.format(lines=lines)))
        detach = gate.tool("run", "--detach", package)
        out, err = detach.communicate(timeout=120)
        if detach.returncode != 0:
            raise RuntimeError("run --detach ended {}: {!r}".format(detach.returncode, err))
        sid = out.decode().split()[1]
        follower = gate.tool("log", "-f", sid)
        delays = []
        pending = b""
        fd = follower.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            arrived = time.time_ns()
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            delays.extend((arrived - int(line)) / 1e6 for line in complete if line)
        follower.wait(timeout=60)
        delays.sort()
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
        print("log latency p99: {:.2f} ms (goal <= 5)".format(p99))
        verdict(p99 <= 5, "{} lines of {}; median {:.2f} ms, max {:.2f} ms".format(
            len(delays), lines, statistics.median(delays), delays[-1]))
    finally:
        gate.close()


def listed(values, scale=1, digits=3):
    return ", ".join("{:.{}f}".format(v * scale, digits) for v in values)


def verdict(met, detail):
    print("  {}: {}".format("met" if met else "MISSED", detail))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gate", required=True)
    parser.add_argument("--host", help="the host tool (default: beside the gate)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="how long the log latency firmware writes")
    args = parser.parse_args()
    gate = os.path.abspath(args.gate)
    host = os.path.abspath(args.host or os.path.join(os.path.dirname(gate), "vantic_gate_host"))
    print("run-loop benchmark: {} and {}, {} runs, load average {:.2f} at the start".format(
        gate, host, args.runs, os.getloadavg()[0]))
    with tempfile.TemporaryDirectory() as tmp:
        bench_runs(gate, host, tmp, args.runs)
        bench_end_and_latency(gate, host, tmp, args.runs, args.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
