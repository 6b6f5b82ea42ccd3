"""Helpers shared by the Python tests."""

import os
import subprocess
import sys
import tempfile
import textwrap
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import kestrivan._library

LIBRARY = kestrivan._library.library_path()


# How profiled runs capture call stacks ("hook" or "frames"); the `stack_capture` fixture of
# conftest.py sets it for each test. Runs in the default mode leave the variable unset, so that
# they show what a user who sets nothing gets.
DEFAULT_STACK_CAPTURE = "frames"
STACK_CAPTURE = DEFAULT_STACK_CAPTURE


def clean_env(**extra):
    """The test's environment without any profiler variable but the capture mode, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if "KESTRIVAN" not in k and k != "LD_PRELOAD"}
    if STACK_CAPTURE != DEFAULT_STACK_CAPTURE:
        env["KESTRIVAN_STACK_CAPTURE"] = STACK_CAPTURE
    env.update(extra)
    return env


# Programs run here unless a test says otherwise: a report kept by default lands in this
# directory, not in the source tree.
_DEFAULT_CWD = tempfile.mkdtemp(prefix="kestrivan-tests-")


def run(argv, *, cwd=None, env=None, input=None, timeout=120):
    return subprocess.run(
        argv, cwd=cwd if cwd is not None else _DEFAULT_CWD, env=env if env is not None else clean_env(), input=input,
        capture_output=True, text=True, timeout=timeout,
    )


def run_kestrivan(args, **kwargs):
    return run([sys.executable, "-m", "kestrivan", *args], **kwargs)


def run_python(args, **kwargs):
    return run([sys.executable, *args], **kwargs)


def profiler_lines_removed(stderr: str) -> str:
    """The program's own standard error: without the profiler's summary and log lines."""
    return "".join(
        line for line in stderr.splitlines(keepends=True)
        if not line.startswith(("=kestrivan=", "=Kestrivan=", "[20"))
    )


def junit_outcomes(report) -> dict:
    """Test id -> how it ended ("passed", "failure", "error" or "skipped"), from a JUnit XML report."""
    results = {}
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        name = case.get("name")
        results[f"{case.get('classname')}::{name}" if case.get("classname") else name] = kinds[0] if kinds else "passed"
    return results


CHROMIUM = "/usr/bin/chromium"


def require_headless_chromium() -> None:
    """Skips the calling test module (call it at import) unless Debian's Chromium and playwright are
    there to drive it; the `browser` fixture of conftest.py then gives one browser per module."""
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip(f"{CHROMIUM} not found (Debian package chromium)", allow_module_level=True)
    pytest.importorskip("playwright.sync_api", reason="Python package playwright is not installed")
