"""Jobs end to end: real programs under the launcher produce, store and announce their reports."""

import base64
import json
import os
import re
import stat

import pytest

from support import clean_env, run_kestrivan

# Allocates a 160 MB numpy array at its peak, in a thread next to a busy one.
JOB = """
import threading, time
import numpy as np

def busy():
    deadline = time.time() + 0.4
    while time.time() < deadline:
        sum(range(1000))

def allocate():
    data = np.ones((20_000, 1_000))
    time.sleep(0.3)
    return float(data.sum())

worker = threading.Thread(target=busy, name="busy-worker")
worker.start()
print(allocate())
worker.join()
"""


def summary_peak_mib(stderr: str) -> float:
    match = re.search(r"peak tracked memory ([0-9.]+) MiB", stderr)
    assert match, stderr
    return float(match.group(1))


def unpack_uploaded_report(server, decryption_key, tmp_path):
    """The one report the service received, unpacked by `kestrivan unpack` into tmp_path/unpacked."""
    reports = [r for r in server.requests() if r["path"].endswith("/report")]
    assert len(reports) == 1
    archive = tmp_path / "archive.bin"
    archive.write_bytes(base64.b64decode(reports[0]["body"]))
    unpacked = tmp_path / "unpacked"
    opened = run_kestrivan(["unpack", str(archive), str(unpacked)],
                           env=clean_env(KESTRIVAN_DECRYPTION_KEY=decryption_key))
    assert opened.returncode == 0, opened.stderr
    return unpacked


def test_process_mode_writes_a_full_local_report(write, tmp_path):
    script = write("job.py", JOB)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--job-id", "nightly <&> run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "20000000.0\n"
    for name in ["index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof", "performance.prof",
                 "performance.svg", "performance-reversed.svg", "performance/timeline_axis.svg"]:
        assert (out / name).is_file(), name
    assert list((out / "performance").glob("thread-*.svg")), "no per-thread timeline"

    page = (out / "index.html").read_text()
    assert "<code>nightly &lt;&amp;&gt; run</code>" in page
    assert "nightly <&>" not in page
    memory = (out / "peak-memory.svg").read_text()
    title = re.search(r"Peak tracked memory usage \(([0-9.]+) MiB\)", memory)
    assert title and float(title.group(1)) >= 150, memory[:500]
    # The big allocation is attributed to the function that made it, in the script's file.
    assert "allocate" in (out / "peak-memory.prof").read_text()
    assert "busy" in (out / "performance.prof").read_text()

    assert summary_peak_mib(result.stderr) >= 150
    assert str(out) in result.stderr


def test_no_report_stops_quietly(write, tmp_path):
    script = write("job.py", "x = bytearray(50_000_000)\nprint('done')\n")
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--no-report", "--output-path", str(out), str(script)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert not out.exists()
    assert "=kestrivan=" not in result.stderr


MULTIPLE = """
import json
from kestrivan import api

print(json.dumps(api.job_status()))
api.start_job("first", output_path={out1!r})
status = api.job_status()
print(json.dumps(status))
try:
    api.start_job("again")
except RuntimeError as e:
    print("error:", e)
api._load_module("_kestrivan_jobs").set_job_id(None)
print(json.dumps(api.job_status()["id"]))
blob = bytearray(30_000_000)
api.finish_job()
api.finish_job()
del blob
with api.job("second", output_path={out2!r}):
    blob = bytearray(60_000_000)
print(json.dumps(api.job_status()))
"""


def test_multiple_jobs_mode(write, tmp_path):
    out1, out2 = tmp_path / "one", tmp_path / "two"
    script = write("jobs.py", MULTIPLE.format(out1=str(out1), out2=str(out2)))
    result = run_kestrivan(["run", "--multiple-jobs", str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert json.loads(lines[0]) == {"in_job": False}
    status = json.loads(lines[1])
    assert status["in_job"] is True and status["id"] == "first"
    assert status["download_key"] == status["decryption_key"] == "N/A"
    assert isinstance(status["peak_memory_kb"], int)
    assert lines[2] == "error: Can't start a job if a job is already running"
    assert json.loads(lines[3]) == "Not set"
    assert json.loads(lines[4]) == {"in_job": False}
    assert (out1 / "index.html").is_file() and (out2 / "index.html").is_file()
    # The first job's id was cleared, so its report says "unknown".
    assert "<code>unknown</code>" in (out1 / "index.html").read_text()
    peaks = [float(m) for m in re.findall(r"peak tracked memory ([0-9.]+) MiB", result.stderr)]
    assert len(peaks) == 2 and peaks[1] >= 55, result.stderr


def test_open_browser_only_with_a_local_report(write, tmp_path, storage_server):
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    browser.chmod(browser.stat().st_mode | stat.S_IEXEC)
    script = write("job.py", "print('ok')")
    env = clean_env(BROWSER=str(browser), XDG_CONFIG_HOME=str(tmp_path / "no-config"))
    out = tmp_path / "out"
    assert run_kestrivan(["run", "--open-browser", "--output-path", str(out), str(script)], env=env).returncode == 0
    # Uploaded and not kept locally: nothing to open.
    server = storage_server()
    uploaded = {**env, "KESTRIVAN_SERVER": server.url, "KESTRIVAN_ACCESS_KEY": "test-key",
                "KESTRIVAN_ACCESS_SECRET": "test-secret"}
    assert run_kestrivan(["run", "--open-browser", str(script)], env=uploaded, cwd=tmp_path).returncode == 0
    assert not (tmp_path / "kestrivan-reports").exists()
    assert opened.read_text().splitlines() == [(out / "index.html").resolve().as_uri()]


def test_without_credentials_or_output_path_the_report_is_kept_locally(write, tmp_path):
    script = write("job.py", "print('ok')")
    result = run_kestrivan(["run", str(script)], env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")),
                           cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    reports = list((tmp_path / "kestrivan-reports").glob("*/index.html"))
    assert len(reports) == 1
    assert str(reports[0]) in result.stderr
    assert "not uploaded: no storage credentials" in result.stderr


def test_report_is_uploaded_encrypted_and_matches_the_local_copy(write, tmp_path, storage_server):
    server = storage_server()
    script = write("job.py", "data = bytearray(40_000_000)\nprint(len(data))\n")
    out = tmp_path / "out"
    env = clean_env(KESTRIVAN_SERVER=server.url, KESTRIVAN_ACCESS_KEY="test-key",
                    KESTRIVAN_ACCESS_SECRET="test-secret")
    result = run_kestrivan(["run", "--output-path", str(out), str(script)], env=env)
    assert result.returncode == 0, result.stderr
    download = re.search(r"Download key: (\S+)", result.stderr)
    decryption = re.search(r"Decryption key: (\S+)", result.stderr)
    assert download and decryption, result.stderr
    assert download.group(1) == "dl-0f8fad5b"
    assert "test-secret" not in result.stdout + result.stderr

    unpacked = unpack_uploaded_report(server, decryption.group(1), tmp_path)
    local = sorted(p.relative_to(out) for p in out.rglob("*") if p.is_file())
    remote = sorted(p.relative_to(unpacked) for p in unpacked.rglob("*") if p.is_file())
    assert local == remote and local
    for relative in local:
        assert (out / relative).read_bytes() == (unpacked / relative).read_bytes(), relative
    for path in out.rglob("*"):
        if path.is_file():
            assert b"test-secret" not in path.read_bytes()


def test_offline_report_changes_only_the_local_copy(write, tmp_path, storage_server):
    server = storage_server()
    script = write("job.py", "data = bytearray(40_000_000)\nprint(len(data))\n")
    out = tmp_path / "out"
    env = clean_env(KESTRIVAN_SERVER=server.url, KESTRIVAN_ACCESS_KEY="test-key",
                    KESTRIVAN_ACCESS_SECRET="test-secret", KESTRIVAN_OFFLINE_REPORT="1")
    result = run_kestrivan(["run", "--output-path", str(out), str(script)], env=env)
    assert result.returncode == 0, result.stderr
    decryption = re.search(r"Decryption key: (\S+)", result.stderr)
    assert decryption, result.stderr
    unpacked = unpack_uploaded_report(server, decryption.group(1), tmp_path)

    # The uploaded report is the usual one; the local copy adds the page's own front-end files and
    # a page that loads them in place of the network's.
    local = {str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()}
    remote = {str(p.relative_to(unpacked)) for p in unpacked.rglob("*") if p.is_file()}
    assert local == remote | {"kestrivan-report.css", "kestrivan-report.js"}
    for relative in remote - {"index.html"}:
        assert (out / relative).read_bytes() == (unpacked / relative).read_bytes(), relative
    uploaded_page = (unpacked / "index.html").read_text()
    local_page = (out / "index.html").read_text()
    network_tags = re.findall(r"  <(?:link|script)[^\n]*https://cdn[^\n]*\n", uploaded_page)
    assert len(network_tags) == 3
    assert local_page == uploaded_page.replace(
        "".join(network_tags),
        '  <link rel="stylesheet" href="kestrivan-report.css">\n  <script src="kestrivan-report.js"></script>\n')


def test_unauthorised_service_reports_the_error_and_keeps_the_job_running(write, tmp_path, storage_server):
    server = storage_server("--create-status", "401")
    script = write("job.py", "print('fine')")
    env = clean_env(KESTRIVAN_SERVER=server.url, KESTRIVAN_ACCESS_KEY="test-key",
                    KESTRIVAN_ACCESS_SECRET="wrong-secret")
    result = run_kestrivan(["run", "--output-path", str(tmp_path / "out"), str(script)], env=env)
    assert result.returncode == 0
    assert result.stdout == "fine\n"
    assert ("=kestrivan= The report was not uploaded: Failed to authenticate: Make sure you're using the correct "
            "API key and secret.\n") in result.stderr
    assert "wrong-secret" not in result.stderr
    assert not [r for r in server.requests() if r["path"].endswith("/report")]
    # The local copy does not depend on the service.
    assert (tmp_path / "out" / "index.html").is_file()


ACCURACY = """
import json, time
import numpy as np
from kestrivan import api

def make_small():
    return np.ones(30_000_000 // 8)

def make_large():
    return np.ones(50_000_000 // 8)

def waits():
    time.sleep(0.7)

def computes():
    deadline = time.time() + 0.3
    while time.time() < deadline:
        sum(range(500))

api.start_job("accuracy", output_path={out!r})
small, large = make_small(), make_large()
status = api.job_status()
del small, large
for _ in range(3):
    waits()
    computes()
api.finish_job()
print(json.dumps(status))
"""


def test_peak_and_runtime_attribution_are_accurate(write, tmp_path):
    out = tmp_path / "out"
    script = write("accuracy.py", ACCURACY.format(out=str(out)))
    result = run_kestrivan(["run", "--multiple-jobs", str(script)], env=clean_env(XDG_CONFIG_HOME=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    status = json.loads(result.stdout.splitlines()[-1])

    # Memory: the two arrays (80 MB together) are what the peak attributes to their functions.
    per_function = {}
    for line in (out / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        frames = stack.split(";")
        top = next((f for f in frames if f.endswith(("(make_small)", "(make_large)"))), frames[min(1, len(frames) - 1)])
        per_function[top] = per_function.get(top, 0) + int(count)
    arrays = sum(v for k, v in per_function.items() if k.endswith(("(make_small)", "(make_large)")))
    assert abs(arrays - 80_000_000) <= 0.02 * 80_000_000 + (1 << 20), per_function
    widest = sorted(per_function, key=per_function.get, reverse=True)[:2]
    assert {w.rsplit("(", 1)[1] for w in widest} == {"make_small)", "make_large)"}, per_function

    # The three figures of the peak agree: the summary, the status taken at the peak, the title.
    summary = summary_peak_mib(result.stderr)
    title = float(re.search(r"Peak tracked memory usage \(([0-9.]+) MiB\)", (out / "peak-memory.svg").read_text()).group(1))
    assert abs(summary - title) <= 0.1
    assert abs(status["peak_memory_kb"] / 1024 - summary) <= 0.1
    # The graph's tooltips count in the MiB they name: its root is the peak, rounded.
    root = re.search(r"<title>all \(([0-9,]+) MiB, 100%\)</title>", (out / "peak-memory.svg").read_text())
    assert root and abs(int(root.group(1).replace(",", "")) - summary) <= 1, summary

    # Runtime: about 70% of the samples wait in waits(), 30% are in computes(), on the CPU or, on
    # a busy machine, runnable and waiting for one.
    waiting = running = 0
    for line in (out / "performance.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        if "(waits)" in stack and "Waiting" in stack:
            waiting += int(count)
        elif "(computes)" in stack:
            running += int(count)
    assert waiting + running > 30
    assert abs(waiting / (waiting + running) - 0.7) <= 0.05, (waiting, running)


def test_job_status_shows_the_keys_once_registered(write, tmp_path, storage_server):
    server = storage_server("--create-hang", "1")
    script = write("status.py", """
        import json, time
        from kestrivan import api
        api.start_job("registering")
        before = api.job_status()
        deadline = time.time() + 20
        while api.job_status()["download_key"] == "N/A" and time.time() < deadline:
            time.sleep(0.05)
        after = api.job_status()
        api.finish_job()
        print(json.dumps([before, after]))
        """)
    env = clean_env(KESTRIVAN_SERVER=server.url, KESTRIVAN_ACCESS_KEY="test-key", KESTRIVAN_ACCESS_SECRET="test-secret")
    result = run_kestrivan(["run", "--multiple-jobs", str(script)], env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    before, after = json.loads(result.stdout.splitlines()[-1])
    assert before["download_key"] == before["decryption_key"] == "N/A"
    assert after["download_key"] == "dl-0f8fad5b"
    assert len(after["decryption_key"]) == 52
    assert f"Decryption key: {after['decryption_key']}" in result.stderr
