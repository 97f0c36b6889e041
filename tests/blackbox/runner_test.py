#!/usr/bin/env python3
"""The session runner mode: starts a firmware from launch.json, records run.json and
exit.json, reports one line on standard output and exits 0 or 2."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import gate_main

GATE = None
TIMEOUT = 20

# The firmware is a small Python program; its environment is exactly launch.json's
# env plus the watchdog descriptor, so it needs an absolute interpreter path.
FIRMWARE_HEAD = "#!" + sys.executable + "\nimport os, sys, signal\n"


class Session:
    """A session directory with a launch.json and a firmware script."""

    def __init__(self, tmp, body=None, env=None, oom=0):
        self.dir = os.path.join(tmp, "sessions", "7")
        os.makedirs(self.dir)
        self.cwd = os.path.join(tmp, "fwcache", "ab12")
        os.makedirs(self.cwd)
        self.entry = os.path.join(self.cwd, "fw_main")
        if body is not None:
            with open(self.entry, "w") as f:
                f.write(FIRMWARE_HEAD + body)
            os.chmod(self.entry, 0o755)
        self.log = os.path.join(self.dir, "stdout.log")
        self.fifo = os.path.join(self.dir, "watchdog")
        os.mkfifo(self.fifo)
        self.spec = {"entry": self.entry, "cwd": self.cwd, "env": env or {},
                     "stdout_log": self.log, "watchdog_fifo": self.fifo, "oom_score_adj": oom}
        self.write_launch(json.dumps(self.spec, indent=2))

    def write_launch(self, text):
        with open(os.path.join(self.dir, "launch.json"), "w") as f:
            f.write(text)

    def run(self, stdout=subprocess.PIPE):
        p = subprocess.Popen([GATE, "--session-runner", self.dir], stdin=subprocess.DEVNULL,
                             stdout=stdout, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate(timeout=TIMEOUT)
            raise
        return p.pid, p.returncode, out, err.decode()

    def record(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def firmware_log(self):
        with open(self.log) as f:
            return f.read()


class SessionRunner(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def assert_exit(self, s, code, signal):
        rec = s.record("exit.json")
        self.assertIsNotNone(rec)
        self.assertEqual(rec["code"], code)
        self.assertEqual(rec["signal"], signal)
        self.assertIs(rec["core_dumped"], False)
        self.assertIsNone(rec["spawn_error"])
        self.assertGreater(rec["ended_unix_ms"], 1_600_000_000_000)

    def test_exit_code_output_environment_and_identity_are_recorded(self):
        s = Session(self.tmp, body=(
            "print('out', flush=True)\n"
            "print('err', file=sys.stderr, flush=True)\n"
            "print('cwd=' + os.getcwd(), flush=True)\n"
            "print('env=' + ','.join(sorted(os.environ)), flush=True)\n"
            "print('fd=' + os.environ['VANTIC_GATE_WATCHDOG_FD'], flush=True)\n"
            "print('stdin=' + repr(sys.stdin.read()), flush=True)\n"
            "print('oom=' + open('/proc/self/oom_score_adj').read().strip(), flush=True)\n"
            "sys.exit(3)\n"),
            # LC_ALL keeps the interpreter from adding LC_CTYPE to its own environment.
            env={"FOO": "bar", "LC_ALL": "C.UTF-8", "VANTIC_GATE_WATCHDOG_FD": "bogus"}, oom=5)
        with open(s.log, "w") as f:
            f.write("before\n")
        pid, rc, out, err = s.run()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"ok\n")
        self.assert_exit(s, 3, None)

        run = s.record("run.json")
        self.assertEqual(run["runner_pid"], pid)
        self.assertGreater(run["firmware_pid"], 0)
        self.assertGreater(run["start_ticks"], 0)

        lines = s.firmware_log().splitlines()
        self.assertEqual(lines[:4], ["before", "out", "err", "cwd=" + s.cwd])
        self.assertEqual(lines[4], "env=FOO,LC_ALL,VANTIC_GATE_WATCHDOG_FD")
        fd = lines[5].removeprefix("fd=")
        self.assertTrue(fd.isdigit(), lines[5])
        self.assertGreaterEqual(int(fd), 3)
        self.assertEqual(lines[6:], ["stdin=''", "oom=5"])

    def test_killed_firmware_records_the_signal(self):
        s = Session(self.tmp, body="os.kill(os.getpid(), signal.SIGKILL)\n")
        _, rc, out, err = s.run()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"ok\n")
        self.assert_exit(s, None, 9)

    def test_watchdog_descriptor_is_writable_by_the_firmware(self):
        s = Session(self.tmp, body=(
            "os.write(int(os.environ['VANTIC_GATE_WATCHDOG_FD']), b'alive')\n"))
        # Holding a read end keeps what the firmware wrote in the FIFO.
        reader = os.open(s.fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            _, rc, out, err = s.run()
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, b"ok\n")
            self.assertEqual(os.read(reader, 100), b"alive")
        finally:
            os.close(reader)
        self.assert_exit(s, 0, None)

    def test_closed_report_pipe_does_not_change_the_outcome(self):
        s = Session(self.tmp, body="sys.exit(0)\n")
        r, w = os.pipe()
        os.close(r)
        try:
            _, rc, _, err = s.run(stdout=w)
        finally:
            os.close(w)
        self.assertEqual(rc, 0, err)
        self.assert_exit(s, 0, None)

    def test_failures_before_the_firmware_runs(self):
        not_found = "No such file or directory (os error 2)"
        cases = [
            ("missing entry", None, None, not_found, not_found),
            ("launch.json without oom_score_adj", "print('never')\n",
             lambda launch: {k: v for k, v in launch.items() if k != "oom_score_adj"},
             "launch.json unreadable: ", "oom_score_adj"),
            ("launch.json not JSON", "print('never')\n", lambda spec: "{",
             "launch.json unreadable: ", None),
            ("watchdog FIFO missing", "print('never')\n",
             lambda spec: dict(spec, watchdog_fifo=spec["watchdog_fifo"] + ".gone"),
             "cannot open the watchdog FIFO: " + not_found, None),
            ("log path is a directory", "print('never')\n",
             lambda spec: dict(spec, stdout_log=os.path.dirname(spec["stdout_log"])),
             "cannot open a file for the firmware log ", "Is a directory (os error 21)"),
        ]
        for i, (name, body, change, prefix, also) in enumerate(cases):
            with self.subTest(name):
                s = Session(os.path.join(self.tmp, str(i)), body=body)
                if change is not None:
                    spec = change(s.spec)
                    s.write_launch(spec if isinstance(spec, str) else json.dumps(spec))
                _, rc, out, err = s.run()
                self.assertEqual(rc, 2, err)
                self.assertEqual(out, b"err\n")
                rec = s.record("exit.json")
                self.assertIsNotNone(rec)
                self.assertIsNone(rec["code"])
                self.assertIsNone(rec["signal"])
                self.assertIs(rec["core_dumped"], False)
                self.assertTrue(rec["spawn_error"].startswith(prefix), rec["spawn_error"])
                if also is not None:
                    self.assertIn(also, rec["spawn_error"])
                self.assertIsNone(s.record("run.json"))
                line = "<3>vantic_gate::firmware: session runner in {}: {}\n".format(
                    s.dir, rec["spawn_error"])
                self.assertEqual(err, line)

    def test_unwritable_run_json_kills_the_firmware(self):
        # A directory where run.json goes makes its rename fail.
        s = Session(self.tmp, body="import time\ntime.sleep(600)\n")
        os.mkdir(os.path.join(s.dir, "run.json"))
        _, rc, out, err = s.run()
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, b"err\n")
        rec = s.record("exit.json")
        self.assertTrue(rec["spawn_error"].startswith("cannot record run.json: "), rec)
        self.assertIsNone(rec["code"])
        self.assertIn("session runner in {}: cannot record run.json: ".format(s.dir), err)

    def test_unwritable_exit_json_leaves_the_record_in_the_log(self):
        s = Session(self.tmp, body="sys.exit(4)\n")
        os.mkdir(os.path.join(s.dir, "exit.json"))
        _, rc, out, err = s.run()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"ok\n")
        prefix = ("<3>vantic_gate::firmware: cannot record exit.json ExitRecord { code: Some(4), "
                  "signal: None, core_dumped: false, spawn_error: None, ended_unix_ms: ")
        self.assertTrue(err.startswith(prefix), err)
        self.assertEqual(err.count("\n"), 1, err)


if __name__ == "__main__":
    gate_main.main()
