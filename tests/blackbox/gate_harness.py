"""Shared pieces of the daemon black-box tests: a temporary gate home with its
configuration, board tree, PATH stubs and notification socket; a daemon process
whose log is a file; hand-seeded sessions with a real session runner; /proc
identity. Everything a test starts is killed by `Home.close`."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TIMEOUT = 20

# Programs the gate may run on a board; none of them may reach the machine's own.
STUBBED = ["systemctl", "StartVpu", "hailortcli", "mender", "reboot", "dmesg", "logcat",
           "logread", "journalctl", "python3"]

DISCOVERY_REQUEST = struct.pack("<I", 1)


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ticks(pid):
    """Field 22 of /proc/<pid>/stat, or None when the process is gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return int(fields[19])


def wait_until(predicate, timeout=TIMEOUT, step=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def now_ms():
    return int(time.time() * 1000)


def session_record(sid, **changes):
    """session.json as the controller writes it: 16 keys, 2-space indent."""
    rec = {"v": 1, "id": str(sid), "name": None, "claimed_checksum": None, "fwp_version": None,
           "library_version": "bb-1.0", "protected": None, "stop_qmmf_server": False,
           "transport": "http", "created_unix_ms": now_ms(), "checksum": None,
           "started_unix_ms": now_ms(), "stopped_unix_ms": None, "destroyed_unix_ms": None,
           "termination": None, "detached": False}
    rec.update(changes)
    return json.dumps(rec, indent=2)


class Gate:
    """One daemon process; its standard error goes to a file read by the test."""

    def __init__(self, home, name):
        self.home = home
        self.log_path = os.path.join(home.tmp, name + ".log")
        self._log = open(self.log_path, "wb")
        env = dict(home.env)
        self.proc = subprocess.Popen([home.gate], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log, env=env,
                                     start_new_session=True)
        self._log.close()
        home.processes.append(self.proc)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return self.log().splitlines()

    def wait_line(self, text, timeout=TIMEOUT):
        def found():
            for line in self.lines():
                if text in line:
                    return line
            if self.proc.poll() is not None:
                raise AssertionError("gate exited {} before logging {!r}:\n{}".format(
                    self.proc.returncode, text, self.log()))
            return None
        return wait_until(found, timeout, what=repr(text))

    def wait_ready(self, timeout=TIMEOUT):
        return self.wait_line("ready on board", timeout)

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=TIMEOUT)


class Home:
    """A temporary directory holding everything one gate needs."""

    def __init__(self, gate, board="rid-av1", notify=False, **config):
        self.gate = gate
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.processes = []
        self.groups = []
        self.runtime = os.path.join(self.tmp, "run")
        self.data = os.path.join(self.tmp, "data")
        self.root = os.path.join(self.tmp, "root")
        self.bin = os.path.join(self.tmp, "bin")
        self.calls = os.path.join(self.tmp, "stub-calls")
        os.makedirs(self.root)
        os.makedirs(self.bin)
        for name in STUBBED:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$0 $*" >> {}\nexit 0\n'.format(self.calls))
            os.chmod(path, 0o755)
        self.discovery_port = free_port()
        self.http_port = free_port(socket.SOCK_STREAM)
        self.serial = "bb-serial-1"
        self.config = {"host": "127.0.0.1", "discoveryHost": "127.0.0.1",
                       "discoveryPort": self.discovery_port, "httpPort": self.http_port,
                       "httpsPort": self.http_port, "loggingLevel": "INFO", "board": board,
                       "serial": self.serial, "tempDir": self.runtime, "dataDir": self.data,
                       "rootDir": self.root}
        self.config.update(config)
        self.config_path = os.path.join(self.tmp, "gate.json")
        self.write_config()
        self.env = dict(os.environ, VANTIC_GATE_CONFIG=self.config_path,
                        PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.env.pop("NOTIFY_SOCKET", None)
        self.notify_sock = None
        if notify:
            path = os.path.join(self.tmp, "notify.sock")
            self.notify_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify_sock.bind(path)
            self.env["NOTIFY_SOCKET"] = path

    def write_config(self):
        with open(self.config_path, "w") as f:
            json.dump(self.config, f)

    def start(self, name="gate"):
        return Gate(self, name)

    def sessions(self):
        try:
            return sorted(os.listdir(os.path.join(self.runtime, "sessions")))
        except FileNotFoundError:
            return []

    def discover(self, timeout=TIMEOUT):
        """The 56-byte discovery answer; the listener may still be binding."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                s.sendto(DISCOVERY_REQUEST, ("127.0.0.1", self.discovery_port))
                try:
                    return s.recv(1500)
                except socket.timeout:
                    continue
        raise AssertionError("no discovery answer")

    def expected_answer(self, state, platform):
        return struct.pack("<I32sIIIIHH", 4, self.serial.encode(), state, 4, platform, 0,
                           self.http_port, self.http_port)

    def track_group(self, pgid):
        self.groups.append(pgid)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for pgid in self.groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.processes:
            try:
                p.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        if self.notify_sock is not None:
            self.notify_sock.close()
        self._tmp.cleanup()


# A firmware that bumps its watchdog every second, and one that never does.
BUMPING_FIRMWARE = ('#!/bin/sh\nwhile :; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 1; done\n')
SILENT_FIRMWARE = "#!/bin/sh\nexec sleep 600\n"


class SeededSession:
    """A session directory written by hand, as a previous gate would have left it."""

    def __init__(self, home, sid, record=True, **record_changes):
        self.home = home
        self.id = str(sid)
        self.dir = os.path.join(home.runtime, "sessions", self.id)
        os.makedirs(self.dir)
        if record:
            self.write("session.json", session_record(sid, **record_changes))
        self.runner = None
        self.cwd = os.path.join(home.tmp, "fw-" + self.id)
        self.entry = os.path.join(self.cwd, "fw_main")

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def write_launch(self, firmware=BUMPING_FIRMWARE):
        os.makedirs(self.cwd, exist_ok=True)
        with open(self.entry, "w") as f:
            f.write(firmware)
        os.chmod(self.entry, 0o755)
        fifo = os.path.join(self.dir, "watchdog")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        spec = {"entry": self.entry, "cwd": self.cwd,
                "env": {"PATH": "/usr/bin:/bin"},
                "stdout_log": os.path.join(self.dir, "stdout.log"), "watchdog_fifo": fifo,
                "oom_score_adj": 0}
        self.write("launch.json", json.dumps(spec, indent=2))

    def launch(self, firmware=BUMPING_FIRMWARE):
        """Starts the real session runner detached, as the launch job does, and
        waits for run.json. Returns (firmware pid, start ticks)."""
        self.write_launch(firmware)
        with open(os.path.join(self.dir, "runner.log"), "ab") as log:
            self.runner = subprocess.Popen([self.home.gate, "--session-runner", self.dir],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=log, start_new_session=True)
        self.home.track_group(self.runner.pid)
        self.home.processes.append(self.runner)
        run = wait_until(lambda: self.read("run.json"), what="run.json of " + self.id)
        return run["firmware_pid"], run["start_ticks"]

    def fake_runner(self):
        """A process that looks like a session runner of this directory in /proc
        but never writes anything."""
        p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)",
                              "--session-runner", self.dir], stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.home.track_group(p.pid)
        self.home.processes.append(p)
        return p

    def write_run(self, pid, runner_pid):
        self.write("run.json", json.dumps({"firmware_pid": pid, "start_ticks": start_ticks(pid),
                                           "runner_pid": runner_pid}, indent=2))

    def write_exit(self, code=None, signal_number=None, spawn_error=None):
        self.write("exit.json", json.dumps({"code": code, "signal": signal_number,
                                            "core_dumped": False, "spawn_error": spawn_error,
                                            "ended_unix_ms": now_ms()}, indent=2))


def alive(pid, ticks):
    return start_ticks(pid) == ticks


def parent_pid(pid):
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            text = f.read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[1])


def firmware_processes(entry):
    """Pids of live processes running the firmware script `entry`. A shell's
    child between its fork and its exec still shows the script's command line;
    it is not another firmware."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if entry.encode() in args and start_ticks(int(name)):
            found.append(int(name))
    return sorted(pid for pid in found if parent_pid(pid) not in found)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""
