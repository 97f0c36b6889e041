#!/usr/bin/env python3
"""Adoption after a restart: firmware started by a real session runner survives
SIGKILL of the daemon and comes back RUNNING; older sessions are torn down;
launches in flight settle from their records; created-only sessions go; a
restart torture; and one watchdog expiry at the real periods."""

import os
import random
import subprocess
import time
import unittest

import gate_harness as h
import gate_main

GATE = None


def recovered(sid, state="RUNNING"):
    return "<6>vantic_gate::controller: recovered session {} reading {}".format(sid, state)


class Adoption(unittest.TestCase):
    def setUp(self):
        self.home = h.Home(GATE)
        self.addCleanup(self.home.close)

    def test_running_firmware_survives_a_killed_daemon(self):
        s = h.SeededSession(self.home, 3)
        pid, ticks = s.launch()
        for round_ in range(2):
            with self.subTest(round=round_):
                gate = self.home.start("gate{}".format(round_))
                gate.wait_ready()
                self.assertEqual(gate.lines().count(recovered(3)), 1, gate.log())
                self.assertEqual(self.home.discover(), self.home.expected_answer(6, 5))
                gate.kill()
                self.assertTrue(h.alive(pid, ticks))
                self.assertEqual(h.firmware_processes(s.entry), [pid])
                self.assertEqual(self.home.sessions(), ["3"])
                self.assertIsNone(s.read("exit.json"))

    def test_older_sessions_are_torn_down_and_stale_directories_removed(self):
        older = h.SeededSession(self.home, 4)
        older_pid, older_ticks = older.launch()
        ended = h.SeededSession(self.home, 5)
        ended.write_launch()
        ended.write("run.json", '{"firmware_pid": 999999, "start_ticks": 1, "runner_pid": 999998}')
        ended.write_exit(code=0)
        h.SeededSession(self.home, 2)  # created only: never reached a launch
        os.makedirs(os.path.join(self.home.runtime, "sessions", "junk"))
        current = h.SeededSession(self.home, 6)
        pid, ticks = current.launch()

        gate = self.home.start()
        gate.wait_ready()
        self.assertIn(recovered(6), gate.lines())
        self.assertIn("<4>vantic_gate::daemon: removing unreadable session directory {}".format(
            os.path.join(self.home.runtime, "sessions", "junk")), gate.lines())
        h.wait_until(lambda: self.home.sessions() == ["6"], what="only session 6 left")
        self.assertFalse(h.alive(older_pid, older_ticks))
        self.assertTrue(h.alive(pid, ticks))

    def test_launch_in_flight_settles_from_its_records(self):
        cases = [
            ("run.json appears", "run", "run.json true and exit.json false", True),
            ("exit.json with a spawn error", "spawn", "run.json false and exit.json true", False),
            ("runner gone without records", "gone", "run.json false and exit.json false",
             False),
        ]
        for i, (name, outcome, settled, running) in enumerate(cases):
            with self.subTest(name):
                home = h.Home(GATE)
                try:
                    s = h.SeededSession(home, 10 + i)
                    s.write_launch()
                    runner = s.fake_runner()
                    # The fake runner must be visible in /proc before the gate scans.
                    h.wait_until(lambda: b"--session-runner" in h.read_bytes(
                        "/proc/{}/cmdline".format(runner.pid)))
                    gate = home.start()
                    gate.wait_ready()
                    self.assertNotIn("recovered launch", gate.log())
                    fw = None
                    if outcome == "run":
                        fw = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL,
                                              start_new_session=True)
                        home.processes.append(fw)
                        fw_ticks = h.start_ticks(fw.pid)
                        s.write_run(fw.pid, runner.pid)
                    elif outcome == "spawn":
                        s.write_exit(spawn_error="No such file or directory (os error 2)")
                    else:
                        runner.kill()
                        runner.wait(timeout=h.TIMEOUT)
                    line = gate.wait_line("recovered launch recorded")
                    self.assertEqual(line, "<6>vantic_gate::controller: session {}: the recovered "
                                     "launch recorded {}".format(s.id, settled))
                    # A failed or lost launch ends the session (after its crash
                    # bundle); a recorded firmware keeps it live.
                    state = b"\x06\x00\x00\x00" if running else b"\x05\x00\x00\x00"
                    h.wait_until(lambda: home.discover()[36:40] == state,
                                 what="discovery state " + repr(state))
                    if fw is not None:
                        # The settled firmware is watched: its end is noticed.
                        self.assertTrue(h.alive(fw.pid, fw_ticks))
                        fw.kill()
                        gate.wait_line("session {}: firmware exited".format(s.id))
                finally:
                    home.close()

    def test_restart_torture_keeps_one_session_and_one_firmware(self):
        s = h.SeededSession(self.home, 3)
        pid, ticks = s.launch()
        rng = random.Random(1234)
        deadline = time.monotonic() + 20
        rounds = 0
        while time.monotonic() < deadline:
            rounds += 1
            gate = self.home.start("torture{}".format(rounds))
            if rng.random() < 0.3:
                gate.wait_ready()
                self.assertEqual(gate.lines().count(recovered(3)), 1, gate.log())
            else:
                time.sleep(rng.uniform(0, 0.05))
            gate.kill()
            self.assertTrue(h.alive(pid, ticks), "firmware lost in round {}".format(rounds))
            self.assertEqual(h.firmware_processes(s.entry), [pid])
            self.assertEqual(self.home.sessions(), ["3"])
            record = s.read("session.json")
            self.assertIsNotNone(record, "session.json unreadable in round {}".format(rounds))
            self.assertEqual(record["id"], "3")
            self.assertIsNone(record["termination"])
        gate = self.home.start("final")
        gate.wait_ready()
        recoveries = [line for line in gate.lines() if "recovered session" in line]
        self.assertEqual(recoveries, [recovered(3)])
        self.assertGreater(rounds, 10)

    def test_adopted_firmware_that_never_bumps_is_reported_once_at_18_s(self):
        s = h.SeededSession(self.home, 3)
        s.launch(h.SILENT_FIRMWARE)
        gate = self.home.start()
        gate.wait_line(recovered(3))
        adopted = time.monotonic()
        expiry = "<4>vantic_gate::firmware: {}: firmware".format(s.dir)
        line = gate.wait_line(expiry, timeout=30)
        elapsed = time.monotonic() - adopted
        self.assertTrue(line.endswith("is not bumping the watchdog"), line)
        self.assertGreater(elapsed, 16.5)
        self.assertLess(elapsed, 23)
        # The firmware is stopped for it, and the expiry is not reported again.
        h.wait_until(lambda: s.read("exit.json"), what="exit.json after the watchdog stop")
        time.sleep(1)
        self.assertEqual(sum(1 for line_ in gate.lines() if line_.startswith(expiry)), 1)


if __name__ == "__main__":
    gate_main.main()
