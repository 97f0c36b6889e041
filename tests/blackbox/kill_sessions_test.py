#!/usr/bin/env python3
"""--kill-sessions: kills firmware left behind (recorded in run.json, or found running
from a package cache), empties the session directory, and refuses while a gate runs."""

import fcntl
import json
import os
import subprocess
import tempfile
import unittest

import gate_main

GATE = None
TIMEOUT = 20


def start_ticks(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        text = f.read()
    return int(text[text.rindex(")") + 1:].split()[19])


class KillSessions(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.runtime = os.path.join(self.tmp, "run")
        self.data = os.path.join(self.tmp, "data")
        self.children = []

    def tearDown(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=TIMEOUT)
        self._tmp.cleanup()

    def write_config(self, **extra):
        cfg = {"tempDir": self.runtime, "dataDir": self.data, "rootDir": self.tmp,
               "entryBinary": "sleep"}
        cfg.update(extra)
        path = os.path.join(self.tmp, "gate.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        return path

    def child(self, cwd):
        """A stand-in firmware: `sleep` with the given working directory."""
        os.makedirs(cwd, exist_ok=True)
        p = subprocess.Popen(["sleep", "600"], cwd=cwd, stdin=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def session(self, sid, run=None, exited=False):
        d = os.path.join(self.runtime, "sessions", str(sid))
        os.makedirs(d)
        if run is not None:
            with open(os.path.join(d, "run.json"), "w") as f:
                json.dump({"firmware_pid": run.pid, "start_ticks": start_ticks(run.pid),
                           "runner_pid": os.getpid()}, f)
        if exited:
            with open(os.path.join(d, "exit.json"), "w") as f:
                json.dump({"core_dumped": False, "ended_unix_ms": 1}, f)
        return d

    def kill_sessions(self):
        env = dict(os.environ, VANTIC_GATE_CONFIG=self.write_config())
        r = subprocess.run([GATE, "--kill-sessions"], capture_output=True, timeout=TIMEOUT,
                           env=env, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def assert_killed(self, p):
        self.assertEqual(p.wait(timeout=TIMEOUT), -9)

    def test_kills_recorded_and_cached_firmware_and_empties_sessions(self):
        recorded = self.child(self.tmp)
        from_cache = self.child(os.path.join(self.data, "fwcache", "ab12"))
        from_fallback = self.child(os.path.join(self.runtime, "data", "fwcache", "cd34", "bin"))
        ended = self.child(self.tmp)
        elsewhere = self.child(os.path.join(self.tmp, "fwcache-old", "ab12"))
        self.session(3, run=recorded)
        self.session(4, run=ended, exited=True)
        self.session(5, run=from_cache)  # found twice, listed and killed once
        with open(os.path.join(self.runtime, "next_id"), "w") as f:
            f.write("6")

        rc, out, err = self.kill_sessions()
        sessions = os.path.join(self.runtime, "sessions")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "killed 3 firmware processes, cleared {}\n".format(sessions))
        for p in (recorded, from_cache, from_fallback):
            self.assert_killed(p)
        self.assertIsNone(ended.poll())
        self.assertIsNone(elsewhere.poll())
        self.assertEqual(os.listdir(sessions), [])
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "next_id")))

    def test_refuses_while_a_gate_holds_the_lock(self):
        fw = self.child(os.path.join(self.data, "fwcache", "ab12"))
        d = self.session(3, run=fw)
        fd = os.open(os.path.join(self.runtime, "lock"), os.O_WRONLY | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            rc, out, err = self.kill_sessions()
        finally:
            os.close(fd)
        self.assertEqual(rc, 75)
        self.assertEqual(out, "")
        self.assertIn("a gate is running on {}; stop it first (systemctl stop vantic_gate), "
                      "then run --kill-sessions\n".format(self.runtime), err)
        self.assertIsNone(fw.poll())
        self.assertTrue(os.path.exists(os.path.join(d, "run.json")))

    def test_missing_runtime_directory_still_scans(self):
        fw = self.child(os.path.join(self.data, "fwcache", "ab12"))
        rc, out, err = self.kill_sessions()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "killed 1 firmware processes, cleared {}\n".format(
            os.path.join(self.runtime, "sessions")))
        self.assert_killed(fw)

    def test_other_lock_errors_change_nothing(self):
        # A file where the runtime directory belongs.
        with open(self.runtime, "w") as f:
            f.write("")
        fw = self.child(os.path.join(self.data, "fwcache", "ab12"))
        rc, out, err = self.kill_sessions()
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertIn("cannot lock {}: Not a directory (os error 20); nothing was killed or "
                      "removed\n".format(os.path.join(self.runtime, "lock")), err)
        self.assertIsNone(fw.poll())


if __name__ == "__main__":
    gate_main.main()
