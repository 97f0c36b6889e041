"""The command line every black-box script shares: --gate names the executable
under test and the remaining arguments go to unittest. Kept apart from
gate_harness, whose import makes the process a child subreaper, so that scripts
that do not want that can still share it."""

import argparse
import os
import sys
import unittest


def main():
    """Sets the calling script's GATE and runs its tests."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--gate", required=True)
    args, rest = parser.parse_known_args()
    script = sys.modules["__main__"]
    script.GATE = os.path.abspath(args.gate)
    unittest.main(module=script, argv=[sys.argv[0]] + rest)
