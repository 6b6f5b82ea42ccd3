"""The storage service under load on loopback: 1,000 job registrations and 50 clients uploading 5 MiB
reports at once. Nothing may be lost, and the service must not hold the uploads in memory."""

import hashlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

pytest.importorskip("starlette", reason="the server extra is not installed")

from server_harness import Client, create_key, running_service

REGISTRATIONS = 1000
REGISTERING_CLIENTS = 20
UPLOADERS = 50
REPORT_BYTES = 5 * 1024 * 1024
# Holding every upload whole would take 250 MiB more; streaming to disk takes a few MiB per upload.
MAX_GROWTH_KIB = 100 * 1024


def test_many_registrations_and_uploads_at_once_lose_nothing(tmp_path):
    with running_service(tmp_path / "service") as service:
        key, secret = create_key(service.data, "load")

        def register(count):
            client = Client(service.url, key, secret)
            try:
                return [client.register() for _ in range(count)]
            finally:
                client.close()

        with ThreadPoolExecutor(REGISTERING_CLIENTS) as pool:
            registered = [job for batch in pool.map(register, [REGISTRATIONS // REGISTERING_CLIENTS] * REGISTERING_CLIENTS)
                          for job in batch]
        assert len({job["id"] for job in registered}) == len({job["download_key"] for job in registered}) == REGISTRATIONS

        base = os.urandom(REPORT_BYTES)
        before_uploads = service.peak_memory_kib()
        start = threading.Barrier(UPLOADERS)

        def upload(n):
            body = n.to_bytes(4, "big") + base[4:]  # every report differs
            client = Client(service.url, key, secret)
            try:
                job = client.register()
                start.wait(timeout=120)
                status, answer = client.upload(job["id"], body)
                assert status == 200, answer
                return job, hashlib.sha256(body).hexdigest()
            finally:
                client.close()

        with ThreadPoolExecutor(UPLOADERS) as pool:
            uploaded = list(pool.map(upload, range(UPLOADERS)))
        growth = service.peak_memory_kib() - before_uploads
        assert growth < MAX_GROWTH_KIB, f"the service grew by {growth} KiB during the uploads"

        client = Client(service.url, key, secret)
        listed = {job["id"]: job for job in client.all_jobs()}
        assert set(listed) == {job["id"] for job in registered} | {job["id"] for job, _ in uploaded}
        for job, digest in uploaded:
            assert (listed[job["id"]]["state"], listed[job["id"]]["size"]) == ("stored", REPORT_BYTES)
            status, body = client.call("GET", f"/v1/reports/{job['download_key']}")
            assert status == 200 and hashlib.sha256(body).hexdigest() == digest
        client.close()
        assert not list((service.data / "archives" / "tmp").iterdir())
