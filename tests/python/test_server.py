"""The report storage service over HTTP: a real `kestrivan server start` (uvicorn, SQLite) on loopback,
driven with plain HTTP requests as the profiler and users send them."""

import hashlib
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time
import uuid

import pytest

pytest.importorskip("starlette", reason="the server extra is not installed")

from server_harness import Client, Service, basic, create_key, kestrivan, services_started_together, storage_args
from support import clean_env


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    service = Service(tmp_path_factory.mktemp("service"))
    yield service
    service.stop()


def keyed_client(service, name):
    client = Client(service.url, *create_key(service.data, name))
    yield client
    client.close()


@pytest.fixture(scope="module")
def alice(service):
    yield from keyed_client(service, "alice")


@pytest.fixture(scope="module")
def bob(service):
    yield from keyed_client(service, "bob")


@pytest.fixture
def start_service(tmp_path):
    """Services of the test's own, stopped after it; each returns with a key and a client for it."""
    started = []

    def start(*options):
        service = Service(tmp_path / f"service-{len(started)}", *options)
        started.append(service)
        key, secret = create_key(service.data)
        return service, key, secret, Client(service.url, key, secret)

    yield start
    for service in started:
        service.stop()


def archive_files(data):
    return sorted(p for p in (data / "archives").rglob("*") if p.is_file())


def wait_for(condition, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_jobs_register_upload_and_download_once(alice):
    first, second = alice.register(), alice.register()
    for job in (first, second):
        assert str(uuid.UUID(job["id"])) == job["id"]
        assert re.fullmatch(r"[0-9a-f]{32}", job["download_key"])
    assert first["id"] != second["id"] and first["download_key"] != second["download_key"]

    body = os.urandom(300_000)
    assert alice.upload(first["id"], body) == (200, None)
    assert alice.call("GET", f"/v1/reports/{first['download_key']}") == (200, body)
    # A job's report is written once: a second upload is refused and the first stays.
    status, answer = alice.upload(first["id"], b"other bytes")
    assert status == 409, answer
    assert alice.call("GET", f"/v1/reports/{first['download_key']}") == (200, body)
    # Nothing to download before the upload; an empty upload is no report.
    assert alice.call("GET", f"/v1/reports/{second['download_key']}")[0] == 404
    assert alice.upload(second["id"], b"")[0] == 400
    status, job = alice.call("GET", f"/v1/jobs/{first['id']}")
    assert (status, job["state"], job["size"]) == (200, "stored", len(body))


@pytest.mark.parametrize("authorization", [
    None, basic("KVNOSUCHKEY", "secret"), "Basic !!!notbase64", "Bearer abc", "Basic " + "a2V5" * 3,
])
def test_requests_without_valid_credentials_get_401(service, alice, authorization):
    client = Client(service.url, "-", "-")
    headers = {} if authorization is None else {"Authorization": authorization}
    for method, path in [("POST", "/v1/jobs/create"), ("GET", "/v1/jobs"),
                         ("POST", f"/v1/jobs/{uuid.uuid4()}/report"), ("GET", "/v1/reports/" + "0" * 32)]:
        client.connection.request(method, path, body=b"" if method == "POST" else None, headers=headers)
        answer = client.connection.getresponse()
        answer.read()
        assert answer.status == 401, (method, path)
        assert answer.getheader("WWW-Authenticate") == 'Basic realm="kestrivan"'
    client.close()


def test_wrong_secret_and_revoked_key_get_401(service):
    key, secret = create_key(service.data, "carol")
    good = Client(service.url, key, secret)
    assert good.call("GET", "/v1/jobs")[0] == 200
    status, answer = good.call("GET", "/v1/jobs", auth=basic(key, secret + "x"))
    assert status == 401 and "wrong secret" in answer["error"]
    # The page's own requests get no challenge (it would open the browser's sign-in dialog).
    good.connection.request("GET", "/v1/jobs", headers={"Authorization": basic(key, "x"), "X-Requested-With": "page"})
    answer = good.connection.getresponse()
    answer.read()
    assert answer.status == 401 and answer.getheader("WWW-Authenticate") is None

    revoked = kestrivan("server", "revoke-key", *storage_args(service.data, None), key)
    assert revoked.returncode == 0, revoked.stderr
    # Even a secret the service checked a moment ago stops working at once.
    assert good.call("GET", "/v1/jobs")[0] == 401
    again = kestrivan("server", "revoke-key", *storage_args(service.data, None), key)
    assert again.returncode == 1 and f"no active access key {key}" in again.stderr
    listed = kestrivan("server", "list-keys", *storage_args(service.data, None))
    assert re.search(rf"^{key} .* revoked .* carol$", listed.stdout, re.M), listed.stdout
    good.close()


def test_secrets_are_stored_only_as_salted_hashes(tmp_path):
    keys = [create_key(tmp_path, name) for name in ("one", "two")]
    database = sqlite3.connect(tmp_path / "index.sqlite3")
    hashes = [row[0] for row in database.execute("SELECT secret_hash FROM access_keys ORDER BY id")]
    database.close()
    raw = b"".join(p.read_bytes() for p in tmp_path.glob("index.sqlite3*"))
    for (key, secret), stored in zip(keys, hashes):
        assert secret.encode() not in raw
        assert stored.startswith("scrypt$")
    assert hashes[0].split("$")[4] != hashes[1].split("$")[4]  # salts differ


def test_one_key_cannot_see_fetch_overwrite_or_delete_another_keys_job(alice, bob):
    job = alice.register()
    body = os.urandom(50_000)
    # Another key cannot upload into the job, not even before its owner did.
    assert bob.upload(job["id"], b"intruder")[0] == 404
    assert alice.upload(job["id"], body)[0] == 200
    assert job["id"] not in [j["id"] for j in bob.all_jobs()]
    assert bob.call("GET", f"/v1/jobs/{job['id']}")[0] == 404
    assert bob.call("GET", f"/v1/reports/{job['download_key']}")[0] == 404
    assert bob.upload(job["id"], b"intruder")[0] == 404
    assert bob.call("DELETE", f"/v1/jobs/{job['id']}")[0] == 404
    assert alice.call("GET", f"/v1/reports/{job['download_key']}") == (200, body)


@pytest.mark.parametrize("path", [
    "/v1/reports/..%2F..%2Findex.sqlite3", "/v1/reports/%2e%2e", "/v1/reports/" + "0" * 31 + "g",
    "/v1/jobs/..%2Findex.sqlite3", "/v1/jobs/not-a-job-id", "/v1/jobs/%2e%2e%2F%2e%2e",
])
def test_names_in_requests_reach_no_file(alice, path):
    status, _ = alice.call("GET", path)
    assert status == 404, path
    status, _ = alice.call("POST", path.replace("/v1/reports/", "/v1/jobs/") + "/report", body=b"x")
    assert status in (404, 405), path


def test_listing_is_newest_first_page_by_page(service):
    client = Client(service.url, *create_key(service.data, "pager"))
    made = [client.register()["id"] for _ in range(7)]
    pages, after = [], None
    while True:
        status, page = client.call("GET", "/v1/jobs?limit=3" + (f"&after={after}" if after else ""))
        assert status == 200, page
        pages.append([job["id"] for job in page["jobs"]])
        after = page["next"]
        if after is None:
            break
    newest_first = made[::-1]
    assert pages == [newest_first[0:3], newest_first[3:6], newest_first[6:7]]
    for query in ("limit=0", "limit=1001", "limit=x", "after=abc"):
        assert client.call("GET", f"/v1/jobs?{query}")[0] == 400, query
    client.close()


def test_deleting_a_job_removes_its_archive(service, alice):
    job = alice.register()
    assert alice.upload(job["id"], b"report bytes")[0] == 200
    before = archive_files(service.data)
    assert alice.call("DELETE", f"/v1/jobs/{job['id']}")[0] == 204
    removed = set(before) - set(archive_files(service.data))
    assert [p.name.split(".")[0] for p in removed] == [uuid.UUID(job["id"]).hex]
    assert alice.call("GET", f"/v1/jobs/{job['id']}")[0] == 404
    assert alice.call("GET", f"/v1/reports/{job['download_key']}")[0] == 404
    assert alice.call("DELETE", f"/v1/jobs/{job['id']}")[0] == 404


def raw_upload_start(service, key, secret, job_id, declared, first_part=b""):
    """Headers of an upload (and the first part of its body) on a socket of its own."""
    sock = socket.create_connection(("127.0.0.1", service.port))
    sock.sendall((f"POST /v1/jobs/{job_id}/report HTTP/1.1\r\nHost: x\r\nAuthorization: {basic(key, secret)}\r\n"
                  f"Content-Type: application/octet-stream\r\nContent-Length: {declared}\r\n\r\n").encode()
                 + first_part)
    return sock


def read_status(sock) -> int:
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1])


def test_oversized_uploads_get_413_and_leave_nothing(start_service):
    service, key, secret, client = start_service("--max-upload-size", "1M")
    job = client.register()
    # Declared too large: refused before any byte of the body is read.
    sock = raw_upload_start(service, key, secret, job["id"], (1 << 20) + 1)
    assert read_status(sock) == 413
    sock.close()

    # Sent in chunks without a declared length: refused once past the limit.
    def chunks():
        for _ in range(20):
            yield os.urandom(64 * 1024)

    status, answer = client.call("POST", f"/v1/jobs/{job['id']}/report", body=chunks())
    assert status == 413 and "larger than" in answer["error"]
    assert archive_files(service.data) == []
    # The job still takes a report within the limit.
    body = os.urandom(1 << 20)
    assert client.upload(job["id"], body)[0] == 200
    assert client.call("GET", f"/v1/reports/{job['download_key']}") == (200, body)


def test_cut_off_uploads_leave_no_report_and_the_job_takes_one_later(start_service):
    service, key, secret, client = start_service()
    job = client.register()
    # The uploading client goes away halfway.
    sock = raw_upload_start(service, key, secret, job["id"], 2_000_000, os.urandom(1_000_000))
    wait_for(lambda: archive_files(service.data), what="the upload to reach the disk")
    sock.close()
    wait_for(lambda: archive_files(service.data) == [], what="the cut-off upload to be removed")
    # The service is killed halfway through another.
    sock = raw_upload_start(service, key, secret, job["id"], 2_000_000, os.urandom(1_000_000))
    wait_for(lambda: archive_files(service.data), what="the upload to reach the disk")
    service.stop(signal.SIGKILL)
    sock.close()
    service.start()
    client = Client(service.url, key, secret)
    status, listed = client.call("GET", f"/v1/jobs/{job['id']}")
    assert (status, listed["state"]) == (200, "registered")
    assert client.call("GET", f"/v1/reports/{job['download_key']}")[0] == 404
    assert [p.parent.name for p in archive_files(service.data)] == ["tmp"]  # left for the stale sweep
    body = os.urandom(2_000_000)
    assert client.upload(job["id"], body)[0] == 200
    assert client.call("GET", f"/v1/reports/{job['download_key']}") == (200, body)


def test_sigterm_finishes_the_upload_in_progress_and_a_restart_loses_nothing(start_service):
    service, key, secret, client = start_service()
    stored = client.register()
    stored_body = os.urandom(100_000)
    assert client.upload(stored["id"], stored_body)[0] == 200
    waiting = client.register()
    client.close()

    body = os.urandom(3_000_000)
    sock = raw_upload_start(service, key, secret, waiting["id"], len(body), body[:1_000_000])
    wait_for(lambda: archive_files(service.data), what="the upload to reach the disk")
    service.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    sock.sendall(body[1_000_000:])
    assert read_status(sock) == 200
    sock.close()
    assert service.process.wait(60) == 0
    assert "Finished server process" in service.log()

    service.start()
    client = Client(service.url, key, secret)
    jobs = {job["id"]: job for job in client.all_jobs()}
    assert set(jobs) == {stored["id"], waiting["id"]}
    assert client.call("GET", f"/v1/reports/{stored['download_key']}") == (200, stored_body)
    assert client.call("GET", f"/v1/reports/{waiting['download_key']}") == (200, body)
    # One log line per request, naming the key.
    lines = [line for line in service.log().splitlines() if '"GET /v1/jobs' in line]
    assert lines and all(line.endswith(key) for line in lines), lines


def test_retention_removes_old_archives_and_keeps_the_jobs_listed(start_service):
    service, key, secret, client = start_service()
    old, recent = client.register(), client.register()
    assert client.upload(old["id"], b"old report")[0] == 200
    assert client.upload(recent["id"], b"recent report")[0] == 200
    service.stop()
    database = sqlite3.connect(service.data / "index.sqlite3")
    with database:
        database.execute("UPDATE jobs SET uploaded_at = datetime('now', '-8 days') WHERE download_key = ?",
                         (old["download_key"],))
    database.close()

    service.options = ("--retention-days", "7")
    service.start()
    client = Client(service.url, key, secret)
    wait_for(lambda: client.call("GET", f"/v1/jobs/{old['id']}")[1]["state"] == "expired",
             what="the retention sweep")
    assert client.call("GET", f"/v1/reports/{old['download_key']}")[0] == 410
    assert client.call("GET", f"/v1/reports/{recent['download_key']}") == (200, b"recent report")
    assert [p.name.split(".")[0] for p in archive_files(service.data)] == [uuid.UUID(recent["id"]).hex]
    assert "retention: removed 1 archives older than 7 days" in service.log()


def test_instances_sharing_a_sqlite_index_start_together_and_see_each_others_jobs(tmp_path):
    with services_started_together(3, tmp_path / "shared") as services:
        key, secret = create_key(tmp_path / "shared")
        clients = [Client(service.url, key, secret) for service in services]
        made = [client.register()["id"] for client in clients]
        assert clients[0].upload(made[2], b"report")[0] == 200
        for client in clients:
            jobs = client.all_jobs()
            assert [job["id"] for job in jobs] == made[::-1]
            assert [job["state"] for job in jobs] == ["stored", "registered", "registered"]
            client.close()


def test_service_refuses_unusable_settings_with_a_clear_message(tmp_path):
    cases = [
        (["server", "start", "--data", str(tmp_path), "--tls-cert", "cert.pem"], "--tls-cert and --tls-key go together"),
        (["server", "start", "--data", str(tmp_path), "--max-upload-size", "lots"], "is not a size"),
        (["server", "list-keys", "--database", "postgresql://nobody@127.0.0.1:1/none"], "cannot open the index at"),
        (["server", "create-key", "--data", str(tmp_path), " "], "the key needs a name"),
    ]
    for args, message in cases:
        done = kestrivan(*args, timeout=60)
        assert done.returncode != 0 and message in done.stderr, (args, done.stderr)
        assert "Traceback" not in done.stderr


def test_https_with_the_services_own_certificate(tmp_path, start_service):
    cert, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key_file), "-out", str(cert)],
                   check=True, capture_output=True)
    service, key, secret, _ = start_service("--tls-cert", str(cert), "--tls-key", str(key_file))
    assert service.url.startswith("https://127.0.0.1:")
    env = clean_env(KESTRIVAN_ACCESS_KEY=key, KESTRIVAN_ACCESS_SECRET=secret, SSL_CERT_FILE=str(cert),
                    XDG_CONFIG_HOME=str(tmp_path / "config"))
    listed = kestrivan("jobs", "--server", service.url, env=env)
    assert listed.returncode == 0 and "No jobs yet" in listed.stdout, listed.stderr
    # A client that does not trust the certificate is told so, not served.
    env.pop("SSL_CERT_FILE")
    refused = kestrivan("jobs", "--server", service.url, env=env)
    assert refused.returncode == 1 and "CERTIFICATE_VERIFY_FAILED" in refused.stderr, refused.stderr


def test_summary_names_the_command_that_opens_the_report(monkeypatch):
    from kestrivan._service import download_command

    monkeypatch.delenv("KESTRIVAN_SERVER", raising=False)
    assert download_command("0123abcd" * 4) == (
        "kestrivan download 0123abcd0123abcd0123abcd0123abcd kestrivan-report-0123abcd  (it asks for the decryption key)")
    # A service the program's environment chose is named; what a service sends cannot run as shell.
    monkeypatch.setenv("KESTRIVAN_SERVER", "http://127.0.0.1:9/a b")
    command = download_command("$(rm -rf ~)/../x")
    assert command.startswith("kestrivan download --server 'http://127.0.0.1:9/a b' '$(rm -rf ~)/../x' "
                              "kestrivan-report-rmrfx ")
