"""Shared pieces of the daemon black-box tests: a temporary gate home with its
configuration, board tree, PATH stubs and notification socket; a daemon process
whose log is a file; hand-seeded sessions with a real session runner; /proc
identity; a raw HTTP client, firmware packages and multipart bodies for the HTTP
suites. Everything a test starts is killed by `Home.close`.

Importing the module makes the test process a child subreaper: session runners
and firmware outlive a killed gate, and as orphans they become children of the
test instead of init's, so that `Home.close` can end them by pid knowing they
are its own."""

import ctypes
import hashlib
import io
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

TIMEOUT = 20

# Programs the gate may run on a board; none of them may reach the machine's own.
STUBBED = ["systemctl", "StartVpu", "hailortcli", "mender", "reboot", "dmesg", "logcat",
           "logread", "journalctl", "python3"]

DISCOVERY_REQUEST = struct.pack("<I", 1)

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, ctypes.c_ulong(1), ctypes.c_ulong(0),
                  ctypes.c_ulong(0), ctypes.c_ulong(0)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(err))


become_subreaper()


def project_version():
    """The project version in CMakeLists.txt, the one source of the version the
    gate reports."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        match = re.search(r"project\(\s*vantic_gate\s+VERSION\s+([0-9.]+)", f.read())
    if match is None:
        raise RuntimeError(f"no project version in {path}")
    return match.group(1)


VERSION = project_version()


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state, ppid,
    pgrp, session, ...), or None when the process is gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def start_ticks(pid):
    """Field 22 of /proc/<pid>/stat, or None when the process is gone."""
    fields = stat_fields(pid)
    if fields is None or fields[0] == "Z":
        return None
    return int(fields[19])


def own_children():
    """(pid, session id) of every child of this process, zombies included."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = stat_fields(int(name))
        if fields is not None and int(fields[1]) == me:
            found.append((int(name), int(fields[3])))
    return found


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
        self.runtime = os.path.join(self.tmp, "run")
        self.data = os.path.join(self.tmp, "data")
        self.root = os.path.join(self.tmp, "root")
        self.bin = os.path.join(self.tmp, "bin")
        self.calls = os.path.join(self.tmp, "stub-calls")
        os.makedirs(self.root)
        os.makedirs(self.bin)
        for name in STUBBED:
            # An OS update whose installer succeeds reboots through the absolute
            # /sbin/reboot, which no stub can shadow: the installer stub fails.
            self.stub(name, exit_code=1 if name == "mender" else 0)
        self.discovery_port = free_port()
        self.http_port = free_port(socket.SOCK_STREAM)
        # Every test gate gets its own version listener, off the board's port.
        self.version_port = free_port(socket.SOCK_STREAM)
        self.serial = "bb-serial-1"
        self.config = {"host": "127.0.0.1", "discoveryHost": "127.0.0.1",
                       "discoveryPort": self.discovery_port, "httpPort": self.http_port,
                       "httpsPort": self.http_port, "versionPort": self.version_port,
                       "loggingLevel": "INFO", "board": board,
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

    def stub(self, name, body="", exit_code=0):
        """Replaces the PATH program `name` by a shell script that records its
        call, runs `body` and exits with `exit_code`."""
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$0 $*" >> {}\n{}\nexit {}\n'.format(
                self.calls, body, exit_code))
        os.chmod(path, 0o755)

    def start(self, name="gate"):
        return Gate(self, name)

    def start_http(self, name="gate"):
        """Starts a gate and waits until its main HTTP listener is bound."""
        gate = Gate(self, name)
        gate.wait_ready()
        gate.wait_line("http listening on 127.0.0.1:{}".format(self.http_port))
        return gate

    def http(self, method, path, body=None, headers=(), timeout=TIMEOUT):
        """One request on its own connection; Content-Length is added when a
        body is given. Returns the parsed `Response`."""
        return Response(exchange(self.http_port, request_bytes(method, path, body, headers),
                                 timeout))

    def json_post(self, path, doc, timeout=TIMEOUT):
        body = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
        return self.http("POST", path, body, [("Content-Type", "application/json")], timeout)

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

    def end_descendants(self):
        """Ends what this home's processes left behind. Each of them starts its
        own session, and nothing the gate starts leaves it, so the session ids
        name this home's processes. As a subreaper the test inherits every
        orphan among them, and a child cannot be replaced by another process
        until it is reaped, so killing a child by pid is exact. Killing one
        makes its own children ours; the loop ends when none is left."""
        sessions = {p.pid: p for p in self.processes}
        deadline = time.monotonic() + TIMEOUT
        while True:
            kids = [pid for pid, sid in own_children() if sid in sessions]
            if not kids:
                return
            if time.monotonic() > deadline:
                raise AssertionError("processes of the home do not end: {}".format(kids))
            for pid in kids:
                os.kill(pid, signal.SIGKILL)
            for pid in kids:
                if pid in sessions:
                    sessions[pid].wait()
                else:
                    os.waitpid(pid, 0)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    # Its group (a new session's first group) is its own while
                    # it is unreaped.
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    p.kill()
        for p in self.processes:
            try:
                p.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        self.end_descendants()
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
        self.home.processes.append(self.runner)
        run = wait_until(lambda: self.read("run.json"), what="run.json of " + self.id)
        return run["firmware_pid"], run["start_ticks"]

    def fake_runner(self):
        """A process that looks like a session runner of this directory in /proc
        but never writes anything."""
        p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)",
                              "--session-runner", self.dir], stdin=subprocess.DEVNULL,
                             start_new_session=True)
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
    fields = stat_fields(pid)
    return None if fields is None else int(fields[1])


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


def os_version():
    """The OS version the gate reports: VERSION_ID of the machine's own
    /etc/os-release, quotes kept, or "unknown" without one."""
    try:
        with open("/etc/os-release", "rb") as f:
            for line in f.read().decode().splitlines():
                if line.split("=", 1)[0] == "VERSION_ID":
                    return line.split("=", 1)[1]
    except OSError:
        pass
    return "unknown"


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


# ---------------------------------------------------------------------------
# HTTP

def request_bytes(method, path, body=None, headers=()):
    head = "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n".format(method, path)
    for name, value in headers:
        head += "{}: {}\r\n".format(name, value)
    if body is not None:
        head += "Content-Length: {}\r\n".format(len(body))
    data = (head + "\r\n").encode()
    return data + body if body is not None else data


def connect(port, timeout=TIMEOUT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_all(sock):
    """Everything the peer sends until it closes; a reset after the data counts
    as the end."""
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def exchange(port, data, timeout=TIMEOUT):
    with connect(port, timeout) as s:
        s.sendall(data)
        return read_all(s)


class Response:
    """A response as it came off the wire: `raw` holds every byte."""

    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError("no complete response head in {!r}".format(raw[:200]))
        lines = head.decode("latin-1").split("\r\n")
        version, status, self.reason = (lines[0].split(" ", 2) + [""])[:3]
        if version != "HTTP/1.1":
            raise AssertionError("bad status line {!r}".format(lines[0]))
        self.status = int(status)
        self.headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response({!r})".format(self.raw[:600])


def answer(status, content_type, body, extra=()):
    """The exact bytes of a response written by the gate."""
    reasons = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
               405: "Method Not Allowed", 408: "Request Timeout", 411: "Length Required",
               413: "Payload Too Large", 422: "Unprocessable Entity",
               431: "Request Header Fields Too Large", 503: "Service Unavailable"}
    head = "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n".format(
        status, reasons.get(status, "Internal Server Error"), content_type, len(body))
    for name, value in extra:
        head += "{}: {}\r\n".format(name, value)
    return (head + "Connection: close\r\n\r\n").encode() + body


def json_answer(status, text):
    """A JSON body answer: `text` is the document without its line feed."""
    return answer(status, "application/json", text.encode() + b"\n")


ERROR_TEXTS = {
    400: "The browser (or proxy) sent a request that this server could not understand.",
    404: "The requested URL was not found on the server. If you entered the URL manually "
         "please check your spelling and try again.",
    405: "The method is not allowed for the requested URL.",
    408: "The request did not arrive in time.",
    411: "A request with this method requires a valid Content-Length header.",
    413: "The data value transmitted exceeds the capacity limit.",
    431: "One or more header fields exceeds the maximum size.",
    503: "The server is busy. Please try again later.",
}


def error_page(status):
    return json_answer(status, json.dumps({"message": ERROR_TEXTS[status]}))


def multipart(parts, boundary="bbBoundary7MA4YWxkTrZu0gW"):
    """A multipart/form-data body from (name, filename or None, bytes) parts.
    Returns (content type, body)."""
    out = io.BytesIO()
    for name, filename, data in parts:
        out.write("--{}\r\n".format(boundary).encode())
        disposition = 'Content-Disposition: form-data; name="{}"'.format(name)
        if filename is not None:
            disposition += '; filename="{}"'.format(filename)
        out.write(disposition.encode() + b"\r\n")
        if filename is not None:
            out.write(b"Content-Type: application/octet-stream\r\n")
        out.write(b"\r\n" + data + b"\r\n")
    out.write("--{}--\r\n".format(boundary).encode())
    return "multipart/form-data; boundary={}".format(boundary), out.getvalue()


# The entry executable of a package on the rid-av1 board profile.
ENTRY_BINARY = "vantic-device-vela4"


def make_package(path, firmware, files=()):
    """Writes a firmware package (a tar archive) whose entry executable is the
    shell script `firmware`, plus (name, bytes) `files`. Returns its SHA-256."""
    with tarfile.open(path, "w") as tar:
        for name, data, mode in [(ENTRY_BINARY, firmware.encode(), 0o755)] + [
                (n, d, 0o644) for n, d in files]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
