#!/usr/bin/env python3
"""Daemon start-up: the directory tree and its locks, a second daemon refused,
the data directory fall-back, the /tmp rule, readiness on the notification
socket, and discovery answers in every device state."""

import fcntl
import os
import socket
import stat
import tempfile
import unittest

import gate_harness as h
import gate_main

GATE = None

KEEMBAY = 3
RID_AV1 = 5


class DaemonStartup(unittest.TestCase):
    def home(self, **kw):
        home = h.Home(GATE, **kw)
        self.addCleanup(home.close)
        return home

    def tree(self, top):
        """Every path under `top` with its type, mode, size and mtime."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                out[path] = (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777, st.st_size,
                             st.st_mtime_ns)
        return out

    def test_creates_private_directories_and_holds_both_locks(self):
        home = self.home(notify=True)
        gate = home.start()
        gate.wait_ready()
        for d in [home.runtime, os.path.join(home.runtime, "sessions"), home.data,
                  os.path.join(home.data, "incoming"), os.path.join(home.data, "fwcache"),
                  os.path.join(home.data, "crashes")]:
            with self.subTest(d=d):
                st = os.stat(d)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual(st.st_mode & 0o777, 0o700)
        for d in (home.runtime, home.data):
            fd = os.open(os.path.join(d, "lock"), os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(fd)
        self.assertFalse(os.path.exists(os.path.join(home.runtime, "data")))

    def test_ready_is_sent_once_start_up_is_over(self):
        home = self.home(notify=True)
        gate = home.start()
        home.notify_sock.settimeout(h.TIMEOUT)
        self.assertEqual(home.notify_sock.recv(64), b"READY=1")
        ready = gate.wait_ready()
        self.assertEqual(ready,
                         f"<6>vantic_gate::daemon: gate {h.VERSION} ready on board rid-av1")
        # The threads run by then: discovery answers without another datagram
        # reaching the service manager first.
        self.assertEqual(home.discover(), home.expected_answer(5, RID_AV1))
        # READY=1 is sent once: nothing but the watchdog feed follows it, a
        # period later.
        after = []
        while not after or after[-1] != b"WATCHDOG=1":
            after.append(home.notify_sock.recv(64))
        self.assertEqual(after, [b"WATCHDOG=1"])

    def test_second_daemon_exits_75_and_changes_nothing(self):
        home = self.home()
        first = home.start("first")
        first.wait_ready()
        before = self.tree(home.tmp)
        second = home.start("second")
        self.assertEqual(second.proc.wait(timeout=h.TIMEOUT), 75)
        self.assertEqual(second.log(),
                         "<3>vantic_gate::daemon: another gate owns {} (Resource temporarily "
                         "unavailable (os error 11)); exiting\n".format(home.runtime))
        after = self.tree(home.tmp)
        before.pop(second.log_path, None)
        after.pop(second.log_path, None)
        before.pop(first.log_path, None)
        after.pop(first.log_path, None)
        self.assertEqual(after, before)
        self.assertIsNone(first.proc.poll())

    def test_unusable_data_directory_falls_back_inside_the_runtime_directory(self):
        home = self.home()
        blocker = os.path.join(home.tmp, "not-a-dir")
        with open(blocker, "w") as f:
            f.write("")
        home.config["dataDir"] = os.path.join(blocker, "data")
        home.write_config()
        gate = home.start()
        gate.wait_ready()
        fallback = os.path.join(home.runtime, "data")
        warns = [line for line in gate.lines() if line.startswith("<4>")]
        self.assertEqual(warns, [
            "<4>vantic_gate::store: cannot use {}/data (Not a directory (os error 20)); "
            "packages and crash bundles go to {} until it can be".format(blocker, fallback)])
        for sub in ("incoming", "fwcache", "crashes"):
            self.assertEqual(os.stat(os.path.join(fallback, sub)).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(fallback, "lock")))

    def test_runtime_directory_cannot_be_created(self):
        # A file in the way is reported with mkdir's own error.
        for sub, error in (("run", "Not a directory (os error 20)"),
                           ("", "File exists (os error 17)")):
            with self.subTest(blocked=sub or "itself"):
                home = self.home()
                blocker = os.path.join(home.tmp, "file")
                with open(blocker, "w") as f:
                    f.write("")
                runtime = os.path.join(blocker, sub) if sub else blocker
                home.config["tempDir"] = runtime
                home.write_config()
                gate = home.start()
                self.assertEqual(gate.proc.wait(timeout=h.TIMEOUT), 1)
                self.assertEqual(gate.log(),
                                 "<3>vantic_gate::daemon: cannot create the runtime directory "
                                 "{}: {}\n".format(runtime, error))

    def test_tmp_leftovers_are_kept_when_the_runtime_directory_is_under_tmp(self):
        home = self.home()
        self.assertTrue(home.runtime.startswith("/tmp/"))
        leftover = tempfile.mkdtemp(prefix="gate_fw_bb", dir="/tmp")
        self.addCleanup(os.rmdir, leftover)
        gate = home.start()
        gate.wait_ready()
        self.assertTrue(os.path.isdir(leftover))
        self.assertNotIn("left in /tmp", gate.log())

    def test_discovery_answers_in_every_device_state(self):
        cases = [
            ("set up", "keembay", ["persist/factory/enabled"], False, 5, KEEMBAY),
            ("not set up", "keembay", [], False, 7, KEEMBAY),
            ("live session", "rid-av1", [], True, 6, RID_AV1),
        ]
        for name, board, markers, live, state, platform in cases:
            with self.subTest(name):
                home = h.Home(GATE, board=board)
                try:
                    for m in markers:
                        path = os.path.join(home.root, m)
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        open(path, "w").close()
                    if live:
                        h.SeededSession(home, 4).launch()
                    gate = home.start()
                    gate.wait_ready()
                    self.assertEqual(home.discover(), home.expected_answer(state, platform))
                    # Malformed requests get no answer. The responder takes
                    # datagrams in order, so once the answer to a good request
                    # that follows them is here, an answer to a bad one would
                    # have come first.
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.settimeout(h.TIMEOUT)
                        for bad in (b"\x01\x00\x00\x00\x00", b"\x02\x00\x00\x00"):
                            s.sendto(bad, ("127.0.0.1", home.discovery_port))
                        s.sendto(h.DISCOVERY_REQUEST, ("127.0.0.1", home.discovery_port))
                        self.assertEqual(s.recv(1500), home.expected_answer(state, platform))
                        s.setblocking(False)
                        with self.assertRaises(BlockingIOError):
                            s.recv(1500)
                finally:
                    home.close()


if __name__ == "__main__":
    gate_main.main()
