"""Farm tests that labgrid_test.py runs with pytest against its gates. The
packages come from the environment (VG_QUICK, VG_FAILING, VG_ENDLESS); each
test is selected by name by the script that knows what the gate holds."""

import os

import pytest

from vantic_gate_labgrid import GateRefused, RunTimeout


def test_firmware_ends_stopped(gate):
    result = gate.run(os.environ["VG_QUICK"], timeout=30, name="quick")
    assert (result.state, result.exit_status) == ("STOPPED", 0)
    assert result.log == "up\n"
    assert result.end["exit_code"] == 0
    assert gate.status(result.session_id)["state"] == "STOPPED"


def test_crashing_firmware_fails_the_test(gate):
    result = gate.run(os.environ["VG_FAILING"], timeout=30, name="failing")
    assert (result.state, result.exit_status) == ("CRASHED", 3)
    assert (result.end["signal"], result.log) == ("SIGSEGV", "about to fail\n")
    assert os.path.isfile(result.bundle), result.bundle_error
    assert result.backtrace
    # What a farm user's test asserts; the report gets the bundle.
    assert result.state == "STOPPED"


def test_run_past_its_time_limit_is_ended(gate):
    with pytest.raises(RunTimeout) as raised:
        gate.run(os.environ["VG_ENDLESS"], timeout=2, name="endless")
    sid = raised.value.session_id
    assert "time limit of 2 s" in str(raised.value)
    assert gate.status(sid)["state"] == "DESTROYED"
    assert not gate.own_sessions


def test_board_held_by_a_protected_session_is_refused(gate):
    with pytest.raises(GateRefused) as raised:
        gate.run(os.environ["VG_QUICK"], timeout=30)
    assert raised.value.status == 5
    assert "Device is in use by protected session" in str(raised.value)
    assert "another host's protected session" in str(raised.value)
