"""Client side of the report storage service for the command line: where the service is, the
user's credentials, and the commands that list and download jobs. Standard library only."""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from typing import NoReturn, Optional

SERVER_VARIABLE = "KESTRIVAN_SERVER"
# The table the service's URL is stored in, beside the credentials' `api_token` table.
SERVICE_TABLE = "service"
JOB_ID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")


class ServiceError(Exception):
    pass


def credentials_path() -> str:
    config = os.environ.get("XDG_CONFIG_HOME", "")
    base = config if os.path.isabs(config) else os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "kestrivan", "access_token.toml")


def _credentials_file() -> dict:
    import tomllib

    try:
        with open(credentials_path(), "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise ServiceError(f"cannot read {credentials_path()}: {e}") from None


def stored_server() -> Optional[str]:
    """The URL `kestrivan login --server` stored, if any; a broken file counts as none here (the
    profiler itself reports it when a job starts)."""
    try:
        url = _credentials_file().get(SERVICE_TABLE, {}).get("url")
    except ServiceError:
        return None
    return url if isinstance(url, str) and url else None


def normalized_url(text: str) -> str:
    url = text.strip().rstrip("/")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ServiceError(f"{text!r} is not a service URL (for example https://reports.example.com:8465)")
    if parts.username is not None or parts.password is not None:
        raise ServiceError("put the credentials in the access key and secret, not in the URL")
    return url


def remember_server(path: str, url: Optional[str]) -> None:
    """Writes the service's URL into the credentials file that was just stored at `path`."""
    if url is None:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(f"\n[{SERVICE_TABLE}]\nurl = {json.dumps(url)}\n")


def server_url(explicit: Optional[str]) -> str:
    url = explicit or os.environ.get(SERVER_VARIABLE) or stored_server()
    if not url:
        raise ServiceError("no service configured: log in with `kestrivan login --server URL`, "
                           f"or set {SERVER_VARIABLE}")
    return normalized_url(url)


def credentials() -> tuple[str, str]:
    key, secret = os.environ.get("KESTRIVAN_ACCESS_KEY"), os.environ.get("KESTRIVAN_ACCESS_SECRET")
    if key and secret:
        return key, secret
    token = _credentials_file().get("api_token")
    if not isinstance(token, dict) or not token.get("access_key") or not token.get("access_secret"):
        raise ServiceError("no credentials: run `kestrivan login --server URL`, or set KESTRIVAN_ACCESS_KEY "
                           "and KESTRIVAN_ACCESS_SECRET")
    return str(token["access_key"]), str(token["access_secret"])


def request(base: str, path: str, key: str, secret: str, method: str = "GET", timeout: float = 60):
    """An open answer (a 2xx); anything else is a ServiceError that says what to do."""
    auth = base64.b64encode(f"{key}:{secret}".encode()).decode()
    req = urllib.request.Request(base + path, method=method, headers={"Authorization": f"Basic {auth}"})
    try:
        return urllib.request.urlopen(req, timeout=timeout)
    except urllib.error.HTTPError as e:
        with e:
            try:
                reason = json.loads(e.read(4096)).get("error")
            except (ValueError, AttributeError):
                reason = None
        if e.code == 401:
            raise ServiceError(f"the service at {base} refused access key {key} (HTTP 401): check the key and "
                               "secret, or log in again with `kestrivan login`") from None
        raise ServiceError(f"{base}{path}: HTTP {e.code}" + (f": {reason}" if reason else "")) from None
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise ServiceError(f"cannot reach the service at {base}: {reason}") from None


def download_command(download_key: str) -> str:
    """The command that fetches and unpacks a just uploaded report, for the job's summary. The
    service is named only when the program's environment chose it (the launcher's own setting from
    the credentials file is gone by then, and `download` finds that file itself)."""
    import shlex

    words = ["kestrivan", "download"]
    if os.environ.get(SERVER_VARIABLE):
        words += ["--server", os.environ[SERVER_VARIABLE]]
    # The key comes from the service: only its plain characters go into a directory name.
    words += [download_key, "kestrivan-report-" + re.sub(r"[^0-9A-Za-z]", "", download_key)[:8]]
    return " ".join(shlex.quote(word) for word in words) + "  (it asks for the decryption key)"


def fail(message: str) -> NoReturn:
    sys.stderr.write(f"kestrivan: {message}\n")
    raise SystemExit(1)


def check_login(url: str, key: str, secret: str) -> Optional[str]:
    """None when the service accepts the credentials; a warning when it cannot be asked. A refusal
    is a ServiceError."""
    try:
        request(url, "/v1/jobs?limit=1", key, secret, timeout=30).close()
    except ServiceError as e:
        if "HTTP 401" in str(e):
            raise
        return str(e)
    return None


def _human_size(size: Optional[int]) -> str:
    if size is None:
        return "-"
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return str(size)


def split_options(args: list[str], valued: set[str], flags: set[str], usage) -> tuple[dict, list[str]]:
    options: dict = {}
    positional: list[str] = []
    i = 0
    while i < len(args):
        name, eq, value = args[i].partition("=")
        if name in valued:
            if not eq:
                if i + 1 >= len(args):
                    usage(f"{name} needs a value")
                i += 1
                value = args[i]
            options[name] = value
        elif args[i] in flags:
            options[args[i]] = True
        elif args[i].startswith("-") and args[i] != "-":
            usage(f"unknown option {args[i]}")
        else:
            positional.append(args[i])
        i += 1
    return options, positional


def jobs(args: list[str], usage) -> None:
    options, positional = split_options(args, {"--server", "--limit"}, {"--all"}, usage)
    if positional:
        usage("jobs takes no arguments")
    try:
        limit = int(options.get("--limit", 20))
    except ValueError:
        usage("--limit needs a whole number")
    if not 1 <= limit <= 1000:
        usage("--limit is between 1 and 1000")
    try:
        url = server_url(options.get("--server"))
        key, secret = credentials()
        shown = 0
        after = None
        while True:
            path = f"/v1/jobs?limit={limit}" + (f"&after={urllib.parse.quote(after)}" if after else "")
            with request(url, path, key, secret) as answer:
                page = json.load(answer)
            for job in page["jobs"]:
                if shown == 0:
                    print(f"{'JOB ID':36}  {'REGISTERED (UTC)':19}  {'SIZE':>9}  {'STATE':10}  DOWNLOAD KEY")
                created = job["created"][:19].replace("T", " ")
                print(f"{job['id']:36}  {created:19}  {_human_size(job['size']):>9}  {job['state']:10}  "
                      f"{job['download_key']}")
                shown += 1
            after = page.get("next")
            if not after or not options.get("--all"):
                break
    except ServiceError as e:
        fail(str(e))
    if shown == 0:
        print("No jobs yet: profile one with `kestrivan run script.py`.")
    elif after:
        print(f"(newest {shown} shown; all of them: kestrivan jobs --all)")


def download(args: list[str], usage, unpack) -> None:
    options, positional = split_options(args, {"--server", "--max-size"}, set(), usage)
    if len(positional) != 2:
        usage("download needs a job id or download key, and a directory")
    wanted, directory = positional
    try:
        url = server_url(options.get("--server"))
        key, secret = credentials()
        download_key = wanted
        if JOB_ID.fullmatch(wanted):
            with request(url, f"/v1/jobs/{wanted.lower()}", key, secret) as answer:
                job = json.load(answer)
            if job["state"] != "stored":
                fail(f"job {wanted} has no report to download (state: {job['state']})")
            download_key = job["download_key"]
        with tempfile.TemporaryDirectory(prefix="kestrivan-download-") as scratch:
            archive = os.path.join(scratch, "report.kestrivan")
            with request(url, f"/v1/reports/{urllib.parse.quote(download_key, safe='')}", key, secret,
                         timeout=600) as answer, open(archive, "wb") as f:
                shutil.copyfileobj(answer, f, 1 << 20)
            extra = ["--max-size", options["--max-size"]] if "--max-size" in options else []
            unpack([*extra, archive, directory])
    except ServiceError as e:
        fail(str(e))
