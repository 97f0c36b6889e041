"""Helpers for the lab's Python scenarios: the gate's HTTP API on the board's loopback,
firmware packages, waits with deadlines, and the unit's state under systemd.

Every wait has a deadline and raises Failed with what it waited for; a scenario lets the
exception end it (a failure) or catches it to put the machine back first."""

import hashlib
import http.client as httpclient
import io
import json
import os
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
    """A firmware package (tar) whose entry executable is the shell script `firmware`.
    Returns (bytes, sha256 hex)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        items = [(entry, firmware.encode(), 0o755)] + [(n, d, 0o644) for n, d in files]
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


def durable(path, text):
    """Writes a file that must outlive a reset that follows at once."""
    with open(path, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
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


def main(fn):
    """Runs a scenario body: Failed is a failure with its message, anything else a
    failure with a traceback."""
    try:
        fn()
    except Failed as e:
        log("FAILED:", e)
        print(run("journalctl", "-b", "-u", UNIT, "--no-pager", "-n", "40", check_status=False))
        sys.exit(1)
