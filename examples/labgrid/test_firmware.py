"""The example firmware on a farm board: it ends STOPPED and prints its ticks.
Pack it first: bash examples/hello/pack.sh hello.tar (or `make example`)."""

import os

PACKAGE = os.environ.get("FIRMWARE", "hello.tar")


def test_firmware_ends_stopped(gate):
    result = gate.run(PACKAGE, timeout=120, name="farm-hello")
    # A crash fails here; the report carries the crash bundle and backtrace.
    assert result.state == "STOPPED", result.end
    assert "hello: done" in result.log
