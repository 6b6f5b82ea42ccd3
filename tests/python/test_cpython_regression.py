"""CPython's own regression tests for threads, frames, tracing, exceptions, signals, fork, ctypes
and gc, run in one process under plain python and under `kestrivan run`: every test must end the
same way (passed, failed, errored or skipped), apart from the exceptions listed below."""

import subprocess
import sys

import pytest

from support import clean_env, junit_outcomes as outcomes

MODULES = [
    "test_threading", "test_thread", "test_threading_local", "test_frame", "test_sys_settrace",
    "test_sys_setprofile", "test_exceptions", "test_raise", "test_traceback", "test_signal",
    "test_fork1", "test_gc", "test_weakref", "test_code", "test_generators", "test_coroutines",
    "test_contextlib", "test_scope", "test_ctypes", "test_sys", "test_faulthandler", "test_atexit",
    "test_inspect",
]

# A frame-evaluation hook turns off CPython's specialisation of calls, which test_dis checks: it
# joins the selection only where stacks are read from the interpreter's own frames.
ONLY_WITHOUT_HOOK = ["test_dis"]

# Test id -> why it may end differently under the profiler. None so far.
EXCEPTIONS: dict = {}


def run_regression_tests(command, modules, report, directory):
    # One process, no worker processes: the tests must run inside the profiled interpreter.
    return subprocess.run(
        [*command, "-m", "test", "--junit-xml", str(report), *modules],
        cwd=directory, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1200,
    )


@pytest.fixture(scope="module")
def plain_outcomes(tmp_path_factory):
    """What plain python gives for every module of both selections, run once for both modes."""
    try:
        import test.support  # noqa: F401
    except ImportError:
        pytest.fail("this Python lacks CPython's regression tests (the `test` package)")
    directory = tmp_path_factory.mktemp("plain")
    plain = run_regression_tests([sys.executable], MODULES + ONLY_WITHOUT_HOOK, directory / "plain.xml", directory)
    return plain, outcomes(directory / "plain.xml")


def test_cpython_regression_tests_end_as_under_plain_python(tmp_path, stack_capture, plain_outcomes):
    plain, expected = plain_outcomes
    modules = MODULES + (ONLY_WITHOUT_HOOK if stack_capture == "frames" else [])
    if stack_capture != "frames":
        # The plain run covers both selections; this mode's leaves some modules out.
        left_out = tuple(f"test.{module}." for module in ONLY_WITHOUT_HOOK)
        expected = {name: kind for name, kind in expected.items() if not name.startswith(left_out)}
    profiled = run_regression_tests([sys.executable, "-m", "kestrivan", "run", "--no-report"], modules,
                                    tmp_path / "profiled.xml", tmp_path)
    actual = outcomes(tmp_path / "profiled.xml")
    assert len(expected) > 2000, plain.stdout[-2000:]
    differences = {
        name: (expected.get(name), actual.get(name))
        for name in expected.keys() | actual.keys()
        if expected.get(name) != actual.get(name) and name not in EXCEPTIONS
    }
    assert differences == {}, profiled.stdout[-3000:] + profiled.stderr[-3000:]
    assert profiled.returncode == plain.returncode, profiled.stderr[-3000:]
