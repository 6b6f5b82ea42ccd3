"""Report storage service: `kestrivan server start` on loopback, measured from the outside.

    python bench/server.py [--repeat N] [--upload-mib M] [--jobs J] [--postgres]

- upload throughput: one client uploading an M MiB report (default 64), in MB/s, interleaved with a
  plain copy of the same file that is also flushed to disk (what the service does before it answers);
- registrations per second: 2,000 job registrations from 1 client and from 20 at once;
- listing J jobs (default 100,000) of one key page by page, 1,000 and 50 jobs a page: total time,
  and the first and the last page's time (the cost of a page must not grow with its position);
- the service's peak memory (VmHWM) while 50 clients upload 5 MiB each at once, against its peak before.

With --postgres the index lives in a PostgreSQL server of the benchmark's own (Debian's package,
started in a temporary directory as for the tests); otherwise SQLite.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from server_harness import Client, Postgres, create_key, running_service  # noqa: E402

MB = 1_000_000


def summary(values: list[float], unit: str) -> str:
    return f"{statistics.median(values):9.1f} {unit} [{min(values):.1f}..{max(values):.1f}]"


def bench_upload(client: Client, root: Path, mib: int, repeat: int) -> None:
    source = root / "report.bin"
    source.write_bytes(os.urandom(mib << 20))
    body = source.read_bytes()
    uploads, copies = [], []
    for round_ in range(repeat + 1):  # the first round warms up
        job = client.register()
        started = time.perf_counter()
        status, answer = client.upload(job["id"], body)
        upload_s = time.perf_counter() - started
        assert status == 200, answer

        target = root / f"copy-{round_}.bin"
        started = time.perf_counter()
        shutil.copyfile(source, target)
        with open(target, "rb+") as f:
            os.fsync(f.fileno())
        copy_s = time.perf_counter() - started
        target.unlink()
        if round_:
            uploads.append(len(body) / MB / upload_s)
            copies.append(len(body) / MB / copy_s)
    ratios = [u / c for u, c in zip(uploads, copies)]
    print(f"upload of {mib} MiB over loopback: {summary(uploads, 'MB/s')}")
    print(f"plain file copy + fsync:           {summary(copies, 'MB/s')}")
    print(f"upload / copy:                     {statistics.median(ratios):9.2f}   [{min(ratios):.2f}..{max(ratios):.2f}]")


def bench_registrations(url: str, key: str, secret: str, total: int = 2000) -> None:
    for clients in (1, 20):
        def register(count):
            client = Client(url, key, secret)
            for _ in range(count):
                client.register()
            client.close()

        started = time.perf_counter()
        with ThreadPoolExecutor(clients) as pool:
            list(pool.map(register, [total // clients] * clients))
        elapsed = time.perf_counter() - started
        print(f"registrations, {clients:2d} client(s):        {total / elapsed:9.0f} /s ({total} in {elapsed:.1f} s)")


def fill_jobs(database_url: str, key: str, count: int) -> None:
    """Adds `count` registered jobs to a key straight into the index (registering them one by one
    would time the registrations again)."""
    import sqlalchemy as sa

    from kestrivan.server import db

    engine = db.create_engine(db.database_url(database_url))
    with engine.begin() as connection:
        key_id = connection.execute(sa.select(db.access_keys.c.id).where(db.access_keys.c.access_key == key)).scalar_one()
        now = db.now()
        for start in range(0, count, 10_000):
            connection.execute(db.jobs.insert(), [
                {"id": uuid.UUID(bytes=os.urandom(16)), "key_id": key_id, "download_key": os.urandom(16).hex(),
                 "created_at": now, "state": db.REGISTERED} for _ in range(start, min(count, start + 10_000))])
    engine.dispose()


def bench_listing(client: Client, count: int) -> None:
    for limit in (1000, 50):
        times, after, listed = [], None, 0
        started = time.perf_counter()
        while True:
            page_started = time.perf_counter()
            status, page = client.call("GET", f"/v1/jobs?limit={limit}" + (f"&after={after}" if after else ""))
            times.append(time.perf_counter() - page_started)
            assert status == 200, page
            listed += len(page["jobs"])
            after = page["next"]
            if after is None:
                break
        total = time.perf_counter() - started
        assert listed >= count, listed
        slowest = max(range(len(times)), key=times.__getitem__)
        print(f"listing {listed} jobs, {limit:4d} a page:   {total:6.1f} s, {len(times)} pages, median page "
              f"{statistics.median(times) * 1000:.1f} ms, first {times[0] * 1000:.1f} ms, last {times[-1] * 1000:.1f} ms, "
              f"slowest {times[slowest] * 1000:.1f} ms (page {slowest + 1})")


def bench_memory(service, key: str, secret: str, uploaders: int = 50, size: int = 5 << 20) -> None:
    base = os.urandom(size)
    before = service.peak_memory_kib()
    barrier = threading.Barrier(uploaders)

    def upload(n):
        client = Client(service.url, key, secret)
        job = client.register()
        barrier.wait()
        status, answer = client.upload(job["id"], n.to_bytes(4, "big") + base[4:])
        assert status == 200, answer
        client.close()

    started = time.perf_counter()
    with ThreadPoolExecutor(uploaders) as pool:
        list(pool.map(upload, range(uploaders)))
    elapsed = time.perf_counter() - started
    after = service.peak_memory_kib()
    print(f"{uploaders} uploads of {size >> 20} MiB at once:      {elapsed:6.1f} s; service peak memory "
          f"{before / 1024:.0f} MiB before, {after / 1024:.0f} MiB during (+{(after - before) / 1024:.0f} MiB)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--upload-mib", type=int, default=64)
    parser.add_argument("--jobs", type=int, default=100_000)
    parser.add_argument("--postgres", action="store_true")
    args = parser.parse_args()

    root = Path(tempfile.mkdtemp(prefix="kestrivan-bench-server-"))
    postgres = Postgres() if args.postgres else None
    try:
        database = postgres.url() if postgres else None
        env = postgres.env() if postgres else None
        with running_service(root / "service", "--max-upload-size", "4G", database=database, env=env) as service:
            print(f"index: {'PostgreSQL' if postgres else 'SQLite'}; load average {os.getloadavg()[0]:.2f}")
            key, secret = create_key(service.data, "bench", database=database, env=env)
            client = Client(service.url, key, secret)
            bench_upload(client, root, args.upload_mib, args.repeat)
            bench_registrations(service.url, key, secret)
            bench_memory(service, key, secret)
            lister_key, lister_secret = create_key(service.data, "lister", database=database, env=env)
            if postgres:
                os.environ["PGPASSWORD"] = postgres.password
            fill_jobs(database or f"sqlite:///{service.data / 'index.sqlite3'}", lister_key, args.jobs)
            bench_listing(Client(service.url, lister_key, lister_secret), args.jobs)
            client.close()
            print(f"load average {os.getloadavg()[0]:.2f}")
    finally:
        if postgres:
            postgres.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
