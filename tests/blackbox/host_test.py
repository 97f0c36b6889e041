#!/usr/bin/env python3
"""The host tool against a real gate on loopback: the whole run of the example
package (exit 0, its lines on the output) and of a firmware that exits 3 (the
crashed status, its bundle in --bundle DIR), the end of a run reaching the tool
at once, the package cache sparing the upload of an unchanged package (and the
upload again when the cached copy vanished before the start), log -f across
trims of the log, the tool's --json records, the session a run retires (or
refuses to retire), the mistakes found before anything is sent, stop of a
firmware that ignores SIGTERM, the end of each kind said in words, the kept
crash bundles listed and fetched by name, the backtrace `run --bundle` prints
of a real core, and the one-line errors of an unreachable gate and a refused
request."""

import gzip
import io
import json
import os
import re
import shutil
import socket
import subprocess
import tarfile
import threading
import time
import unittest

import gate_harness as h
import gate_main

GATE = None

EXAMPLE_PACK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                            "hello", "pack.sh")

# Prints, then fails by itself.
FAILING_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "about to fail"
exit 3
"""

# Prints and ends by itself.
QUICK_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "up"
"""

# Bumps the watchdog until SIGTERM.
STOPPABLE_FIRMWARE = """#!/bin/sh
trap 'exit 0' TERM
echo "up"
while :; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.2 & wait $!; done
"""

# Prints, writes the wall-clock time it ends at into the file {stamp}, and ends.
STAMPING_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "up"
date +%s.%N > {stamp}
"""

LINES = 24000
# Numbered 12-byte lines, one write each, in bursts that outgrow the trim limit
# between the watcher's once-a-second trim checks, then a clean exit.
TRIMMED_FIRMWARE = """#!/bin/sh
i=1
while [ $i -le {lines} ]; do
  echo . >&"$VANTIC_GATE_WATCHDOG_FD"
  end=$((i + 3000))
  while [ $i -lt $end ]; do printf 'line %06d\\n' $i; i=$((i + 1)); done
  sleep 0.6
done
""".format(lines=LINES)

# Ignores SIGTERM and bumps the watchdog; only a destroy ends it.
STUBBORN_FIRMWARE = """#!/bin/sh
trap '' TERM
echo "up"
while :; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.2; done
"""

MARKER = re.compile(r"^\[(\d+) bytes trimmed\]$")

# Ends with exit code 7.
EXIT7_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
exit 7
"""

# Killed by a signal that writes no core.
SIGNALLED_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
kill -USR1 $$
"""

# Runs the C crasher beside it (a worker thread's SIGSEGV four calls deep,
# the main thread blocked in read()) with its core size unlimited.
CRASHER_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
ulimit -c unlimited
exec "$(dirname "$0")/crasher"
"""

CRASHER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                              "host_unwind_crasher.c")

# The crasher's frames, deepest first, in its crashed thread.
CRASHER_FRAMES = ["deepest", "level_three", "level_two", "level_one"]


def machine_core_pattern():
    """The machine's core pattern and whether it is a plain file name, which
    the kernel takes relative to the crashing process's directory (a pattern
    that pipes or names a directory writes no core the test gate can find)."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().rstrip()
    plain = bool(pattern) and not pattern.startswith("|") and "/" not in pattern and \
        "%" not in pattern
    return pattern, plain


def end_line(sid, state):
    """The line that ends a run: the state, and how the firmware ended when
    the gate tells (an older gate does not)."""
    return r"session {} ended {}( \(.*\))?".format(sid, state)


class StartHook:
    """A loopback relay between the tool and the gate that calls `before_start`
    once, when the first start request has arrived and before the gate sees
    it."""

    def __init__(self, gate_port, before_start):
        self.gate_port = gate_port
        self.before_start = before_start
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        with client, socket.create_connection(("127.0.0.1", self.gate_port)) as gate:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(65536)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0]
            if line.startswith(b"POST ") and line.split(b" ")[1].endswith(b"/start"):
                hook, self.before_start = self.before_start, None
                if hook is not None:
                    hook()
            gate.sendall(head)

            def upstream():
                try:
                    while True:
                        chunk = client.recv(65536)
                        if not chunk:
                            break
                        gate.sendall(chunk)
                    gate.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            threading.Thread(target=upstream, daemon=True).start()
            try:
                while True:
                    chunk = gate.recv(65536)
                    if not chunk:
                        break
                    client.sendall(chunk)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class HostTool(unittest.TestCase):
    def setUp(self):
        self.tool = os.path.join(os.path.dirname(GATE), "vantic_gate_host")
        self.home = h.Home(GATE, limits={"logKeepBytes": 8192, "logTrimBytes": 65536})
        self.addCleanup(self.home.close)
        self.gate = self.home.start_http()
        self.where = "127.0.0.1:{}".format(self.home.http_port)

    def host(self, *args, gate=None, timeout=60):
        """Runs the tool with --gate first, as its global options come."""
        return subprocess.run([self.tool, "--gate", gate or self.where] + list(args),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=False, text=True,
                              env=self.env)

    @property
    def env(self):
        # The checksum memo goes to the test's directory, not the user's cache.
        return dict(os.environ, XDG_CACHE_HOME=self.home.tmp)

    def package(self, firmware, name="pkg.tar"):
        path = os.path.join(self.home.tmp, name)
        h.make_package(path, firmware)
        return path

    def test_run_of_the_example_ends_stopped_with_its_lines_on_the_output(self):
        package = os.path.join(self.home.tmp, "hello.tar")
        subprocess.run(["bash", EXAMPLE_PACK, package], check=True, stdout=subprocess.DEVNULL,
                       timeout=60)
        r = self.host("run", package, "--name", "hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        # python3 is a stub here, so on_start gives no greeting.
        self.assertRegex(lines[0], r"^hello: hello \(pid \d+\)$")
        self.assertEqual(lines[1:], ["hello: tick 1", "hello: tick 2", "hello: tick 3",
                                     "hello: done"])
        self.assertRegex(r.stderr, "^" + end_line(1, "STOPPED") + "\n$")

    def test_run_of_a_failing_firmware_gives_the_crashed_status_and_its_bundle(self):
        bundles = os.path.join(self.home.tmp, "bundles")
        os.makedirs(bundles)
        r = self.host("run", self.package(FAILING_FIRMWARE), "--bundle", bundles)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stdout, "about to fail\n")
        self.assertRegex(r.stderr.splitlines()[-1], "^" + end_line(1, "CRASHED") + "$")
        names = os.listdir(bundles)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^core_dump_.*\.tar\.gz$")
        self.assertIn("crash bundle saved as {}".format(os.path.join(bundles, names[0])),
                      r.stderr)
        with open(os.path.join(bundles, names[0]), "rb") as f:
            archive = tarfile.open(fileobj=io.BytesIO(gzip.decompress(f.read())))
        self.assertIn("about to fail", archive.extractfile("vantic-gate-stdout.log").read()
                      .decode())

    def test_run_ends_at_once_after_the_firmware(self):
        stamp = os.path.join(self.home.tmp, "ended")
        tool = subprocess.Popen(
            [self.tool, "--gate", self.where, "run",
             self.package(STAMPING_FIRMWARE.format(stamp=stamp))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=self.env)
        out, err = tool.communicate(timeout=60)
        tool_ended = time.time()
        self.assertEqual((tool.returncode, out), (0, "up\n"), err)
        self.assertRegex(err, "^" + end_line(1, "STOPPED") + "\n$")
        with open(stamp) as f:
            firmware_ended = float(f.read())
        # Far below the follower's periodic wake-up (8 s), which used to be
        # what told the tool; the benchmark holds the real goal.
        self.assertLess(tool_ended - firmware_ended, 2.0)

    def staged_lines(self, checksum):
        """The sessions whose package upload the gate staged, with whether it
        was cached, from the gate's log."""
        pattern = re.compile(r"session (\d+): package {} of \d+ bytes staged, cached: (\w+)"
                             .format(checksum))
        return [m.groups() for m in map(pattern.search, self.gate.lines()) if m]

    def test_an_unchanged_package_is_sent_once_unless_upload_is_given(self):
        package = os.path.join(self.home.tmp, "pkg.tar")
        checksum = h.make_package(package, QUICK_FIRMWARE)
        for args, want_staged in ((["run", package], [("1", "false")]),
                                  (["run", package], [("1", "false")]),
                                  (["run", "--upload", package], [("1", "false"), ("3", "true")])):
            r = self.host(*args)
            self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr)
            self.assertEqual(self.staged_lines(checksum), want_staged, args)
        # The session of the skipped upload runs the cached package.
        self.assertIn("session 2: firmware", self.gate.log())
        view = self.home.http("GET", "/api/v1/sessions/3").json()
        self.assertEqual((view["fwp_checksum"], view["state"]), (checksum, "STOPPED"))

    def test_a_package_changed_in_place_is_hashed_again_despite_the_memo(self):
        package = os.path.join(self.home.tmp, "pkg.tar")
        first = h.make_package(package, "#!/bin/sh\necho one\n")
        # Only a package whose last change has settled is memoised.
        time.sleep(2.2)
        r = self.host("run", package)
        self.assertEqual((r.returncode, r.stdout), (0, "one\n"), r.stderr)
        memo = os.path.join(self.home.tmp, "vantic_gate_host", "checksums")
        with open(memo) as f:
            self.assertEqual(f.read().split()[0], first)
        # The same size, the same inode, within the same second: new bytes.
        with open(package, "r+b") as f:
            data = f.read().replace(b"echo one", b"echo two")
            f.seek(0)
            f.write(data)
        r = self.host("run", package)
        self.assertEqual((r.returncode, r.stdout), (0, "two\n"), r.stderr)

    def test_a_cached_package_gone_before_the_start_is_sent_again(self):
        package = os.path.join(self.home.tmp, "pkg.tar")
        checksum = h.make_package(package, QUICK_FIRMWARE)
        self.assertEqual(self.host("run", package).returncode, 0)
        entry = os.path.join(self.home.data, "fwcache", checksum)
        self.assertTrue(os.path.isdir(entry))
        hook = StartHook(self.home.http_port, lambda: shutil.rmtree(entry))
        self.addCleanup(hook.close)
        r = self.host("run", package, gate="127.0.0.1:{}".format(hook.port))
        self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[0], "vantic_gate_host: the gate no longer holds {}; sending it"
                         .format(package))
        self.assertRegex(lines[1], "^" + end_line(3, "STOPPED") + "$")
        self.assertEqual(len(lines), 2, lines)
        # Session 2 found the package gone at its start; session 3 got it again.
        self.assertIn("session 2: start failed: Entry point does not exist", self.gate.log())
        self.assertEqual(self.staged_lines(checksum), [("1", "false"), ("3", "false")])

    def test_log_follow_across_trims_sends_no_byte_twice_and_marks_each_trim(self):
        r = self.host("run", "--detach", self.package(TRIMMED_FIRMWARE))
        self.assertEqual(r.returncode, 0, r.stderr)
        followed = self.host("log", "-f", "1", timeout=120)
        self.assertEqual(followed.returncode, 0, followed.stderr)
        self.check_log(followed.stdout, follow=True)
        self.assertEqual(json.loads(self.host("--json", "status", "1").stdout)["state"],
                         "STOPPED")
        # The log read again after the end starts inside the trimmed part.
        again = self.host("log", "1")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.check_log(again.stdout, follow=False)
        tail = self.host("log", "--tail", "24", "1")
        self.assertEqual(tail.stdout, "line {:06d}\nline {:06d}\n".format(LINES - 1, LINES))

    def check_log(self, text, follow):
        """Lines come in order, once each, up to the last; a gap only follows a
        marker, and at least one trim was marked."""
        last = 0
        markers = 0
        after_marker = False
        for line in text.splitlines():
            m = MARKER.match(line)
            if m:
                markers += 1
                after_marker = True
                self.assertGreater(int(m.group(1)), 0)
                continue
            if after_marker and not line.startswith("line "):
                continue  # the tail of a line that the trim cut
            self.assertRegex(line, r"^line \d{6}$")
            n = int(line[5:])
            if after_marker:
                self.assertGreater(n, last, "a line was sent twice")
            else:
                self.assertEqual(n, last + 1, "a line went missing without a marker")
            last = n
            after_marker = False
        self.assertEqual(last, LINES)
        if follow:
            self.assertGreaterEqual(markers, 1, "no trim was marked while following")
        else:
            self.assertEqual(markers, 1)
            self.assertRegex(text.splitlines()[0], MARKER)

    def test_json_forms_print_the_tools_records(self):
        package = self.package(STOPPABLE_FIRMWARE)
        # Global options may also follow the command.
        r = self.host("run", "--detach", "--name", "j", "--protected", package, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual(set(record), {"id", "name", "state", "package", "protected", "created",
                                       "started", "stopped", "destroyed", "end", "retired"})
        self.assertEqual((record["id"], record["name"], record["protected"], record["state"],
                          record["end"], record["retired"]), ("1", "j", True, "RUNNING", None,
                                                              None))

        for args in (["status"], ["status", "1"]):
            r = self.host(*args, "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)["state"], "RUNNING", args)
        r = self.host("--json", "stop", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual((record["state"], record["ignores_sigterm"]), ("STOPPED", False))

        # A whole run: the log goes to standard error, the final record to standard output.
        r = self.host("--json", "run", self.package(QUICK_FIRMWARE, "quick.tar"))
        self.assertEqual(r.returncode, 0, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual((record["id"], record["state"]), ("2", "STOPPED"))
        self.assertIn("up\n", r.stderr)

        # A failure is a record too, beside its line.
        r = self.host("--json", "status", "9")
        self.assertEqual((r.returncode, json.loads(r.stdout)),
                         (5, {"error": "the gate has no session 9", "status": 5}))

        r = self.host("--json", "discover", "--port", str(self.home.discovery_port),
                      gate="127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), [{
            "serial": self.home.serial, "address": "127.0.0.1",
            "http_port": self.home.http_port, "https_port": self.home.http_port,
            "state": "free", "state_code": 5, "platform": 5, "problem": None}])

    def test_run_names_the_session_it_retires_and_no_retire_refuses(self):
        r = self.host("run", "--detach", "--name", "first", self.package(STOPPABLE_FIRMWARE))
        self.assertEqual(r.returncode, 0, r.stderr)
        quick = self.package(QUICK_FIRMWARE, "quick.tar")
        r = self.host("run", "--no-retire", quick)
        self.assertEqual((r.returncode, r.stdout), (5, ""), r.stderr)
        self.assertRegex(r.stderr, r'^vantic_gate_host: session 1 "first" RUNNING since \S+ would '
                         r"be retired; --no-retire refuses \(stop it with: vantic_gate_host "
                         r"--gate \S+ stop 1\)\n$")
        self.assertEqual(self.home.http("GET", "/api/v1/sessions/1").json()["state"], "RUNNING")
        r = self.host("run", quick)
        self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr)
        self.assertRegex(r.stderr.splitlines()[0], r'^vantic_gate_host: session 1 "first" RUNNING '
                         r"since \S+ will be retired by this run$")
        # Nothing runs now: nothing is said.
        r = self.host("run", "--no-retire", quick)
        self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr)

    def test_mistakes_are_found_before_anything_is_sent(self):
        package = self.package(QUICK_FIRMWARE)
        not_tar = os.path.join(self.home.tmp, "notes.txt")
        with open(not_tar, "w") as f:
            f.write("not an archive\n" * 100)
        no_entry = os.path.join(self.home.tmp, "no-entry.tar")
        with tarfile.open(no_entry, "w") as tar:
            info = tarfile.TarInfo("firmware")
            info.size = len(QUICK_FIRMWARE)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(QUICK_FIRMWARE.encode()))
        cases = [
            ("bundle directory missing", ["run", package, "--bundle", "/nonexistent"], 1,
             "vantic_gate_host: --bundle /nonexistent: No such file or directory"),
            ("not a tar archive", ["run", not_tar], 1,
             "vantic_gate_host: {} is not a tar archive".format(not_tar)),
            ("no entry executable", ["run", no_entry], 1,
             "vantic_gate_host: {} has no entry executable '{}' at its root"
             .format(no_entry, h.ENTRY_BINARY)),
            ("gate as a URL", ["status", "--gate", "http://127.0.0.1:1/api"], 64,
             "vantic_gate_host: http://127.0.0.1:1/api is not HOST, HOST:PORT, [IPV6]:PORT or "
             "http://HOST[:PORT]/; see vantic_gate_host --help"),
        ]
        for name, args, status, line in cases:
            with self.subTest(name):
                r = self.host(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, "", line + "\n"))
        self.assertEqual(self.home.http("GET", "/api/v1/sessions").json()["sessions"], [])
        # The gate's address as a browser shows it.
        r = self.host("status", gate="http://{}/".format(self.where))
        self.assertEqual((r.returncode, r.stdout), (0, "no session\n"), r.stderr)

    def test_log_follow_ends_as_run_ends(self):
        r = self.host("run", "--detach", self.package(FAILING_FIRMWARE))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.host("log", "-f", "1")
        self.assertEqual((r.returncode, r.stdout), (3, "about to fail\n"), r.stderr)
        self.assertRegex(r.stderr, "^" + end_line(1, "CRASHED") + "\n$")

    def test_stop_names_a_firmware_that_ignores_sigterm(self):
        r = self.host("run", "--detach", self.package(STUBBORN_FIRMWARE))
        self.assertEqual(r.returncode, 0, r.stderr)
        env = dict(self.env, VANTIC_GATE_HOST_STOP_WAIT_MS="1500", VANTIC_GATE_HOST_POLL_MS="100")
        r = subprocess.run([self.tool, "--gate", self.where, "stop", "1"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, check=False, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "session 1 is still STOPPING 1.5 s after the stop: its firmware "
                         "ignores SIGTERM; kill it with: vantic_gate_host --gate {} destroy 1\n"
                         .format(self.where))
        r = self.host("destroy", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^session 1 destroyed: DESTROYED")

    def crash_package(self):
        """A package of the crasher, built here with -g, run by a shell entry;
        the gate's board root gets the machine's core pattern, so the gate
        looks for the core where the kernel writes it."""
        exe = os.path.join(self.home.tmp, "crasher")
        subprocess.run(["cc", "-g", "-O0", "-pthread", "-o", exe, CRASHER_SOURCE], check=True,
                       timeout=120)
        path = os.path.join(self.home.tmp, "crash.tar")
        with tarfile.open(path, "w") as tar:
            entry = tarfile.TarInfo(h.ENTRY_BINARY)
            entry.size = len(CRASHER_FIRMWARE)
            entry.mode = 0o755
            tar.addfile(entry, io.BytesIO(CRASHER_FIRMWARE.encode()))
            tar.add(exe, arcname="crasher")
        kernel = os.path.join(self.home.root, "proc", "sys", "kernel")
        os.makedirs(kernel)
        for name in ("core_pattern", "core_uses_pid"):
            shutil.copyfile(os.path.join("/proc/sys/kernel", name), os.path.join(kernel, name))
        return path

    def test_run_of_a_segfault_prints_the_backtrace_of_its_bundle(self):
        package = self.crash_package()
        bundles = os.path.join(self.home.tmp, "bundles")
        os.makedirs(bundles)
        # No board SDK here: the machine's own libraries are found by their paths.
        env = dict(self.env)
        env.pop("SDKTARGETSYSROOT", None)
        r = subprocess.run([self.tool, "--gate", self.where, "run", package, "--bundle", bundles],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180,
                           check=False, env=env)
        self.assertEqual((r.returncode, r.stdout), (3, ""), r.stderr)
        lines = r.stderr.splitlines()
        self.assertRegex(lines[0], r"^crash bundle saved as {}/core_dump_None_\d{{8}}_\d{{6}}"
                         r"\.tar\.gz \(\d+ bytes\)$".format(re.escape(bundles)))
        pattern, plain = machine_core_pattern()
        if not plain:
            # No core can reach the bundle: the unwind fails in one line and
            # the end and its status stay.
            self.assertEqual(len(lines), 3, lines)
            self.assertRegex(lines[1], r"^vantic_gate_host: no backtrace: ")
            self.assertRegex(lines[2], "^" + end_line(1, "CRASHED") + "$")
            print("core pattern {!r} writes no core here: only the one-line failure was "
                  "checked".format(pattern))
            return
        self.assertRegex(lines[1], r"^SIGSEGV \(SEGV_MAPERR\) at 0x0 in thread \d+")
        self.assertEqual(lines[-1], "session 1 ended CRASHED (killed by SIGSEGV, core written)")
        # The crashed thread comes first, its frames deepest first, each named.
        crashed = r.stderr[r.stderr.index("[crashed]"):]
        crashed = crashed[:crashed.find("\n\n") if "\n\n" in crashed else len(crashed)]
        at = [crashed.find(" " + name + " ") for name in CRASHER_FRAMES]
        self.assertNotIn(-1, at, crashed)
        self.assertEqual(at, sorted(at), crashed)
        self.assertIn("host_unwind_crasher.c:", crashed)
        # The blocked main thread is there too.
        self.assertIn("main", r.stderr[r.stderr.index("[crashed]") + len(crashed):])

        # Under --json the run's record carries the same trace as data.
        r = subprocess.run([self.tool, "--gate", self.where, "--json", "run", package,
                            "--bundle", bundles], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=180, check=False, env=env)
        self.assertEqual(r.returncode, 3, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual((record["id"], record["state"], record["backtrace_error"]),
                         ("2", "CRASHED", None))
        self.assertTrue(os.path.isfile(record["bundle"]["path"]))
        trace = record["backtrace"]
        self.assertEqual((trace["signal"], trace["code"], trace["fault_address"]),
                         ("SIGSEGV", "SEGV_MAPERR", "0x0"))
        self.assertTrue(trace["threads"][0]["crashed"])
        names = [f["function"] for f in trace["threads"][0]["frames"]]
        self.assertEqual(names[:len(CRASHER_FRAMES)], CRASHER_FRAMES, names)
        self.assertEqual(len(trace["threads"]), 2)

    def test_ends_are_said_and_kept_bundles_can_be_fetched(self):
        cases = [
            # (firmware, name, exit status, end words)
            (EXIT7_FIRMWARE, "cam 1", 3, "CRASHED (exit code 7)"),
            (SIGNALLED_FIRMWARE, None, 3, "CRASHED (killed by SIGUSR1, no core written)"),
            (QUICK_FIRMWARE, None, 0, "STOPPED (exit code 0)"),
        ]
        for sid, (firmware, name, status, words) in enumerate(cases, start=1):
            with self.subTest(words):
                package = self.package(firmware, "pkg{}.tar".format(sid))
                r = self.host("run", package, *(["--name", name] if name else []))
                self.assertEqual(r.returncode, status, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[-1], "session {} ended {}".format(sid, words))
                if status == 3:
                    # Without --bundle: how to get the bundle and its backtrace.
                    self.assertEqual(lines[:-1], [
                        "vantic_gate_host: the crash bundle and its backtrace: vantic_gate_host "
                        "--gate {0} bundle -o crash-{1}.tar.gz {1} && vantic_gate_host backtrace "
                        "crash-{1}.tar.gz {2}".format(self.where, sid, package)])
                else:
                    self.assertEqual(lines[:-1], [])
        # A stop is said as an end too.
        r = self.host("run", "--detach", self.package(STOPPABLE_FIRMWARE, "stoppable.tar"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.host("stop", "4")
        self.assertEqual((r.returncode, r.stdout),
                         (0, "session 4 ended STOPPED (exit code 0; stopped on request)\n"),
                         r.stderr)

        # The two crashes' bundles are kept; one whose name has a space (the
        # session's name) is fetched by that name.
        def kept():
            r = self.host("--json", "crashes")
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)["bundles"]
        h.wait_until(lambda: len(kept()) == 2, 60, step=0.2, what="two kept bundles")
        bundles = {b["session_id"]: b for b in kept()}
        self.assertEqual(set(bundles), {1, 2})
        self.assertRegex(bundles[1]["name"], r"^core_dump_cam 1_\d{8}_\d{6}\.tar\.gz$")
        listing = self.host("crashes")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout.splitlines()[0].split(),
                         ["NAME", "SESSION", "TIME", "BYTES"])
        self.assertIn(bundles[1]["name"], listing.stdout)
        into = os.path.join(self.home.tmp, "fetched")
        os.makedirs(into)
        r = self.host("crashes", "get", bundles[1]["name"], "-o", into)
        self.assertEqual(r.returncode, 0, r.stderr)
        saved = os.path.join(into, bundles[1]["name"])
        self.assertEqual(r.stdout, "crash bundle saved as {} ({} bytes)\n"
                         .format(saved, bundles[1]["size"]))
        self.assertEqual(os.path.getsize(saved), bundles[1]["size"])
        with tarfile.open(saved) as archive:
            self.assertIn("vantic-gate-stdout.log", archive.getnames())
        r = self.host("crashes", "get", "core_dump_gone_20260101_000000.tar.gz", "-o", into)
        self.assertEqual(r.returncode, 5, r.stderr)
        self.assertEqual(os.listdir(into), [bundles[1]["name"]])

    def test_errors_are_one_line_with_a_distinct_status(self):
        closed = h.free_port(h.socket.SOCK_STREAM)
        cases = [
            ("unreachable gate", ["status"], "127.0.0.1:{}".format(closed), 6,
             "vantic_gate_host: cannot reach the gate at 127.0.0.1:{}: Connection refused"
             .format(closed)),
            ("missing session", ["status", "9"], None, 5,
             "vantic_gate_host: the gate has no session 9"),
            ("missing package", ["run", "/nonexistent.tar"], None, 1,
             "vantic_gate_host: cannot read /nonexistent.tar: No such file or directory"),
        ]
        for name, args, gate, status, line in cases:
            with self.subTest(name):
                r = self.host(*args, gate=gate)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, "", line + "\n"))

    def test_run_on_two_gates_at_once_names_each_gate_and_ends_with_the_worst_status(self):
        other = h.Home(GATE, serial="bb-serial-2")
        self.addCleanup(other.close)
        other.start_http()
        there = "127.0.0.1:{}".format(other.http_port)
        # One package; it fails only where it was unpacked on the second gate.
        firmware = ('#!/bin/sh\necho . >&"$VANTIC_GATE_WATCHDOG_FD"\n'
                    'case "$PWD" in {}/*) echo "about to fail"; exit 3;; esac\n'
                    'echo "all well"\n').format(other.tmp)
        package = self.package(firmware)
        for json_form in (False, True):
            with self.subTest(json=json_form):
                r = subprocess.run(
                    [self.tool, "--gate", self.where, "--gate", there, "run", package] +
                    (["--json"] if json_form else []),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=120, check=False, text=True, env=self.env)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                lines = r.stderr if json_form else r.stdout
                self.assertIn("[bb-serial-1] all well\n", lines)
                self.assertIn("[bb-serial-2] about to fail\n", lines)
                if json_form:
                    records = [json.loads(line) for line in r.stdout.splitlines()]
                    got = {(x["serial"], x["gate"], x["status"], x["run"]["state"],
                            x["run"]["end"]["exit_code"]) for x in records}
                    self.assertEqual(got, {("bb-serial-1", self.where, 0, "STOPPED", 0),
                                           ("bb-serial-2", there, 3, "CRASHED", 3)})
                else:
                    rows = [line.split() for line in r.stdout.splitlines()
                            if line.startswith("bb-serial-")]
                    self.assertEqual(sorted((row[0], row[1], row[2]) for row in rows),
                                     [("bb-serial-1", self.where, "STOPPED"),
                                      ("bb-serial-2", there, "CRASHED")])
        r = self.host("--all", "status")
        self.assertEqual(r.returncode, 64, r.stderr)


if __name__ == "__main__":
    gate_main.main()
