"""The storage service with the real profiler: `kestrivan login --server`, `kestrivan run`, `kestrivan
jobs` and `kestrivan download` against services on loopback, with SQLite and with PostgreSQL."""

import filecmp
import re
import shlex
from pathlib import Path

import pytest

pytest.importorskip("starlette", reason="the server extra is not installed")

from server_harness import Client, Postgres, create_key, kestrivan, running_service, services_started_together
from support import clean_env

JOB = """
import sys
blocks = [bytearray(4096) for _ in range(5000)]
print("job done", len(blocks))
"""


def user_env(home: Path, **extra) -> dict:
    """A user with their own configuration directory and no service or credentials in the environment."""
    return clean_env(XDG_CONFIG_HOME=str(home / "config"), **extra)


def login(env: dict, url: str, key: str, secret: str):
    return kestrivan("login", "--server", url, "--access-key", key, "--secret-from-stdin", env=env, input=secret + "\n")


def profile(env: dict, workdir: Path, *, source: str = JOB, name: str = "job"):
    """Runs a job with a local copy; returns the run and its summary fields."""
    script = workdir / f"{name}.py"
    script.write_text(source)
    local = workdir / f"{name}-local"
    run = kestrivan("run", "--output-path", str(local), str(script), env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    found = {field: re.search(rf"=kestrivan= {label}: (.+)", run.stderr)
             for field, label in [("download_key", "Download key"), ("decryption_key", "Decryption key"),
                                  ("command", "Open it from the service")]}
    return run, local, {field: match[1].strip() if match else None for field, match in found.items()}


def same_tree(a: Path, b: Path) -> None:
    files_a = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    files_b = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    assert files_a == files_b and "index.html" in map(str, files_a)
    match, mismatch, errors = filecmp.cmpfiles(a, b, [str(p) for p in files_a], shallow=False)
    assert (mismatch, errors) == ([], []), (mismatch, errors)


def round_trip(env: dict, workdir: Path, listing_env: dict = None, download_env: dict = None):
    """Profiles a job, finds it in `kestrivan jobs`, opens it with the summary's own command and by
    job id, and compares both with the local copy file by file."""
    run, local, summary = profile(env, workdir)
    assert summary["download_key"] and summary["decryption_key"], run.stderr

    listed = kestrivan("jobs", env=listing_env or env)
    assert listed.returncode == 0, listed.stderr
    row = next(line for line in listed.stdout.splitlines() if line.endswith(summary["download_key"]))
    job_id, state = row.split()[0], row.split()[-2]
    assert state == "stored", listed.stdout

    command = shlex.split(summary["command"].split("  (")[0])
    assert command[:2] == ["kestrivan", "download"], summary["command"]
    opened = kestrivan(*command[1:], env={**(download_env or env), "KESTRIVAN_DECRYPTION_KEY": summary["decryption_key"]})
    assert opened.returncode == 0, opened.stderr
    # The command names a directory relative to where it is run: the test's working directory.
    same_tree(local, Path.cwd() / command[-1])

    by_id = workdir / "by-id"
    fetched = kestrivan("download", job_id, str(by_id),
                        env={**(download_env or env), "KESTRIVAN_DECRYPTION_KEY": summary["decryption_key"]})
    assert fetched.returncode == 0 and "Report unpacked" in fetched.stdout, fetched.stderr
    same_tree(local, by_id)
    return job_id, summary


def test_end_to_end_with_sqlite(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with running_service(tmp_path / "service") as service:
        key, secret = create_key(service.data)
        env = user_env(tmp_path)
        logged_in = login(env, service.url, key, secret)
        assert logged_in.returncode == 0, logged_in.stderr
        assert f"report to {service.url}" in logged_in.stdout
        # The service's URL comes from the credentials file: nothing in the environment names it.
        assert "KESTRIVAN_SERVER" not in env
        job_id, _ = round_trip(env, tmp_path)

        # Restarting the service loses nothing.
        service.restart()
        listed = kestrivan("jobs", env=env)
        assert job_id in listed.stdout, listed.stdout


def test_wrong_secret_is_refused_and_said_so(tmp_path):
    with running_service(tmp_path / "service") as service:
        key, secret = create_key(service.data)
        env = user_env(tmp_path)
        refused = login(env, service.url, key, secret + "-wrong")
        assert refused.returncode == 1 and "HTTP 401" in refused.stderr and "nothing stored" in refused.stderr
        assert not (tmp_path / "config" / "kestrivan" / "access_token.toml").exists()

        wrong = {**env, "KESTRIVAN_SERVER": service.url, "KESTRIVAN_ACCESS_KEY": key,
                 "KESTRIVAN_ACCESS_SECRET": secret + "-wrong"}
        run, local, summary = profile(wrong, tmp_path)
        assert "correct API key and secret" in run.stderr, run.stderr
        assert summary["download_key"] is None and (local / "index.html").is_file()
        listed = kestrivan("jobs", env=wrong)
        assert listed.returncode == 1 and f"refused access key {key} (HTTP 401)" in listed.stderr
        assert secret not in run.stderr + listed.stderr


def test_service_killed_during_the_job_leaves_the_local_copy_and_no_report(tmp_path):
    with running_service(tmp_path / "service") as service:
        key, secret = create_key(service.data)
        env = user_env(tmp_path)
        assert login(env, service.url, key, secret).returncode == 0
        # The job waits until the service has its registration, then kills the service.
        source = f"""
import base64, json, os, signal, time, urllib.request
auth = base64.b64encode(b"{key}:{secret}").decode()
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    answer = urllib.request.urlopen(urllib.request.Request(
        "{service.url}/v1/jobs", headers={{"Authorization": "Basic " + auth}}))
    if json.load(answer)["jobs"]:
        break
    time.sleep(0.05)
os.kill({service.process.pid}, signal.SIGKILL)
print("service killed")
"""
        run, local, summary = profile({**env, "KESTRIVAN_UPLOAD_TIMEOUT": "30"}, tmp_path, source=source)
        assert "service killed" in run.stdout
        assert summary["download_key"] is None and "The report was not uploaded" in run.stderr, run.stderr
        assert (local / "index.html").is_file()

        service.start()
        client = Client(service.url, key, secret)
        [job] = client.all_jobs()
        assert job["state"] == "registered"
        assert client.call("GET", f"/v1/reports/{job['download_key']}")[0] == 404
        client.close()


@pytest.fixture(scope="module")
def postgres():
    try:
        server = Postgres()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    yield server
    server.stop()


def test_end_to_end_with_postgresql_and_two_instances(tmp_path, monkeypatch, postgres):
    monkeypatch.chdir(tmp_path)
    shared = tmp_path / "shared"
    service_env = postgres.env()
    # Both start on an empty database at once: one creates the schema, the other waits for it.
    with services_started_together(2, shared, database=postgres.url(), env=service_env) as (first, second):
        key, secret = create_key(shared, "fleet", database=postgres.url(), env=service_env)
        # The index is in PostgreSQL: no SQLite file beside the archives.
        assert not (shared / "index.sqlite3").exists()
        assert postgres.password not in first.log()

        env = user_env(tmp_path)
        assert login(env, first.url, key, secret).returncode == 0
        # Uploaded through the first instance, listed and fetched through the second.
        other = {**env, "KESTRIVAN_SERVER": second.url}
        job_id, _ = round_trip(env, tmp_path, listing_env=other, download_env=other)
        assert f"POST /v1/jobs/{job_id}/report" in first.log()
        assert "GET /v1/reports/" in second.log() and "GET /v1/reports/" not in first.log()

        # A restart of both instances loses nothing.
        first.restart()
        second.restart()
        listed = kestrivan("jobs", env={**env, "KESTRIVAN_SERVER": second.url})
        assert job_id in listed.stdout, listed.stderr
