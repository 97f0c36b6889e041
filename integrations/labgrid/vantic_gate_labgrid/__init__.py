"""labgrid support for boards that run vantic_gate.

The resource `VanticGate` names a gate (a network address or a USB serial),
the driver `VanticGateDriver` runs firmware packages on it through
`vantic_gate_host --json`, and the strategy `VanticGateStrategy` brings a
target to `ready`: the gate answers and no session this driver started is left
running. The pytest plugin is `vantic_gate_labgrid.pytest_plugin`.

The host tool changes its output on a terminal, so it always runs on pipes,
never through labgrid's process helper (which gives it a terminal), and every
call has a time limit after which its whole process group is killed."""

import dataclasses
import enum
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Optional

import attr
from labgrid.driver import Driver
from labgrid.factory import target_factory
from labgrid.resource import Resource
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError

__all__ = ["VanticGate", "VanticGateDriver", "VanticGateStrategy", "RunResult", "GateError",
           "GateRefused", "GateUnreachable", "CallTimeout", "RunTimeout"]

TOOL = "vantic_gate_host"

# The host tool's exit statuses (see its --help).
STATUS_STOPPED = 0
STATUS_FAILED = 1
STATUS_CRASHED = 3
STATUS_DESTROYED = 4
STATUS_REFUSED = 5
STATUS_UNREACHABLE = 6
STATUS_USAGE = 64
END_STATES = {STATUS_STOPPED: "STOPPED", STATUS_CRASHED: "CRASHED",
              STATUS_DESTROYED: "DESTROYED"}

_ADDRESS = re.compile(r"^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.-]+)(:[0-9]{1,5})?$")


class GateError(Exception):
    """A call of the host tool failed: `status` is its exit status (None when
    the tool could not run or missed its time limit), `message` its line."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.message = message
        self.status = status


class GateRefused(GateError):
    """The gate refused the request (status 5): typically another host's
    protected session holds the board."""


class GateUnreachable(GateError):
    """The gate cannot be reached or stopped answering (status 6)."""


class CallTimeout(GateError):
    """A call of the host tool did not end within its time limit; its process
    group was killed."""


class RunTimeout(GateError):
    """A run went past its time limit; its session was stopped and destroyed."""

    def __init__(self, message, session_id):
        super().__init__(message)
        self.session_id = session_id


def _check_one_of(instance, _attribute, _value):
    if (instance.address is None) == (instance.usb_serial is None):
        raise ValueError("VanticGate takes exactly one of address or usb_serial")


def _check_address(_instance, _attribute, value):
    if value is not None and not _ADDRESS.match(value):
        raise ValueError(f"VanticGate address {value!r} is not HOST or HOST:PORT")


@attr.s(eq=False)
class VanticGate(Resource):
    """A board's gate: `address` ("HOST[:PORT]", port 11492 by default) or the
    `usb_serial` of a gate on this host's USB cable, exactly one of them."""

    address = attr.ib(default=None, validator=[
        attr.validators.optional(attr.validators.instance_of(str)), _check_address])
    usb_serial = attr.ib(default=None, validator=[
        attr.validators.optional(attr.validators.instance_of(str)), _check_one_of])

    def tool_args(self):
        """The options that make the host tool talk to this gate."""
        if self.address is not None:
            return ["--gate", self.address]
        return ["--usb=" + self.usb_serial]

    def __str__(self):
        return self.address if self.address is not None else "usb:" + self.usb_serial


@dataclasses.dataclass
class RunResult:
    """How a run ended. `state` is "STOPPED", "CRASHED" or "DESTROYED",
    `exit_status` the host tool's status for it (0, 3, 4), `log` the firmware's
    output, `end` the tool's end record (exit code, signal, reason) or None.
    After a crash, `bundle` is the saved crash bundle's path (None when it
    could not be saved, `bundle_error` says why) and `backtrace` the text of
    `vantic_gate_host backtrace` on it (or the line saying why there is none)."""

    state: str
    exit_status: int
    session_id: str
    log: str
    end: Optional[dict] = None
    record: Optional[dict] = None
    bundle: Optional[str] = None
    bundle_error: Optional[str] = None
    backtrace: Optional[str] = None
    gate: str = ""


@dataclasses.dataclass
class _Call:
    status: int
    record: object
    stdout: str
    stderr: str


@attr.s(eq=False)
class VanticGateDriver(Driver):
    """Runs firmware packages on the bound gate through the host tool.

    `call_timeout` limits every call of the tool but a run's follow, which has
    the run's own limit. Crash bundles go to `bundle_dir` (a new temporary
    directory when None). `crashes` collects the RunResult of every crashed
    run, for reports; whoever reports them empties it."""

    bindings = {"gate": "VanticGate"}
    call_timeout = attr.ib(default=60.0, validator=attr.validators.instance_of((int, float)))
    bundle_dir = attr.ib(default=None,
                         validator=attr.validators.optional(attr.validators.instance_of(str)))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.crashes = []
        # Sessions this driver started and has not seen end; the strategy and
        # deactivation end them.
        self.own_sessions = set()
        self._tool = None

    def on_activate(self):
        self._tool = self._find_tool()

    def on_deactivate(self):
        self.end_own_sessions()

    def _find_tool(self):
        path = None
        env = getattr(self.target, "env", None)
        if env is not None:
            path = env.config.get_tool(TOOL)
        if path is None:
            path = shutil.which(TOOL)
        if path is None:
            raise GateError(f"{TOOL} is neither in the environment's tools nor on PATH")
        return path

    @property
    def tool(self):
        if self._tool is None:
            self._tool = self._find_tool()
        return self._tool

    def _call(self, args, timeout=None, json_output=True, cwd=None):
        """Runs the tool on pipes in its own process group; past `timeout` the
        group is killed and GateError raised. Returns its status, its last JSON
        record (None without one) and its outputs."""
        timeout = self.call_timeout if timeout is None else timeout
        argv = [self.tool] + self.gate.tool_args() + (["--json"] if json_output else []) + args
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True, cwd=cwd)
        except OSError as e:
            raise GateError(f"cannot run {argv[0]}: {e.strerror}") from e
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            raise CallTimeout(f"{TOOL} {' '.join(args)} on {self.gate} did not end within "
                              f"{timeout:g} s") from None
        out = out.decode("utf-8", "replace")
        err = err.decode("utf-8", "replace")
        record = None
        if json_output:
            for line in reversed(out.splitlines()):
                if line.strip():
                    try:
                        record = json.loads(line)
                    except ValueError:
                        pass
                    break
        return _Call(proc.returncode, record, out, err)

    def _fail(self, what, call):
        message = None
        if isinstance(call.record, dict) and "error" in call.record:
            message = call.record["error"]
        if not message:
            lines = [line for line in call.stderr.splitlines() if line.strip()]
            message = lines[-1] if lines else f"status {call.status}"
        text = f"{what} on the gate {self.gate}: {message}"
        if call.status == STATUS_REFUSED:
            return GateRefused(text, call.status)
        if call.status == STATUS_UNREACHABLE:
            return GateUnreachable(text, call.status)
        return GateError(text, call.status)

    @Driver.check_active
    @step(args=["package", "timeout", "name", "protected"])
    def run(self, package, timeout=600.0, name=None, protected=True):
        """Runs `package` to its end and returns its RunResult. A run still going
        after `timeout` seconds is stopped and destroyed, then RunTimeout is
        raised. A gate held by another host's protected session raises
        GateRefused; an unreachable gate GateUnreachable."""
        if not os.path.isfile(package):
            raise GateError(f"package {package} is not a file")
        args = ["run", "--detach", package]
        if name is not None:
            args += ["--name", name]
        if protected:
            args.append("--protected")
        deadline = time.monotonic() + timeout
        call = self._call(args, timeout=max(min(self.call_timeout, timeout), 1.0))
        if call.status != 0 or not isinstance(call.record, dict) or "id" not in call.record:
            error = self._fail(f"run {package}", call)
            if isinstance(error, GateRefused) and "protected session" in error.message:
                error = GateRefused(f"{error.message}: the board is held by another host's "
                                    "protected session", error.status)
            raise error
        sid = str(call.record["id"])
        self.own_sessions.add(sid)
        left = deadline - time.monotonic()
        try:
            if left <= 0:
                raise subprocess.TimeoutExpired(args, timeout)
            if self.gate.address is not None:
                follow = self._call(["log", "-f", sid], timeout=left)
            else:
                follow = self._wait_end(sid, deadline)
        except CallTimeout:
            self.end_session(sid)
            raise RunTimeout(f"session {sid} on the gate {self.gate} still ran after its "
                             f"time limit of {timeout:g} s; it was stopped and destroyed",
                             sid) from None
        except subprocess.TimeoutExpired:
            self.end_session(sid)
            raise RunTimeout(f"session {sid} on the gate {self.gate} reached its time limit of "
                             f"{timeout:g} s while starting; it was stopped and destroyed",
                             sid) from None
        if follow.status not in END_STATES:
            raise self._fail(f"following session {sid}", follow)
        self.own_sessions.discard(sid)
        record = follow.record if isinstance(follow.record, dict) else {}
        # In --json mode the firmware's lines go to standard error, the tool's
        # own lines there start with its name.
        log = "".join(line for line in follow.stderr.splitlines(keepends=True)
                      if not line.startswith(TOOL + ": "))
        result = RunResult(state=record.get("state") or END_STATES[follow.status],
                           exit_status=follow.status, session_id=sid, log=log,
                           end=record.get("end"), record=record, gate=str(self.gate))
        if result.state == "CRASHED":
            self._collect_crash(result)
        return result

    def _wait_end(self, sid, deadline):
        """Over USB, which carries no log, reads the session's state until it
        ends; returns the last read as a follow's outcome would be."""
        ends = {state: status for status, state in END_STATES.items()}
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CallTimeout(f"session {sid} did not end in time")
            call = self._call(["status", sid], timeout=min(self.call_timeout, left))
            if call.status != 0 or not isinstance(call.record, dict):
                return call
            state = call.record.get("state")
            if state in ends:
                return _Call(ends[state], call.record, call.stdout, "")
            time.sleep(min(0.5, max(left, 0)))

    def _collect_crash(self, result):
        directory = self.bundle_dir or tempfile.mkdtemp(prefix="vantic-gate-bundles-")
        os.makedirs(directory, exist_ok=True)
        try:
            result.bundle = self.bundle(result.session_id, directory)
        except GateError as e:
            result.bundle_error = str(e)
        if result.bundle is not None:
            bt = self._call(["backtrace", result.bundle], json_output=False)
            if bt.status == 0:
                result.backtrace = bt.stdout
            else:
                lines = [line for line in bt.stderr.splitlines() if line.strip()]
                result.backtrace = "no backtrace: " + (lines[-1] if lines else
                                                       f"status {bt.status}")
        self.crashes.append(result)

    @Driver.check_active
    def status(self, session_id=None):
        """The session record of `session_id`, or of the current session
        ({"session": None} without one)."""
        call = self._call(["status"] + ([str(session_id)] if session_id is not None else []))
        if call.status != 0 or not isinstance(call.record, dict):
            raise self._fail("status", call)
        return call.record

    @Driver.check_active
    def stop(self, session_id):
        """Stops the firmware of `session_id` and returns the session record
        (with "ignores_sigterm")."""
        call = self._call(["stop", str(session_id)])
        if call.status != 0 or not isinstance(call.record, dict):
            raise self._fail(f"stop {session_id}", call)
        return call.record

    @Driver.check_active
    def destroy(self, session_id):
        """Destroys `session_id` (its firmware is killed); returns its record."""
        call = self._call(["destroy", str(session_id)])
        if call.status != 0 or not isinstance(call.record, dict):
            raise self._fail(f"destroy {session_id}", call)
        self.own_sessions.discard(str(session_id))
        return call.record

    @Driver.check_active
    def bundle(self, session_id, path):
        """Saves the crash bundle of `session_id` into the directory `path`, or
        as the file `path`; returns the saved file's path."""
        if os.path.isdir(path):
            # The tool saves under the bundle's own name in its working directory.
            call = self._call(["bundle", str(session_id)], cwd=path)
        else:
            call = self._call(["bundle", "-o", path, str(session_id)])
        if call.status != 0 or not isinstance(call.record, dict) or "path" not in call.record:
            raise self._fail(f"bundle {session_id}", call)
        saved = call.record["path"]
        if not os.path.isabs(saved):
            saved = os.path.join(path if os.path.isdir(path) else os.getcwd(), saved)
        return saved

    def end_session(self, session_id):
        """Stops, then destroys `session_id`, whatever its state; best effort
        for the stop (a firmware that ignores SIGTERM), not for the destroy."""
        try:
            self.stop(session_id)
        except GateError:
            pass
        try:
            self.destroy(session_id)
        except GateError:
            # A firmware that ended on its own at the limit leaves nothing to
            # destroy; anything else is the caller's to hear about.
            if self.status(session_id).get("state") not in ("STOPPED", "CRASHED", "DESTROYED"):
                raise
            self.own_sessions.discard(str(session_id))

    def end_own_sessions(self):
        """Ends every session this driver started that still runs."""
        for sid in sorted(self.own_sessions):
            try:
                record = self.status(sid)
            except GateError:
                continue
            if record.get("state") in ("CREATED", "STARTING", "RUNNING", "STOPPING"):
                self.end_session(sid)
            self.own_sessions.discard(sid)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.communicate()


class Status(enum.Enum):
    unknown = 0
    ready = 1


@attr.s(eq=False)
class VanticGateStrategy(Strategy):
    """Brings a target to `ready`: its gate answers, and no session this
    driver started is left running."""

    bindings = {"gate": "VanticGateDriver"}
    status = attr.ib(default=Status.unknown)

    @step(args=["status"])
    def transition(self, status, *, step):  # pylint: disable=redefined-outer-name
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError(f"can not transition to {status}")
        self.target.activate(self.gate)
        try:
            self.gate.status()
        except GateError as e:
            raise StrategyError(f"the gate is not ready: {e}") from e
        self.gate.end_own_sessions()
        self.status = status

    def force(self, status):
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.ready:
            self.target.activate(self.gate)
        self.status = status


# Registration is idempotent: the module may be reached through the pytest
# plugin and through an environment file's `imports:`.
for _cls in (VanticGate, VanticGateDriver, VanticGateStrategy):
    if _cls.__name__ not in target_factory.all_classes:
        if issubclass(_cls, Resource):
            target_factory.reg_resource(_cls)
        else:
            target_factory.reg_driver(_cls)
