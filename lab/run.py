#!/usr/bin/env python3
"""The lab's host side: boots the board image, runs the scenarios in it, prints results.

    python3 lab/run.py --arch amd64 --debs build-deb [--only REGEX] [--out build-lab]

Stages the payload disk (the packages, lab/, tests/blackbox/, and bin/ with the C
firmware built here for the board), boots the cached image (lab/image.sh) from a fresh
qcow2 overlay, and reads the runner's marker lines from the virtio serial port while the
machine runs: the results, and the files the scenarios send back, written to
OUT/ARCH/files/<scenario>/. Once the machine is off, runs the host-side check
lab/host/<scenario> of every scenario that has one. Prints one line per scenario and per
host check and the closing count; exits 1 when any did not pass. Limits are in
lab/README.md.
"""

import argparse
import base64
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def die_with_parent():
    """The machine must not outlive the lab that watches it, however the lab ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def env_int(name, default):
    return int(os.environ.get(name, default))


def say(text):
    print(text, flush=True)


def stage_payload(work, debs_dir, arch):
    """The payload tree; only the packages of this architecture go in."""
    payload = os.path.join(work, "payload")
    shutil.rmtree(payload, ignore_errors=True)
    os.makedirs(os.path.join(payload, "bin"))
    found = []
    for pattern in ("vantic-gate_*_%s.deb" % arch, "vantic-gate-host_*_%s.deb" % arch):
        for deb in sorted(glob.glob(os.path.join(debs_dir, pattern))):
            shutil.copy(deb, payload)
            found.append(os.path.basename(deb))
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(HERE, os.path.join(payload, "lab"), ignore=ignore)
    shutil.copytree(
        os.path.join(REPO, "tests", "blackbox"),
        os.path.join(payload, "tests", "blackbox"),
        ignore=ignore,
    )
    extra = os.path.join(work, "guest-bin")
    if os.path.isdir(extra):
        shutil.copytree(extra, os.path.join(payload, "bin"), dirs_exist_ok=True)
    return payload, found


# The C firmware of the lab: the crasher of the unwinder's tests, built for the board
# with debug information (bin/crasher in the payload).
FIRMWARE_SOURCES = {"crasher": os.path.join(REPO, "tests", "host_unwind_crasher.c")}


def build_firmware(work, arch):
    """Builds the lab's C firmware for `arch` into WORK/guest-bin, which stage_payload
    copies to the payload's bin/. AArch64 builds sign their return addresses, as
    boards' toolchains do, so that the unwinder meets pointer authentication."""
    out = os.path.join(work, "guest-bin")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if arch == "amd64":
        cc = ["cc"]
    else:
        cc = ["aarch64-linux-gnu-gcc", "-mbranch-protection=standard"]
    for name, source in FIRMWARE_SOURCES.items():
        subprocess.run(cc + ["-g", "-O0", "-pthread", "-o", os.path.join(out, name), source],
                       check=True)


def host_tool(args, work):
    """The host tool that the host checks run, for this machine's architecture: --host-tool
    (or LAB_HOST_TOOL), else the one in this machine's vantic-gate-host package among the
    packages, else the release build's. None when there is none."""
    if args.host_tool:
        return os.path.abspath(args.host_tool)
    native = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                            check=True).stdout.decode().strip()
    debs = sorted(glob.glob(os.path.join(args.debs, "vantic-gate-host_*_%s.deb" % native)))
    if debs:
        tree = os.path.join(work, "host-tool")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", debs[-1], tree], check=True)
        return os.path.join(tree, "usr", "bin", "vantic_gate_host")
    built = os.path.join(REPO, "build-release", "vantic_gate_host")
    return built if os.access(built, os.X_OK) else None


def make_disk(tree, path, label):
    size = 0
    for root, _, files in os.walk(tree):
        for f in files:
            size += os.lstat(os.path.join(root, f)).st_size + 4096
    mib = size * 5 // 4 // (1 << 20) + 32
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(
        ["mkfs.ext4", "-q", "-L", label, "-d", tree, path, "%dM" % mib],
        stdout=subprocess.DEVNULL,
        check=True,
    )


def kvm_usable():
    """A /dev/kvm that a nested machine exposes without the virtualisation extensions
    hangs the guest at its first instructions; the CPU flags tell them apart."""
    if os.environ.get("LAB_ACCEL"):
        return os.environ["LAB_ACCEL"] == "kvm"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    with open("/proc/cpuinfo") as f:
        flags = f.read()
    return re.search(r"^flags\s*:.*\b(vmx|svm)\b", flags, re.M) is not None


def qemu_command(arch, image, work, mem):
    kvm = kvm_usable()
    if arch == "amd64":
        cmd = ["qemu-system-x86_64", "-machine", "q35"]
        cmd += ["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg", "-cpu", "max"]
        console = "ttyS0"
    else:
        cmd = ["qemu-system-aarch64", "-machine", "virt", "-accel", "tcg"]
        cmd += ["-cpu", os.environ.get("LAB_ARM64_CPU", "max,pauth-impdef=on")]
        console = "ttyAMA0"
    append = "root=/dev/vda rw console=%s loglevel=4 systemd.show_status=false panic=5" % console
    cmd += [
        "-smp", "2", "-m", str(mem),
        "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
        "-nic", "none",
        "-serial", "file:" + os.path.join(work, "console.log"),
        "-kernel", os.path.join(image, "vmlinuz"),
        "-initrd", os.path.join(image, "initrd.img"),
        "-append", append,
        "-drive", "file=%s,if=none,id=root,format=qcow2" % os.path.join(work, "run.qcow2"),
        "-device", "virtio-blk-pci,drive=root",
        "-drive", "file=%s,if=none,id=payload,format=raw,readonly=on"
        % os.path.join(work, "payload.raw"),
        "-device", "virtio-blk-pci,drive=payload,serial=labpayload",
        "-device", "virtio-serial-pci",
        "-chardev", "file,id=results,path=" + os.path.join(work, "results.log"),
        "-device", "virtserialport,chardev=results,name=lab.results",
        "-device", "virtio-rng-pci",
    ]  # fmt: skip
    return cmd


class Watch:
    """Follows the runner's marker lines and turns them into result lines."""

    def __init__(self, names, logs_dir, files_dir, print_logs=False):
        self.names = names
        self.files_dir = files_dir
        self.pieces = {}  # (scenario, file): the base64 pieces of a file on its way
        self.print_logs = print_logs  # every log, passed or not (the measurements)
        self.results = {}
        self.logs = {}
        self.logs_dir = logs_dir
        self.current = None
        self.done = False
        self.heard = time.monotonic()
        self.boots = 0
        self.install = None

    def line(self, text):
        parts = text.split(" ", 3)
        if len(parts) < 2 or parts[0] != "LAB":
            return
        self.heard = time.monotonic()
        kind = parts[1]
        if kind == "BOOT":
            self.boots += 1
        elif kind == "INSTALL":
            self.install = parts[2] if len(parts) > 2 else "?"
        elif kind == "START":
            self.current = parts[2]
            # A run cut short by a reset sends its files again from the start.
            for key in [k for k in self.pieces if k[0] == self.current]:
                del self.pieces[key]
        elif kind == "FILE" and len(parts) == 4:
            name, rest = parts[2], parts[3].split(" ")
            if len(rest) == 2:
                self.pieces.setdefault((name, rest[0]), []).append(rest[1])
        elif kind == "FILE-END" and len(parts) == 4:
            self.file_end(parts[2], parts[3].split(" "))
        elif kind == "LOG" and len(parts) >= 3:
            rest = text.split(" ", 3)
            self.logs.setdefault(rest[2], []).append(rest[3] if len(rest) > 3 else "")
        elif kind == "RESULT":
            word, rest = parts[2], parts[3].split(" ")
            name, secs = rest[0], float(rest[1])
            self.current = None
            self.report(name, word, secs)
        elif kind == "DONE":
            self.done = True

    def file_end(self, name, rest):
        """Writes a file whose pieces have all come, when its size and SHA-256 are those the
        runner sent; a file that came damaged is left out and said in the scenario's log."""
        if len(rest) != 3 or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", rest[0]):
            return
        fname, size, digest = rest
        try:
            data = b"".join(base64.b64decode(p) for p in self.pieces.pop((name, fname), []))
        except ValueError:
            data = None
        if data is None or len(data) != int(size) or hashlib.sha256(data).hexdigest() != digest:
            self.logs.setdefault(name, []).append(
                "lab: the file %s came damaged from the guest and is left out" % fname)
            return
        d = os.path.join(self.files_dir, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, fname), "wb") as f:
            f.write(data)

    def report(self, name, word, secs, why=None):
        self.results[name] = word
        if why:
            self.logs.setdefault(name, []).append(why)
        say("SKIP %s" % name if word == "SKIP" else "%s %s %ds" % (word, name, round(secs)))
        lines = self.logs.get(name, [])
        with open(os.path.join(self.logs_dir, name + ".log"), "w") as f:
            f.write("\n".join(lines) + "\n")
        if word != "PASS" or self.print_logs:
            for line in lines:
                say("    | " + line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", default="amd64", choices=["amd64", "arm64"])
    ap.add_argument("--debs", default=os.path.join(REPO, "build-deb"))
    ap.add_argument("--only", default=os.environ.get("LAB_ONLY", ""))
    ap.add_argument("--out", default=os.path.join(REPO, "build-lab"))
    # The directory of lab/ whose scripts run: the scenarios, or the
    # measurements of lab/bench/, which print figures and are no pass/fail
    # test.
    ap.add_argument("--scenarios", default="scenarios", choices=["scenarios", "bench"])
    # The host tool of this machine that the host checks (lab/host/) run; see host_tool.
    ap.add_argument("--host-tool", default=os.environ.get("LAB_HOST_TOOL", ""))
    args = ap.parse_args()

    lab_seconds = env_int("LAB_SECONDS", 3600)
    quiet_seconds = env_int("LAB_QUIET_SECONDS", 900)
    only = re.compile(args.only)
    names = sorted(
        n
        for n in os.listdir(os.path.join(HERE, args.scenarios))
        if re.match(r"\d\d-", n) and only.search(n)
    )
    if not names:
        say("lab: no scenario matches %r" % args.only)
        return 1

    # LAB_IMAGE names an image directory to boot instead of the cached one (for work
    # on the image itself).
    image = os.environ.get("LAB_IMAGE") or subprocess.run(
        ["bash", os.path.join(HERE, "image.sh"), args.arch], stdout=subprocess.PIPE, check=True
    ).stdout.decode().strip()

    work = os.path.join(args.out, args.arch)
    os.makedirs(work, exist_ok=True)
    logs_dir = os.path.join(work, "logs")
    shutil.rmtree(logs_dir, ignore_errors=True)
    os.makedirs(logs_dir)
    files_dir = os.path.join(work, "files")
    shutil.rmtree(files_dir, ignore_errors=True)
    os.makedirs(files_dir)
    build_firmware(work, args.arch)
    payload, found = stage_payload(work, args.debs, args.arch)
    if not any(d.startswith("vantic-gate_") for d in found):
        say("lab: no vantic-gate_*_%s.deb in %s (make deb ARCH=%s)" % (args.arch, args.debs, args.arch))
        return 1
    with open(os.path.join(payload, "options.json"), "w") as f:
        json.dump(
            {
                "arch": args.arch,
                "only": args.only,
                "scenarios": args.scenarios,
                "max_boots": env_int("LAB_MAX_BOOTS", 8),
                "scenario_seconds": env_int("LAB_SCENARIO_SECONDS", 600),
            },
            f,
        )
    make_disk(payload, os.path.join(work, "payload.raw"), "labpayload")
    overlay = os.path.join(work, "run.qcow2")
    if os.path.exists(overlay):
        os.unlink(overlay)
    subprocess.run(
        ["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.join(image, "base.raw"),
         "-F", "raw", overlay],
        check=True,
    )  # fmt: skip
    results = os.path.join(work, "results.log")
    open(results, "w").close()
    open(os.path.join(work, "console.log"), "w").close()

    mem = env_int("LAB_MEMORY_MIB", 1536)
    cmd = qemu_command(args.arch, image, work, mem)
    with open(os.path.join(work, "qemu.cmd"), "w") as f:
        f.write(" ".join(cmd) + "\n")
    watch = Watch(names, logs_dir, files_dir, print_logs=args.scenarios == "bench")
    start = time.monotonic()
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
    why = None
    pending = b""
    with open(results, "rb") as res:
        while True:
            chunk = res.read()
            if chunk:
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    watch.line(line.decode("utf-8", "replace"))
                continue
            if qemu.poll() is not None:
                break
            now = time.monotonic()
            if now - watch.heard > quiet_seconds:
                why = "the runner sent nothing for %d s (a boot that never reached it, or a hang)" % quiet_seconds
                qemu.send_signal(signal.SIGKILL)
            elif now - start > lab_seconds:
                why = "the lab ran out of its %d s" % lab_seconds
                qemu.send_signal(signal.SIGKILL)
            time.sleep(0.2)
    qemu.wait()
    if why is None and not watch.done:
        why = "the machine stopped before every scenario had run (qemu status %d)" % qemu.returncode
    for name in names:
        if name not in watch.results:
            note = why + "; see %s" % os.path.join(work, "console.log")
            if name != watch.current:
                note = "not run: " + note
            watch.report(name, "FAIL", 0, note)
    checked = run_host_checks(args, names, watch, work, image)
    passed = sum(1 for n in names + checked if watch.results[n] == "PASS")
    total = len(names) + len(checked)
    say("%d passed, %d failed" % (passed, total - passed))
    return 0 if passed == total else 1


def run_host_checks(args, names, watch, work, image):
    """Runs lab/host/<scenario> for every scenario that has one, here on the host once the
    machine is off, with the files the scenario sent. Each is reported like a scenario,
    as <scenario>.host; returns those names."""
    checked = []
    tool = None
    for name in names:
        check = os.path.join(HERE, "host", name)
        if args.scenarios != "scenarios" or not os.access(check, os.X_OK):
            continue
        label = name + ".host"
        checked.append(label)
        if tool is None:
            tool = host_tool(args, work) or ""
        scratch = os.path.join(work, "host", name)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        env = dict(
            os.environ,
            LAB_ARCH=args.arch,
            LAB_FILES=os.path.join(watch.files_dir, name),
            LAB_IMAGE=image,
            LAB_HOST_TOOL=tool,
            LAB_WORK=scratch,
            LAB_GUEST_RESULT=watch.results.get(name, "FAIL"),
            PYTHONDONTWRITEBYTECODE="1",
        )
        start = time.monotonic()
        try:
            r = subprocess.run([check], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=env, cwd=scratch,
                               timeout=env_int("LAB_SCENARIO_SECONDS", 600))
            status, out = r.returncode, r.stdout
        except subprocess.TimeoutExpired as e:
            status, out = 124, (e.stdout or b"") + b"\n--- killed after its time\n"
        watch.logs[label] = out.decode("utf-8", "replace").splitlines()
        word = {0: "PASS", 77: "SKIP"}.get(status, "FAIL")
        watch.report(label, word, time.monotonic() - start)
    return checked


if __name__ == "__main__":
    sys.exit(main())
