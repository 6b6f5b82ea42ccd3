"""The library file itself: what it exports, and that it stays inert outside Python."""

import json
import subprocess

import pytest

from support import LIBRARY, clean_env, run, run_kestrivan, run_python

EXPECTED_EXPORTS = {
    "PyInit__kestrivan_setup",
    "PyInit__kestrivan_jobs",
    "PyInit__kestrivan_fork",
    "PyInit__kestrivan_child_ipc",
    "kestrivan_get_current_line_number",
    "kestrivan_get_callstack_fingerprint",
    "kestrivan_assert_frame_correct",
    "kestrivan_get_tracked_depth",
    "malloc",
    "calloc",
    "realloc",
    "free",
    "posix_memalign",
    "aligned_alloc",
    "memalign",
    "valloc",
    "pvalloc",
    "reallocarray",
    "mmap",
    "mmap64",
    "munmap",
    "mremap",
    "kestrivan_mmap_impl",
    "pthread_create",
}


def test_exports_only_its_entry_points():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == EXPECTED_EXPORTS


def test_python_symbols_are_weak_and_libpython_is_not_linked():
    undefined = subprocess.run(["nm", "-D", "--undefined-only", LIBRARY], capture_output=True, text=True,
                               check=True).stdout.splitlines()
    python_refs = [line.split() for line in undefined if line.split()[-1].startswith(("Py", "_Py"))]
    assert python_refs, "expected references to the interpreter"
    assert all(kind == "w" for kind, _ in python_refs), [r for r in python_refs if r[0] != "w"]
    needed = subprocess.run(["readelf", "-d", LIBRARY], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in needed


LOADED_LATE = """
import ctypes, json, re, sys
from kestrivan import api

def mapped():
    return sorted({m.group(1) for m in re.finditer(r"/(lib(?:curl|archive|gnutls|ldap)[^/]*?)\\.so", open("/proc/self/maps").read())})

at_start = mapped()
api.start_job("late", output_path=sys.argv[1])
api.finish_job()
print(json.dumps({"at_start": at_start, "after_the_job": mapped(),
                  "global": [name for name in ("curl_easy_init", "archive_read_new") if hasattr(ctypes.CDLL(None), name)]}))
"""


def test_libraries_only_the_job_end_needs_are_loaded_then_and_privately(write, tmp_path, storage_server):
    # HTTP and tar reading, with their dozens of dependencies (TLS, compression, directory
    # services), cost a program nothing at its start, and its own symbol lookups never find them.
    server = storage_server()
    script = write("late.py", LOADED_LATE)
    env = clean_env(KESTRIVAN_SERVER=server.url, KESTRIVAN_ACCESS_KEY="test-key", KESTRIVAN_ACCESS_SECRET="test-secret")
    result = run_kestrivan(["run", "--multiple-jobs", str(script), str(tmp_path / "out")], env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["at_start"] == []
    assert {"libcurl", "libarchive"} <= set(seen["after_the_job"]), seen
    assert seen["global"] == []
    assert [r for r in server.requests() if r["path"].endswith("/report")], result.stderr
    assert (tmp_path / "out" / "index.html").is_file()


@pytest.mark.parametrize("argv", [["/bin/true"], ["bash", "-c", "true"], ["bash", "-c", "echo ok | cat"]])
@pytest.mark.parametrize("bind_now", ["", "1"])
def test_preloaded_into_programs_that_are_not_python(argv, bind_now):
    env = clean_env(LD_PRELOAD=LIBRARY)
    if bind_now:
        env["LD_BIND_NOW"] = "1"
    result = run(argv, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_importing_the_package_without_launcher_is_inert():
    code = """
import kestrivan, kestrivan.api
assert not any("libkestrivan.so" in l for l in open("/proc/self/maps")), "library loaded"
for call in (kestrivan.api.start_job, kestrivan.api.finish_job, kestrivan.api.job_status):
    try:
        call()
    except kestrivan.api.NotProfilingError as e:
        message = str(e)
    else:
        raise SystemExit("no error")
assert not any("libkestrivan.so" in l for l in open("/proc/self/maps")), "library loaded"
print(message)
"""
    result = run_python(["-c", code])
    assert result.returncode == 0, result.stderr
    assert "start the program with `kestrivan run" in result.stdout


def test_log_result_summary(tmp_path, capfd):
    from kestrivan import api

    (tmp_path / "index.html").write_text("<html></html>")
    api._log_result(1700000000, "nightly", "dl-key", "dec-key", tmp_path, 150 * 1024)
    err = capfd.readouterr().err
    assert "nightly" in err and "150.0 MiB" in err
    assert f"=kestrivan= Report: {tmp_path / 'index.html'}\n" in err
    assert "dl-key" in err and "dec-key" in err and "not uploaded" not in err
    # The summary says what the library says happened, never more.
    api._log_result(1700000000, None, None, None, None, 0)
    assert "=kestrivan= The report was not uploaded: the storage service did not ask for it\n" in capfd.readouterr().err
    api._log_result(1700000000, None, None, None, tmp_path, 0, upload_error="timed out",
                    report_error="disk full")
    err = capfd.readouterr().err
    assert f"=kestrivan= The report could not be written to {tmp_path}: disk full\n" in err
    assert "Report:" not in err
    assert "=kestrivan= The report was not uploaded: timed out\n" in err
