#!/usr/bin/env python3
"""The lab's guest side: runs the scenarios on the booted board, one after another.

Started on every boot by lab-runner.service (through lab-boot). Its progress lives in
STATE_FILE, written durably before each scenario starts and after it ends, so that a
scenario that resets the machine is run again after the boot with LAB_BOOT raised, and
the scenarios done before keep their results. Everything the host learns comes as marker
lines on the virtio serial port (see lab/README.md):

    LAB BOOT <n>                       the runner started on the n-th boot of the lab
    LAB START <name> <boot>            a scenario run starts
    LAB RESULT <PASS|FAIL|SKIP> <name> <seconds>
    LAB LOG <name> <line>              the log of a scenario that did not pass
    LAB FILE <name> <file> <base64>    a piece of a file the scenario sent to the host
    LAB FILE-END <name> <file> <bytes> <sha256>   that file is whole
    LAB DONE                           every scenario has a result; the machine powers off
"""

import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

PAYLOAD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = "/var/lib/lab"
STATE_FILE = os.path.join(LIB, "state.json")
INSTALL_LOG = os.path.join(LIB, "install.log")
PORT = "/dev/virtio-ports/lab.results"
GATE_CONFIG = "/etc/vantic-gate.json"
# Raw bytes per LAB FILE line: 4 KiB of base64.
FILE_CHUNK = 3072
FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")

port = None


def emit(line):
    """Writes one marker line to the host; the console gets it too, for the record."""
    data = (line.rstrip("\n") + "\n").encode("utf-8", "replace")
    if port is not None:
        os.write(port, data)
    else:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()


def write_durable(path, data):
    """The state must survive a reset that comes right after: file, then directory, synced."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def save(state):
    write_durable(STATE_FILE, json.dumps(state, indent=1).encode())


def load():
    try:
        with open(STATE_FILE, "rb") as f:
            return json.load(f)
    except FileNotFoundError:
        return {"boots": 0, "installed": False, "done": {}, "current": None}


def options():
    with open(os.path.join(PAYLOAD, "options.json"), "rb") as f:
        return json.load(f)


def debs(arch):
    """The daemon's package (never the host tool's, whose name shares the prefix) and the
    host tool's package when the payload has one."""
    names = sorted(os.listdir(PAYLOAD))
    gate = [n for n in names if re.fullmatch(r"vantic-gate_[^_]+_%s\.deb" % arch, n)]
    host = [n for n in names if re.fullmatch(r"vantic-gate-host_[^_]+_%s\.deb" % arch, n)]
    return [os.path.join(PAYLOAD, n) for n in gate[-1:] + host[-1:]]


def put_config():
    """Writes the lab's gate configuration; returns True when the file changed."""
    with open(os.path.join(PAYLOAD, "lab", "guest", "gate.json"), "rb") as f:
        want = f.read()
    try:
        with open(GATE_CONFIG, "rb") as f:
            if f.read() == want:
                return False
    except FileNotFoundError:
        pass
    write_durable(GATE_CONFIG, want)
    return True


def install(arch):
    """Installs the gate's package once per lab, so that every scenario starts from an
    installed and enabled unit; the install scenario reads what apt said."""
    # Boards keep the gate's data directory on their /data partition. Without it the
    # gate falls back to a directory under /run, which Debian mounts noexec, and no
    # firmware could start.
    os.makedirs("/data", exist_ok=True)
    put_config()
    packages = debs(arch)
    with open(INSTALL_LOG, "wb") as log:
        if not packages:
            log.write(b"no vantic-gate_*.deb in the payload\nexit status 1\n")
            status = 1
        else:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            cmd = ["apt-get", "install", "-y", "--no-install-recommends"] + packages
            log.write(("$ " + " ".join(cmd) + "\n").encode())
            log.flush()
            status = subprocess.run(
                cmd, stdout=log, stderr=subprocess.STDOUT, env=env, timeout=600
            ).returncode
            log.write(b"exit status %d\n" % status)
        log.flush()
        os.fsync(log.fileno())
    return status


def reset_config():
    if put_config():
        active = subprocess.run(["systemctl", "is-active", "--quiet", "vantic_gate"]).returncode
        if active == 0:
            subprocess.run(["systemctl", "restart", "vantic_gate"], timeout=120)


def files_dir(name):
    return os.path.join(LIB, "files", name)


def send_files(name):
    """The files the scenario left in its LAB_FILES directory, to the host, in name
    order: base64 pieces, then a line with the size and SHA-256 that the host checks."""
    d = files_dir(name)
    try:
        names = sorted(n for n in os.listdir(d) if FILE_NAME.fullmatch(n))
    except FileNotFoundError:
        return
    for n in names:
        with open(os.path.join(d, n), "rb") as f:
            data = f.read()
        for at in range(0, len(data), FILE_CHUNK):
            emit("LAB FILE %s %s %s" % (name, n, base64.b64encode(data[at:at + FILE_CHUNK]).decode()))
        emit("LAB FILE-END %s %s %d %s" % (name, n, len(data), hashlib.sha256(data).hexdigest()))


def run_one(name, path, boot, opts, state_dir, log_path):
    env = dict(os.environ)
    env.update(
        LAB_PAYLOAD=PAYLOAD,
        LAB_BOOT=str(boot),
        LAB_STATE=state_dir,
        LAB_FILES=files_dir(name),
        LAB_ARCH=opts["arch"],
        LAB_INSTALL_LOG=INSTALL_LOG,
        PYTHONPATH=os.path.join(PAYLOAD, "lab", "guest"),
        PYTHONDONTWRITEBYTECODE="1",
        PYTHONUNBUFFERED="1",
    )
    with open(log_path, "ab") as log:
        log.write(b"--- boot %d\n" % boot)
        log.flush()
        proc = subprocess.Popen(
            [path],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=env,
            cwd=state_dir,
            start_new_session=True,
        )
        try:
            return proc.wait(timeout=opts["scenario_seconds"])
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            log.write(b"--- killed after %d s\n" % opts["scenario_seconds"])
            return 124


def finish(state, name, status, seconds, log_path, whole_log=False):
    word = {0: "PASS", 77: "SKIP"}.get(status, "FAIL")
    # Before the result is recorded: a reset that cuts the sending short runs
    # the scenario again.
    send_files(name)
    state["done"][name] = {"result": word, "seconds": seconds, "status": status}
    state["current"] = None
    save(state)
    # A measurement's figures are in its log, pass or fail.
    if word != "PASS" or whole_log:
        try:
            with open(log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            text = ""
        for line in text.splitlines()[-400:]:
            emit("LAB LOG %s %s" % (name, line))
    emit("LAB RESULT %s %s %d" % (word, name, seconds))


def main():
    global port
    for _ in range(60):
        try:
            port = os.open(PORT, os.O_WRONLY | os.O_CLOEXEC)
            break
        except OSError:
            time.sleep(0.5)
    # A reboot a scenario asked for stops this unit: the scenario is run again after the
    # boot, so nothing is recorded here.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    os.makedirs(os.path.join(LIB, "logs"), exist_ok=True)
    os.makedirs(os.path.join(LIB, "state"), exist_ok=True)
    opts = options()
    state = load()
    state["boots"] += 1
    save(state)
    emit("LAB BOOT %d" % state["boots"])

    if not state["installed"]:
        status = install(opts["arch"])
        emit("LAB INSTALL %d" % status)
        state["installed"] = True
        save(state)

    # `make lab-bench` runs the measurements of lab/bench/ instead.
    scen_dir = os.path.join(PAYLOAD, "lab", opts.get("scenarios") or "scenarios")
    only = re.compile(opts.get("only") or "")
    names = sorted(n for n in os.listdir(scen_dir) if re.match(r"\d\d-", n) and only.search(n))
    for name in names:
        if name in state["done"]:
            continue
        log_path = os.path.join(LIB, "logs", name + ".log")
        state_dir = os.path.join(LIB, "state", name)
        os.makedirs(state_dir, exist_ok=True)
        os.makedirs(files_dir(name), exist_ok=True)
        cur = state["current"]
        if cur and cur["name"] == name:
            boot = cur["boot"] + 1
            started = cur["started"]
        else:
            boot, started = 1, time.time()
            reset_config()
        if boot > opts["max_boots"]:
            with open(log_path, "ab") as log:
                log.write(b"--- the scenario reset the machine %d times\n" % (boot - 1))
            finish(state, name, 1, time.time() - started, log_path)
            continue
        state["current"] = {"name": name, "boot": boot, "started": started}
        save(state)
        emit("LAB START %s %d" % (name, boot))
        status = run_one(name, os.path.join(scen_dir, name), boot, opts, state_dir, log_path)
        finish(state, name, status, time.time() - started, log_path,
               whole_log=opts.get("scenarios") == "bench")

    emit("LAB DONE")
    os.sync()
    subprocess.run(["systemctl", "poweroff"])


if __name__ == "__main__":
    main()
