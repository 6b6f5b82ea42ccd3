"""Start-up of the library in a real interpreter: environment, modes and configuration."""

import json
import re
import os
import stat
import sys

import pytest

from support import LIBRARY, clean_env, run, run_kestrivan, run_python

INSPECT_ENVIRONMENT = """
import json, os, subprocess
# The socket that children report to is made at the first fork.
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
c_env = dict(line.split("=", 1) for line in subprocess.run(
    "env", shell=True, capture_output=True, text=True).stdout.splitlines() if "=" in line)
ipc = c_env.get("__KESTRIVAN_IPC_DIRECTORY")
print(json.dumps({
    "c_preload": c_env.get("LD_PRELOAD"),
    "c_dyld": c_env.get("DYLD_INSERT_LIBRARIES"),
    "os_preload": os.environ.get("LD_PRELOAD"),
    "mode": c_env.get("KESTRIVAN_MODE"),
    "ipc": ipc,
    "ipc_listing": os.listdir(ipc) if ipc and os.path.isdir(ipc) else None,
    "ipc_mode": os.stat(ipc).st_mode & 0o777 if ipc and os.path.isdir(ipc) else None,
    "maps_has_library": any("libkestrivan.so" in l for l in open("/proc/self/maps")),
}))
"""


@pytest.mark.parametrize("options", [[], ["--multiple-jobs"]], ids=["single-job", "multiple-jobs"])
def test_parent_initialisation_prepares_environment(options, write):
    script = write("inspect.py", INSPECT_ENVIRONMENT)
    env = clean_env(DYLD_INSERT_LIBRARIES="/nonexistent.dylib")
    result = run_kestrivan(["run", *options, str(script)], env=env)
    assert result.returncode == 0, result.stderr
    facts = json.loads(result.stdout)
    # The library's own preload entry is gone from both the C-level environment that children
    # inherit and Python's copy; what the user set stays.
    assert facts["c_preload"] is None and facts["os_preload"] is None
    assert facts["c_dyld"] == "/nonexistent.dylib"
    assert facts["mode"] == "process"
    # The private directory holds the socket that forked children report to, and nothing else.
    assert facts["ipc_listing"] == ["memory.sock"] and facts["ipc_mode"] == 0o700
    assert facts["maps_has_library"]
    # The parent removes its IPC directory when it exits.
    assert not os.path.exists(facts["ipc"])


def test_existing_preload_is_kept_and_ours_removed(write, tmp_path):
    script = write("show.py", """
        import os, subprocess
        print(os.environ['LD_PRELOAD'])
        print(subprocess.run('echo $LD_PRELOAD', shell=True, capture_output=True, text=True).stdout.strip())
        print(any('libkestrivan.so' in line for line in open('/proc/self/maps')))
        """)
    other = "/lib/x86_64-linux-gnu/libm.so.6"
    result = run_kestrivan(["run", str(script)], env=clean_env(LD_PRELOAD=f"{other} {LIBRARY}"))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{other}\n{other}\nTrue\n"


def test_run_options_map_onto_environment_variables(write, tmp_path):
    from kestrivan.__main__ import _parse_run

    out = tmp_path / "out"
    settings, program = _parse_run(["--job-id", "j-1", f"--output-path={out}", "--no-report", "--multiple-jobs",
                                    "--trace", "--open-browser", "--offline-report", "show.py", "--job-id", "x"])
    assert program == ["show.py", "--job-id", "x"]
    assert settings == {
        "KESTRIVAN_JOB_ID": "j-1", "KESTRIVAN_OUTPUT_PATH": str(out), "KESTRIVAN_OPEN_BROWSER": "yes",
        "KESTRIVAN_NO_REPORT": "1", "KESTRIVAN_MULTIPLE_JOBS": "1", "KESTRIVAN_TRACE": "1",
        "KESTRIVAN_OFFLINE_REPORT": "1"}

    # The library reads them at start-up; the program then sees the environment it was started with.
    names = sorted(settings)
    script = write("show.py", f"import os, json; print(json.dumps({{n: os.environ.get(n) for n in {names!r}}}))")
    result = run_kestrivan(
        ["run", "--job-id", "j-1", f"--output-path={out}", "--no-report", "--multiple-jobs", "--trace",
         "--offline-report", str(script)], env=clean_env(KESTRIVAN_JOB_ID="the user's"))
    assert result.returncode == 0, result.stderr
    # Tracing prints the state thread's commands on standard output too, and a long command line
    # can interleave with the program's own output in the pipe.
    assert "COMMAND: " in result.stdout
    program_output = re.search(r'\{"KESTRIVAN_JOB_ID".*?\}', result.stdout).group(0)
    assert json.loads(program_output) == {name: None for name in names} | {"KESTRIVAN_JOB_ID": "the user's"}


def test_output_directory_checks(write, tmp_path):
    script = write("ok.py", "print('ran')")
    missing = tmp_path / "a" / "b"
    # Without a report, the directory is only created to prove it can be, and removed again.
    created = run_kestrivan(["run", "--no-report", "--output-path", str(missing), str(script)])
    assert created.returncode == 0, created.stderr
    assert created.stdout == "ran\n"
    assert not missing.exists() and (tmp_path / "a").is_dir()

    # /proc refuses new files even to root, so this directory exists and is not writable.
    refused = run_kestrivan(["run", "--output-path", "/proc/self", str(script)])
    assert refused.returncode == 1
    assert refused.stdout == ""
    # The operating system's reason is part of the message.
    assert refused.stderr == ("Kestrivan configuration error, exiting!\n"
                              "Output directory /proc/self is not writable: No such file or directory (os error 2)\n")

    # A process that belongs to a profiled parent never looks at the output path.
    child = run_kestrivan(["run", "--output-path", "/proc/self", str(script)],
                          env=clean_env(__KESTRIVAN_IPC_DIRECTORY=str(tmp_path)))
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ran\n"


CHILD_INIT = """
import sys
from kestrivan import _library
setup = _library.load_module("_kestrivan_setup")
try:
    setup.kestrivan_initialize(setup.InitializationMode.ChildProcessPostFork)
except RuntimeError as e:
    print("error:", e)
else:
    print("initialised")
"""


def test_child_mode_initialisation_requires_child_configuration(tmp_path):
    env = clean_env(LD_PRELOAD=LIBRARY)
    as_child = run_python(["-c", CHILD_INIT], env={**env, "__KESTRIVAN_IPC_DIRECTORY": str(tmp_path)})
    assert as_child.stdout == "initialised\n", as_child.stderr
    as_parent = run_python(["-c", CHILD_INIT], env=env)
    assert as_parent.stdout == (
        "error: assertion failed: matches!(CONFIGURATION.mode, Mode :: ChildProcess { .. })\n")


def test_initialization_mode_semantics():
    code = """
from kestrivan import _library
M = _library.load_module("_kestrivan_setup").InitializationMode
checks = {
    "repr": [repr(M.ParentProcessSingleJob), repr(M.ParentProcessMultipleJobs), repr(M.ChildProcessPostFork)],
    "int": [int(M.ParentProcessSingleJob), int(M.ParentProcessMultipleJobs), int(M.ChildProcessPostFork)],
    "eq_int": M.ParentProcessSingleJob == 0,
    "ne_int": M.ChildProcessPostFork != 2,
    "eq_mode": M.ParentProcessMultipleJobs == M.ParentProcessMultipleJobs,
    "ne_mode": M.ParentProcessMultipleJobs != M.ChildProcessPostFork,
    "eq_other": M.ParentProcessSingleJob == "0",
    "eq_big": M.ParentProcessSingleJob == 2**80,
    "ne_method": M.ParentProcessSingleJob.__ne__(None) is NotImplemented,
    "lt_method": M.ParentProcessSingleJob.__lt__(1) is NotImplemented,
}
try:
    M.ParentProcessSingleJob < 1
    checks["lt"] = "no error"
except TypeError:
    checks["lt"] = "TypeError"
try:
    M()
    checks["construct"] = "constructed"
except TypeError:
    checks["construct"] = "TypeError"
import json; print(json.dumps(checks))
"""
    result = run_python(["-c", code], env=clean_env(LD_PRELOAD=LIBRARY))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "repr": ["InitializationMode.ParentProcessSingleJob", "InitializationMode.ParentProcessMultipleJobs",
                 "InitializationMode.ChildProcessPostFork"],
        "int": [0, 1, 2],
        "eq_int": True, "ne_int": False, "eq_mode": True, "ne_mode": True, "eq_other": False, "eq_big": False,
        "ne_method": True, "lt_method": True, "lt": "TypeError", "construct": "TypeError",
    }


def test_initialize_docstring():
    code = "from kestrivan import _library; print(_library.load_module('_kestrivan_setup').kestrivan_initialize.__doc__)"
    result = run_python(["-c", code])
    assert result.stdout == (
        "Minimal initialization, just enough that we can get some logging going in\n"
        "case things go wrong, and to do some other initialization. Call from Python\n"
        "on startup.\n")
