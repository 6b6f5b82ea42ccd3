"""Other projects' own test suites, run in one process under plain python and under `kestrivan run`:
every test must end the same way. greenlet's switches the C stack under the profiler's feet; numpy's
exercises its threads, its allocator and its random generators."""

import importlib.util
import subprocess
import sys

import pytest

from support import clean_env, junit_outcomes

NUMPY_CORE = "numpy._core" if importlib.util.find_spec("numpy._core") else "numpy.core"

SUITES = {
    "greenlet": ["greenlet.tests"],
    "numpy": [f"{NUMPY_CORE}.tests.test_numeric", f"{NUMPY_CORE}.tests.test_multithreading",
              "numpy.random.tests.test_generator_mt19937"],
}


def run_suite(command, packages, report, directory):
    return subprocess.run(
        [*command, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junit-xml", str(report), "--pyargs", *packages],
        cwd=directory, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1200,
    )


@pytest.fixture(scope="module")
def plain_outcomes(tmp_path_factory):
    """What plain python gives for each suite, run once for both capture modes."""
    results = {}
    for name, packages in SUITES.items():
        directory = tmp_path_factory.mktemp(f"plain-{name}")
        plain = run_suite([sys.executable], packages, directory / "plain.xml", directory)
        results[name] = plain, junit_outcomes(directory / "plain.xml")
    return results


@pytest.mark.parametrize("suite", SUITES)
def test_third_party_suite_ends_as_under_plain_python(suite, tmp_path, plain_outcomes):
    plain, expected = plain_outcomes[suite]
    assert len(expected) > 100 and "passed" in expected.values(), plain.stdout[-2000:]
    profiled = run_suite([sys.executable, "-m", "kestrivan", "run", "--no-report"], SUITES[suite],
                         tmp_path / "profiled.xml", tmp_path)
    actual = junit_outcomes(tmp_path / "profiled.xml")
    differences = {
        name: (expected.get(name), actual.get(name))
        for name in expected.keys() | actual.keys()
        if expected.get(name) != actual.get(name)
    }
    assert differences == {}, profiled.stdout[-3000:] + profiled.stderr[-3000:]
    assert profiled.returncode == plain.returncode, profiled.stderr[-3000:]
