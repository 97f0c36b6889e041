#!/usr/bin/env python3
"""The labgrid integration against two real gates on loopback: pytest with
labgrid's --lg-env and the plugin loaded by name (-p, as in a clean clone),
driving the tests of labgrid/test_farm.py. A firmware that ends STOPPED; a
crashing one whose test fails with the crash bundle in the JUnit XML (property
and [[ATTACHMENT|path]] line in its output); a run past its time limit that
leaves no session running on the gate; a board held by another host's
protected session, reported as such; the same test on both boards with
`-n 2 --dist=each`.

pytest, labgrid and pytest-xdist come from Debian (scripts/deps.sh); the
interpreter that runs this script may be another one, so pytest runs under the
first of this interpreter and /usr/bin/python3 that has all three."""

import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import gate_harness as h
import gate_main

GATE = None

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "..", "integrations", "labgrid")
FARM_TESTS = os.path.join(HERE, "labgrid", "test_farm.py")

QUICK_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "up"
"""

# Ends by SIGSEGV with a core, which lands in its directory when the machine's
# core pattern is a plain file name; the first gate then reads the machine's
# own /proc (rootDir "/") to find it, and the bundle holds the core.
FAILING_FIRMWARE = """#!/bin/sh
ulimit -c unlimited
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "about to fail"
kill -SEGV $$
"""

ENDLESS_FIRMWARE = """#!/bin/sh
echo "up"
while :; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.2; done
"""

PYTEST_TIMEOUT = 120


def plain_core_pattern():
    """True when the machine's core pattern is a plain file name, which the
    kernel takes relative to the crashing process's directory."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().rstrip()
    return bool(pattern) and not pattern.startswith("|") and "/" not in pattern and \
        "%" not in pattern


def firmware_processes(home):
    """Pids of live processes running a firmware entry under the home."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.startswith(home.tmp.encode()) and a.endswith(h.ENTRY_BINARY.encode())
               for a in args) and h.start_ticks(int(name)):
            found.append(int(name))
    return found


def pytest_python():
    for python in (sys.executable, "/usr/bin/python3"):
        if not os.path.exists(python):
            continue
        probe = subprocess.run([python, "-c", "import pytest, labgrid, xdist"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                               check=False)
        if probe.returncode == 0:
            return python
    raise AssertionError("no interpreter with pytest, labgrid and xdist: run scripts/deps.sh")


class Farm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.python = pytest_python()
        cls.tool = os.path.join(os.path.dirname(GATE), "vantic_gate_host")
        cls.homes = []
        cls.cores = plain_core_pattern()
        try:
            for n in range(2):
                extra = {"rootDir": "/"} if n == 0 and cls.cores else {}
                home = h.Home(GATE, serial="farm-{}".format(n), **extra)
                cls.homes.append(home)
                home.start_http()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.tmp = cls.homes[0].tmp
        cls.packages = {}
        for key, firmware in (("VG_QUICK", QUICK_FIRMWARE), ("VG_FAILING", FAILING_FIRMWARE),
                              ("VG_ENDLESS", ENDLESS_FIRMWARE)):
            path = os.path.join(cls.tmp, key.lower() + ".tar")
            h.make_package(path, firmware)
            cls.packages[key] = path
        cls.env_file = os.path.join(cls.tmp, "env.yaml")
        with open(cls.env_file, "w") as f:
            f.write("targets:\n")
            for name, home in zip(("main", "second"), cls.homes):
                f.write("  {}:\n    resources:\n      VanticGate:\n"
                        "        address: \"127.0.0.1:{}\"\n"
                        "    drivers:\n      VanticGateDriver:\n        call_timeout: 30\n"
                        "      VanticGateStrategy: {{}}\n".format(name, home.http_port))
            f.write("tools:\n  vantic_gate_host: \"{}\"\n".format(cls.tool))

    @classmethod
    def tearDownClass(cls):
        for home in cls.homes:
            home.close()

    def where(self, n):
        return "127.0.0.1:{}".format(self.homes[n].http_port)

    def pytest(self, name, *args):
        """Runs pytest on the farm tests; returns its status, output and the
        parsed JUnit XML."""
        junit = os.path.join(self.tmp, name + ".xml")
        env = dict(os.environ, PYTHONPATH=INTEGRATION, XDG_CACHE_HOME=self.tmp, **self.packages)
        env.pop("PYTEST_ADDOPTS", None)
        argv = [self.python, "-m", "pytest", "-p", "vantic_gate_labgrid.pytest_plugin",
                "--lg-env", self.env_file, "--junitxml", junit, "-o", "junit_logging=all",
                "-o", "junit_family=xunit2", "-p", "no:cacheprovider",
                "--basetemp", os.path.join(self.tmp, "pytest-" + name),
                "--rootdir", os.path.dirname(FARM_TESTS), FARM_TESTS] + list(args)
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=PYTEST_TIMEOUT, check=False, env=env, cwd=self.tmp)
        root = ET.parse(junit).getroot() if os.path.exists(junit) else None
        return r, root

    def sessions(self, n):
        return self.homes[n].http("GET", "/api/v1/sessions").json()["sessions"]

    def last_session(self, n):
        sessions = self.sessions(n)
        return max(sessions, key=lambda s: int(s["id"])) if sessions else None

    def test_one_board_stopped_crashed_and_past_its_time_limit(self):
        second_before = self.sessions(1)
        r, junit = self.pytest("one", "-k", "stopped or crashing or time_limit")
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, out)
        cases = {c.get("name"): c for c in junit.iter("testcase")}
        self.assertEqual(set(cases), {"test_firmware_ends_stopped",
                                      "test_crashing_firmware_fails_the_test",
                                      "test_run_past_its_time_limit_is_ended"}, out)
        for name, case in cases.items():
            failed = case.find("failure") is not None or case.find("error") is not None
            self.assertEqual(failed, name == "test_crashing_firmware_fails_the_test",
                             ET.tostring(case, encoding="unicode"))

        crash = cases["test_crashing_firmware_fails_the_test"]
        props = {p.get("name"): p.get("value") for p in crash.iter("property")}
        bundle = props.get("crash_bundle")
        self.assertIsNotNone(bundle, props)
        self.assertRegex(os.path.basename(bundle), r"^core_dump_.*\.tar\.gz$")
        self.assertTrue(os.path.isfile(bundle), bundle)
        self.assertEqual(props["gate"], self.where(0))
        if self.cores:
            # The firmware's shell was killed in kill(2), called from its main.
            self.assertIn("SIGSEGV", props["backtrace"])
            self.assertRegex(props["backtrace"], r"#0 .* kill ")
        else:
            self.assertRegex(props["backtrace"], r"^no backtrace: .*holds no core")
        system_out = "".join(e.text or "" for e in crash.iter("system-out"))
        self.assertIn("[[ATTACHMENT|{}]]".format(bundle), system_out)
        self.assertIn(props["backtrace"].rstrip("\n"), system_out)
        # Passing tests carry no crash properties.
        for name in ("test_firmware_ends_stopped", "test_run_past_its_time_limit_is_ended"):
            self.assertEqual([p for p in cases[name].iter("property")
                              if p.get("name").startswith("crash")], [], name)

        # Nothing is left running on the board, and the second board was not used.
        states = {s["id"]: s["state"] for s in self.sessions(0)}
        self.assertNotIn("RUNNING", states.values(), states)
        self.assertEqual(firmware_processes(self.homes[0]), [])
        self.assertEqual(self.sessions(1), second_before)

    def test_board_held_by_another_hosts_protected_session_is_reported(self):
        # Another host holds the second board with a protected session.
        hold = subprocess.run([self.tool, "--gate", self.where(1), "--json", "run", "--detach",
                               "--protected", self.packages["VG_ENDLESS"]],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, check=False, env=dict(os.environ,
                                                                XDG_CACHE_HOME=self.tmp))
        self.assertEqual(hold.returncode, 0, hold.stderr)
        held = json.loads(hold.stdout)["id"]
        try:
            r, junit = self.pytest("held", "--vg-target", "second", "-k", "protected")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual([c.get("name") for c in junit.iter("testcase")],
                             ["test_board_held_by_a_protected_session_is_refused"])
            # The refused run took nothing from the holder.
            view = self.homes[1].http("GET", "/api/v1/sessions/" + held).json()
            self.assertEqual(view["state"], "RUNNING")
        finally:
            subprocess.run([self.tool, "--gate", self.where(1), "destroy", held],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           check=False)

    def test_same_test_on_both_boards_with_xdist_each(self):
        before = [self.last_session(n) for n in range(2)]
        r, junit = self.pytest("each", "-n", "2", "--dist=each", "-k", "stopped")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cases = [c.get("name") for c in junit.iter("testcase")]
        self.assertEqual(cases, ["test_firmware_ends_stopped"] * 2, r.stdout)
        # One run on each board: each gate's newest session is the test's.
        for n in range(2):
            last = self.last_session(n)
            self.assertEqual(int(last["id"]), int(before[n]["id"]) + 1 if before[n] else 1)
            self.assertEqual((last["name"], last["state"]), ("quick", "STOPPED"), last)


if __name__ == "__main__":
    gate_main.main()
