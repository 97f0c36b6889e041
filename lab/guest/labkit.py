"""Helpers for the lab's Python scenarios: the gate's HTTP API on the board's loopback,
firmware packages, waits with deadlines, the unit's state under systemd, the board's USB
function bound to dummy_hcd (UsbBoard), and files sent back to the host (send_file).

Every wait has a deadline and raises Failed with what it waited for; a scenario lets the
exception end it (a failure) or catches it to put the machine back first."""

import hashlib
import http.client as httpclient
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import uuid

PORT = 11492
UNIT = "vantic_gate"
# The entry executable's name on the lab's board profile.
ENTRY = "vantic-device-vela4"
GATE_CONFIG = "/etc/vantic-gate.json"
# A firmware that runs until it is stopped, feeding the gate's session watchdog (a
# firmware silent for a whole watchdog period is ended by the gate).
RUNNING = (
    "trap 'exit 0' TERM\n"
    "while :; do echo . >&\"$VANTIC_GATE_WATCHDOG_FD\"; sleep 1 & wait $!; done\n"
)


class Failed(Exception):
    pass


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def check(cond, what):
    if not cond:
        raise Failed(what)


def run(*cmd, check_status=True, timeout=120, input=None):
    """Runs a command, returns its output (stdout and stderr together) as text."""
    r = subprocess.run(
        list(cmd),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
        input=input,
    )
    out = r.stdout.decode("utf-8", "replace")
    if check_status and r.returncode != 0:
        raise Failed("%s exited with %d:\n%s" % (" ".join(cmd), r.returncode, out))
    return out


def wait_until(pred, timeout=60, step=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise Failed("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(step)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "%d %r" % (self.status, self.body[:300])


def http(method, path, body=None, headers=None, timeout=60, port=None):
    conn = httpclient.HTTPConnection("127.0.0.1", port or PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Answer(r.status, dict(r.getheaders()), data)
    finally:
        conn.close()


def try_http(method, path, **kw):
    try:
        return http(method, path, **kw)
    except (OSError, httpclient.HTTPException):
        return None


def api(method, path, doc=None, expect=200, **kw):
    body = None
    headers = {}
    if doc is not None:
        body = json.dumps(doc).encode()
        headers["Content-Type"] = "application/json"
    a = http(method, "/api/v1" + path, body=body, headers=headers, **kw)
    check(a.status == expect, "%s %s: want %d, got %r" % (method, path, expect, a))
    return a


def unit_prop(name, unit=UNIT):
    return run("systemctl", "show", "-p", name, "--value", unit, check_status=False).strip()


def main_pid():
    return int(unit_prop("MainPID") or 0)


def ready(timeout=90):
    """The unit is active (Type=notify: READY=1 arrived) and the API answers."""

    def up():
        if unit_prop("ActiveState") != "active":
            return False
        a = try_http("GET", "/api/v1/status", timeout=5)
        return a is not None and a.status == 200

    wait_until(up, timeout, 0.3, "the gate to be active and answer /api/v1/status")
    return main_pid()


def package(firmware, files=(), entry=ENTRY):
    """A firmware package (tar) whose entry executable is the shell script `firmware`;
    `files` are (name, bytes) or (name, bytes, mode), 0644 by default. Returns (bytes,
    sha256 hex)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        items = [(entry, firmware.encode(), 0o755)] + [(f[0], f[1], f[2] if len(f) > 2 else 0o644)
                                                       for f in files]
        for name, data, mode in items:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    data = buf.getvalue()
    return data, hashlib.sha256(data).hexdigest()


def multipart(field, filename, data):
    boundary = "lab" + uuid.uuid4().hex
    head = (
        '--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, filename)
    ).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    return "multipart/form-data; boundary=" + boundary, head + data + tail


def create(name="lab", **extra):
    doc = {"library_version": "lab-1", "name": name}
    doc.update(extra)
    return api("POST", "/sessions", doc).json()


def _api_raw(method, path, ctype, body, expect, timeout=300):
    a = http(method, "/api/v1" + path, body=body, headers={"Content-Type": ctype}, timeout=timeout)
    check(a.status == expect, "%s %s: want %d, got %r" % (method, path, expect, a))
    return a


def upload_package(sid, data, expect=200):
    ctype, body = multipart("file", "fw.tar", data)
    return _api_raw("POST", "/sessions/%s/fwp" % sid, ctype, body, expect)


def session(sid):
    a = http("GET", "/api/v1/sessions/%s" % sid)
    return a.json() if a.status == 200 else None


def sessions():
    return api("GET", "/sessions").json()["sessions"]


def wait_state(sid, states, timeout=60):
    if isinstance(states, str):
        states = (states,)
    seen = {}

    def at():
        s = session(sid)
        seen["last"] = s and s["state"]
        return s if s and s["state"] in states else None

    try:
        return wait_until(at, timeout, 0.2, "session %s to reach %s" % (sid, "/".join(states)))
    except Failed as e:
        raise Failed("%s (last state %s)" % (e, seen.get("last")))


def start(sid):
    api("POST", "/sessions/%s/start" % sid)


def fetch_bundle(sid, timeout=120):
    """Waits for the crash bundle and returns (download name, bytes)."""

    def got():
        a = http("GET", "/api/v1/sessions/%s/core_dump" % sid, timeout=timeout)
        return a if a.status == 200 else None

    a = wait_until(got, timeout, 0.5, "the crash bundle of session %s" % sid)
    return a.headers.get("X-Filename"), a.body


def end_sessions():
    """Destroys and deletes whatever session the gate holds, so the next one can start."""
    for s in sessions():
        sid = s["id"]
        if s["state"] in ("RUNNING", "CREATED", "STOPPING"):
            http("POST", "/api/v1/sessions/%s/destroy" % sid, body=b"")
            wait_state(sid, ("DESTROYED", "STOPPED", "CRASHED"), 60)
        http("DELETE", "/api/v1/sessions/%s" % sid)


def write_config(extra):
    """The lab's configuration with `extra` on top; the runner puts the plain one back
    before the next scenario."""
    with open(os.path.join(os.environ["LAB_PAYLOAD"], "lab", "guest", "gate.json")) as f:
        doc = json.load(f)
    doc.update(extra)
    with open(GATE_CONFIG, "w") as f:
        json.dump(doc, f, indent=1)


def durable(path, data):
    """Writes a file (text or bytes) that must outlive a reset that follows at once,
    whole or not at all: under a hidden name first (which the runner never sends as a
    file for the host), then renamed into place."""
    if isinstance(data, str):
        data = data.encode()
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def power_cut():
    """Resets the machine at once: no sync, no shutdown, the page cache is lost."""
    log("power cut")
    sys.stdout.flush()
    with open("/proc/sysrq-trigger", "w") as f:
        f.write("b")
    time.sleep(600)
    raise Failed("the machine did not reset")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def pids_of(exe_name):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % p) as f:
                if f.read().strip() == exe_name[:15]:
                    out.append(int(p))
        except OSError:
            pass
    return out


# ---- USB ---------------------------------------------------------------------------

GADGET = "/sys/kernel/config/usb_gadget/vantic-gate"
USB_UNIT = "vantic-gate-usb"
USB_ENDPOINT_DIR = "/dev/usb-ffs/gate"
USB_MODULES = ("dummy_hcd", "libcomposite", "usb_f_fs")


class UsbBoard:
    """The board as a USB device of the same machine: the package's USB function unit
    bound to dummy_hcd's controller, and the gate configured with a USB board, `serial`,
    debug logging and the function's endpoint directory. A host on usbfs (lab/usbhost.py,
    or the host tool's --usb) then reaches the gate as a host computer would.

        board = UsbBoard("lab-usb-0001")
        board.set_up()      # the function bound, the gate restarted with the USB board
        ...                 # the first request waits for the gate's endpoint files
        board.tear_down()   # the unit stopped, the configuration put back, the gate restarted
    """

    def __init__(self, serial):
        self.serial = serial
        self.udc = None
        self.saved_config = None
        self.since = time.strftime("%Y-%m-%d %H:%M:%S")

    def set_up(self):
        for module in USB_MODULES:
            run("modprobe", module, timeout=None)
        self.saved_config = open(GATE_CONFIG).read() if os.path.exists(GATE_CONFIG) else None
        config = json.loads(self.saved_config) if self.saved_config else {}
        config.update({"board": "vela4-mainline", "serial": self.serial,
                       "loggingLevel": "DEBUG", "usbEndpointDir": USB_ENDPOINT_DIR})
        with open(GATE_CONFIG, "w") as f:
            json.dump(config, f)
        # Boards keep the gate's data on /data; without it the fallback under /run cannot
        # run firmware (noexec).
        os.makedirs("/data", exist_ok=True)
        run("systemctl", "start", USB_UNIT + ".service", timeout=None)
        check(os.path.isdir(GADGET), "no gadget at " + GADGET)
        with open(os.path.join(GADGET, "UDC")) as f:
            self.udc = f.read().strip()
        check(self.udc, "the gadget is not bound")
        run("systemctl", "restart", UNIT + ".service", timeout=None)
        return self.udc

    def unbind(self):
        with open(os.path.join(GADGET, "UDC"), "w") as f:
            f.write("\n")

    def bind(self):
        with open(os.path.join(GADGET, "UDC"), "w") as f:
            f.write(self.udc)

    def journal(self, unit=UNIT):
        """The unit's journal since this board was made."""
        return journal(unit, self.since)

    def tear_down(self):
        """Stops the function's unit, puts the configuration back and restarts the gate.
        Returns False when the gadget outlived its unit."""
        run("systemctl", "stop", USB_UNIT + ".service", check_status=False, timeout=None)
        gone = not os.path.isdir(GADGET)
        if self.saved_config is None:
            if os.path.exists(GATE_CONFIG):
                os.unlink(GATE_CONFIG)
        else:
            with open(GATE_CONFIG, "w") as f:
                f.write(self.saved_config)
        run("systemctl", "restart", UNIT + ".service", check_status=False, timeout=None)
        return gone


def data_dir():
    """The gate's data directory: the default, or its fallback inside the runtime
    directory when the default was unusable."""
    for d in ("/data/vantic-gate", "/run/vantic-gate/data"):
        if os.path.isdir(os.path.join(d, "incoming")):
            return d
    raise AssertionError("no data directory of the gate")


def journal(unit=UNIT, since=None):
    """A unit's journal as text, without the USB state polls that would drown the rest."""
    argv = ["journalctl", "-u", unit, "-o", "cat", "--no-pager"]
    if since:
        argv += ["--since", since]
    text = run(*argv, check_status=False, timeout=None)
    return "".join(line for line in text.splitlines(True) if "USB GetState with" not in line)


# ---- Files for the host ------------------------------------------------------------

FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")


def send_file(name, data):
    """Sends `data` (bytes, or the path of a file) back to the host, which writes it to
    build-lab/<arch>/files/<scenario>/<name>: it goes into the scenario's LAB_FILES
    directory on the guest's disk, which the runner sends once the scenario has ended
    (see lab/README.md). A file sent again under the same name replaces the first."""
    check(FILE_NAME.fullmatch(name) is not None, "no file name for the host: %r" % name)
    if not isinstance(data, (bytes, bytearray)):
        with open(data, "rb") as f:
            data = f.read()
    durable(os.path.join(os.environ["LAB_FILES"], name), bytes(data))
    log("sent to the host: %s (%d bytes)" % (name, len(data)))


def main(fn):
    """Runs a scenario body: Failed is a failure with its message, anything else a
    failure with a traceback."""
    try:
        fn()
    except Failed as e:
        log("FAILED:", e)
        print(run("journalctl", "-b", "-u", UNIT, "--no-pager", "-n", "40", check_status=False))
        sys.exit(1)
