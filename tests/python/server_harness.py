"""Real report storage services for the tests: `kestrivan server start` on a free loopback port,
and a PostgreSQL server of its own in a temporary directory."""

from __future__ import annotations

import base64
import contextlib
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path
from typing import Optional

from support import clean_env

SERVING = re.compile(r"serving (https?://[^ ]+) ")


def kestrivan(*args, env=None, input=None, timeout=120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kestrivan", *args], env=env or clean_env(), input=input,
                          capture_output=True, text=True, timeout=timeout)


def storage_args(data: Path, database: Optional[str]) -> list[str]:
    return ["--data", str(data)] + (["--database", database] if database else [])


def create_key(data: Path, name: str = "tests", database: Optional[str] = None, env=None) -> tuple[str, str]:
    done = kestrivan("server", "create-key", *storage_args(data, database), name, env=env)
    assert done.returncode == 0, done.stderr
    key = re.search(r"Access key: (\S+)", done.stdout)[1]
    secret = re.search(r"Secret: +(\S+)", done.stdout)[1]
    return key, secret


class Service:
    """One `kestrivan server start` process; its log goes to a file (a pipe nobody reads would
    stall a busy service)."""

    def __init__(self, data: Path, *options: str, database: Optional[str] = None, env=None):
        self.data = data
        self.options = options
        self.database = database
        self.env = env or clean_env()
        data.mkdir(parents=True, exist_ok=True)
        self.log_path = Path(tempfile.mkstemp(prefix="kestrivan-service-", suffix=".log")[1])
        self.process: Optional[subprocess.Popen] = None
        self.url = ""
        self.start()

    def start(self, port: int = 0) -> None:
        earlier = len(self.log())
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "kestrivan", "server", "start", *storage_args(self.data, self.database),
                 "--port", str(port), *self.options],
                stdout=log, stderr=log, env=self.env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            match = SERVING.findall(self.log()[earlier:])
            if match:
                self.url = match[-1]
                return
            if self.process.poll() is not None:
                raise RuntimeError(f"the service exited with {self.process.returncode}:\n{self.log()}")
            time.sleep(0.05)
        self.process.kill()
        raise RuntimeError(f"the service did not start:\n{self.log()}")

    @property
    def port(self) -> int:
        return urllib.parse.urlsplit(self.url).port

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout: float = 60) -> int:
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise

    def restart(self) -> None:
        port = self.port
        self.stop()
        self.start(port)

    def peak_memory_kib(self) -> int:
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status)[1])


@contextlib.contextmanager
def running_service(data: Path, *options: str, **kwargs):
    """A service for the body of a `with`, stopped after it whatever happened."""
    service = Service(data, *options, **kwargs)
    try:
        yield service
    finally:
        service.stop()


@contextlib.contextmanager
def services_started_together(count: int, data: Path, **kwargs):
    """`count` instances sharing one index and archive directory, started at the same moment (each
    migrates the schema if it finds it missing)."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(count) as pool:
        futures = [pool.submit(Service, data, **kwargs) for _ in range(count)]
    started = [f.result() for f in futures if f.exception() is None]
    try:
        for future in futures:
            future.result()  # the first failure, if any
        yield started
    finally:
        for service in started:
            service.stop()


def basic(key: str, secret: str) -> str:
    return "Basic " + base64.b64encode(f"{key}:{secret}".encode()).decode()


class Client:
    """Plain HTTP against a service, with one kept-alive connection."""

    def __init__(self, url: str, key: str, secret: str):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.auth = basic(key, secret)
        self.connection = http.client.HTTPConnection(self.host, self.port, timeout=120)

    def call(self, method: str, path: str, body=None, headers=None, auth: Optional[str] = None):
        """(status, decoded JSON or the raw bytes)."""
        sent = {"Authorization": auth or self.auth, **(headers or {})}
        for attempt in range(2):
            try:
                self.connection.request(method, path, body=body, headers=sent)
                answer = self.connection.getresponse()
                data = answer.read()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # The service closed a kept-alive connection after an error answer: a fresh one.
                self.connection.close()
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=120)
                if attempt or not isinstance(body, (bytes, type(None))):  # a stream cannot be sent again
                    raise
        if answer.getheader("content-type", "").startswith("application/json"):
            return answer.status, json.loads(data)
        return answer.status, data

    def register(self) -> dict:
        status, job = self.call("POST", "/v1/jobs/create", body=b"")
        assert status == 200, job
        return job

    def upload(self, job_id: str, body: bytes):
        return self.call("POST", f"/v1/jobs/{job_id}/report", body=body,
                         headers={"Content-Type": "application/octet-stream"})

    def all_jobs(self, limit: int = 1000) -> list[dict]:
        jobs, after = [], None
        while True:
            status, page = self.call("GET", f"/v1/jobs?limit={limit}" + (f"&after={after}" if after else ""))
            assert status == 200, page
            jobs += page["jobs"]
            after = page["next"]
            if after is None:
                return jobs

    def close(self) -> None:
        self.connection.close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A PostgreSQL server from Debian's package, in a temporary directory, on a loopback port of its
    own, with password authentication. As root it runs as the postgres user."""

    def __init__(self):
        binaries = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
        if not binaries:
            raise FileNotFoundError("PostgreSQL is not installed (Debian package postgresql)")
        self.bin = Path(binaries[-1]).parent
        self.root = Path(tempfile.mkdtemp(prefix="kestrivan-pg-"))
        self.password = base64.b32encode(os.urandom(15)).decode()
        self.user = "kestrivan"
        self.port = free_port()
        as_root = os.geteuid() == 0
        self.prefix = ["runuser", "-u", "postgres", "--"] if as_root else []
        password_file = self.root / "password"
        password_file.write_text(self.password + "\n")
        if as_root:
            shutil.chown(self.root, "postgres")
            shutil.chown(password_file, "postgres")
        self._run("initdb", "-D", str(self.root / "data"), "-U", self.user, f"--pwfile={password_file}",
                  "--auth=scram-sha-256", "-E", "UTF8", "--no-sync")
        self._run("pg_ctl", "-D", str(self.root / "data"), "-l", str(self.root / "log"), "-w", "-t", "60", "start",
                  "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.root} -c fsync=off")

    def _run(self, tool: str, *args: str) -> None:
        done = subprocess.run([*self.prefix, str(self.bin / tool), *args], capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            log = self.root / "log"
            raise RuntimeError(f"{tool} failed: {done.stdout}{done.stderr}"
                               + (log.read_text() if log.exists() else ""))

    def url(self) -> str:
        """Without the password: the service gets it from PGPASSWORD."""
        return f"postgresql://{self.user}@127.0.0.1:{self.port}/postgres"

    def env(self, **extra) -> dict:
        return clean_env(PGPASSWORD=self.password, **extra)

    def stop(self) -> None:
        try:
            self._run("pg_ctl", "-D", str(self.root / "data"), "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
