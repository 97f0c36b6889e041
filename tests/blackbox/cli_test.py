#!/usr/bin/env python3
"""Command line of the executable: --version and the usage errors."""

import os
import subprocess
import tempfile
import unittest

import gate_main
from gate_harness import VERSION

GATE = None


def run(args, env=None, timeout=10):
    return subprocess.run([GATE] + args, capture_output=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)


class CommandLine(unittest.TestCase):
    def test_version_prints_exactly_the_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A configuration path that is a directory: --version must not read it.
            env = dict(os.environ, VANTIC_GATE_CONFIG=tmp)
            r = run(["--version", "ignored", "args"], env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, f"{VERSION}\n".encode())
        self.assertEqual(r.stderr, b"")

    def test_unknown_first_arguments_exit_64_silently(self):
        cases = [["--VERSION"], ["-v"], [""], ["--version=1"], ["--versio"], ["version"],
                 ["--kill-sessions-now"], ["--session-runner"], ["--help"], ["-"]]
        for args in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 64)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, b"")

    def test_closed_standard_descriptors_do_not_break_version(self):
        # With standard error closed the gate still answers and exits 0.
        r = subprocess.run([GATE, "--version"], capture_output=False, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=10,
                           close_fds=True, pass_fds=())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, f"{VERSION}\n".encode())


if __name__ == "__main__":
    gate_main.main()
