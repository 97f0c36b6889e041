"""pytest plugin for boards that run vantic_gate, on top of labgrid's own
plugin (`--lg-env`).

The `gate` fixture is the VanticGateDriver of the target `main`, brought to
`ready` by its VanticGateStrategy. Under pytest-xdist, worker N takes the
environment's N-th target instead: with `--dist=each`, where every worker runs
every test, one test runs once on each board, and with `--dist=load` the tests
are spread over the boards. `--vg-target NAME` picks a target by name.

When a test that used `gate` fails after a crashed run, the crash bundle's
path and the backtrace are attached to its report: as properties (the JUnit
XML's <properties>) and as a `[[ATTACHMENT|path]]` line in the captured
output, which CI servers read from the JUnit XML when `junit_logging` puts the
captured output there."""

import pytest

import vantic_gate_labgrid  # noqa: F401  (registers the classes with labgrid)


def pytest_addoption(parser):
    group = parser.getgroup("vantic_gate")
    group.addoption("--vg-target", action="store", dest="vg_target", metavar="NAME",
                    help="the labgrid target whose gate the `gate` fixture drives "
                         "(default: main, or the N-th target on xdist worker N)")


def _target_name(config, env, worker_id):
    name = config.getoption("vg_target")
    if name:
        return name
    if worker_id.startswith("gw"):
        targets = list(env.config.get_targets().keys())
        index = int(worker_id[2:])
        if index >= len(targets):
            pytest.exit(f"xdist worker {worker_id} has no target: the environment has "
                        f"{len(targets)} ({', '.join(targets)}); run with -n {len(targets)}")
        return targets[index]
    return "main"


@pytest.fixture(scope="session")
def gate(request, env, tmp_path_factory):
    """The VanticGateDriver of the test's target, ready (the gate answers and
    no session of ours runs)."""
    worker_id = getattr(request.config, "workerinput", {}).get("workerid", "master")
    name = _target_name(request.config, env, worker_id)
    target = env.get_target(name)
    if target is None:
        pytest.exit(f"the labgrid environment has no target {name!r}")
    strategy = target.get_driver("VanticGateStrategy", activate=False)
    strategy.transition("ready")
    driver = target.get_driver("VanticGateDriver")
    if driver.bundle_dir is None:
        driver.bundle_dir = str(tmp_path_factory.mktemp("gate-bundles"))
    yield driver
    driver.end_own_sessions()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if call.when != "call":
        return
    driver = getattr(item, "funcargs", {}).get("gate")
    if driver is None:
        return
    crashes, driver.crashes = list(driver.crashes), []
    report = outcome.get_result()
    if not report.failed:
        return
    # JUnit XML takes properties and captured output from the teardown
    # report, which is built from the item: record on the item, as
    # record_property does, and on this report for the terminal.
    properties, lines = [], []
    for n, crash in enumerate(crashes):
        suffix = "" if n == 0 else f"_{n}"
        properties.append((f"gate{suffix}", crash.gate))
        properties.append((f"session{suffix}", crash.session_id))
        if crash.bundle is not None:
            properties.append((f"crash_bundle{suffix}", crash.bundle))
            lines.append(f"[[ATTACHMENT|{crash.bundle}]]")
        else:
            properties.append((f"crash_bundle_error{suffix}", crash.bundle_error))
        if crash.backtrace is not None:
            properties.append((f"backtrace{suffix}", crash.backtrace))
            lines.append(f"backtrace of session {crash.session_id} on {crash.gate}:")
            lines.append(crash.backtrace.rstrip("\n"))
    item.user_properties.extend(properties)
    report.user_properties.extend(properties)
    if lines:
        text = "\n".join(lines) + "\n"
        item.add_report_section("call", "stdout", text)
        report.sections.append(("Captured stdout call", text))
