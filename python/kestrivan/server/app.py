"""The web application: the profiler's two requests, what users need around them, and the page."""

from __future__ import annotations

import base64
import binascii
import contextlib
import logging
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import anyio
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Route

from kestrivan.server import db
from kestrivan.server.keys import Authenticator, Key
from kestrivan.server.store import Store, parse_job_id

LOG = logging.getLogger("kestrivan.server")
PAGE = Path(__file__).with_name("page")

DEFAULT_MAX_UPLOAD = 1 << 30
DEFAULT_PAGE_SIZE = 50
MAX_PAGE_SIZE = 1000
# Uploads reach the disk in writes of about this size; it bounds what one upload holds in memory.
WRITE_SIZE = 256 * 1024
RETENTION_INTERVAL_SECONDS = 3600.0


@dataclass
class Settings:
    max_upload: int = DEFAULT_MAX_UPLOAD
    retention_days: Optional[float] = None
    retention_interval: float = RETENTION_INTERVAL_SECONDS


class Service:
    def __init__(self, store: Store, settings: Settings):
        self.store = store
        self.settings = settings
        self.authenticator = Authenticator(store.engine)
        # Each scrypt check takes 16 MiB: a burst of new connections must not take them all at once.
        self.scrypt_limiter = anyio.CapacityLimiter(2)

    async def authenticate(self, request: Request) -> Key:
        header = request.headers.get("authorization", "")
        scheme, _, encoded = header.partition(" ")
        if scheme.lower() != "basic" or not encoded:
            raise _unauthorized(request, "sign in with your access key and secret (HTTP Basic authentication)")
        try:
            access_key, colon, secret = base64.b64decode(encoded, validate=True).decode().partition(":")
        except (binascii.Error, UnicodeDecodeError):
            raise _unauthorized(request, "the Authorization header is not valid Basic authentication") from None
        found = await anyio.to_thread.run_sync(self.authenticator.lookup, access_key) if colon else None
        if found is not None:
            key, stored_hash = found
            if self.authenticator.remembered(key, stored_hash, secret) or await anyio.to_thread.run_sync(
                    self.authenticator.verify, key, stored_hash, secret, limiter=self.scrypt_limiter):
                request.scope.setdefault("state", {})["access_key"] = access_key
                return key
        raise _unauthorized(request, "unknown or revoked access key, or wrong secret")


def _unauthorized(request: Request, reason: str) -> HTTPException:
    # The page asks with fetch(); a challenge would make the browser pop up its own sign-in dialog.
    headers = None if request.headers.get("x-requested-with") else {"WWW-Authenticate": 'Basic realm="kestrivan"'}
    return HTTPException(401, reason, headers=headers)


def _db(function, *args):
    return anyio.to_thread.run_sync(function, *args)


async def create_job(request: Request) -> Response:
    service: Service = request.app.state.service
    key = await service.authenticate(request)
    job = await _db(service.store.register, key.id)
    return JSONResponse({"id": str(job.id), "download_key": job.download_key})


async def _owned_job(request: Request, key: Key):
    service: Service = request.app.state.service
    job_id = parse_job_id(request.path_params["job_id"])
    job = await _db(service.store.job, key.id, job_id) if job_id else None
    if job is None:
        raise HTTPException(404, "no such job for this access key")
    return job


async def upload_report(request: Request) -> Response:
    service: Service = request.app.state.service
    store = service.store
    cap = service.settings.max_upload
    key = await service.authenticate(request)
    declared = request.headers.get("content-length")
    if declared is not None:
        if not declared.isdigit():
            raise HTTPException(400, "invalid Content-Length")
        if int(declared) > cap:
            raise HTTPException(413, f"the report is larger than this service accepts ({cap} bytes)")
    job = await _owned_job(request, key)
    if job.state != db.REGISTERED:
        raise HTTPException(409, "this job already has its report")

    part = store.new_part()
    size = 0
    complete = False
    handle = await anyio.to_thread.run_sync(open, part, "xb")
    try:
        pending: list[bytes] = []
        pending_size = 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > cap:
                raise HTTPException(413, f"the report is larger than this service accepts ({cap} bytes)")
            pending.append(chunk)
            pending_size += len(chunk)
            if pending_size >= WRITE_SIZE:
                await anyio.to_thread.run_sync(handle.write, b"".join(pending))
                pending, pending_size = [], 0
        if pending:
            await anyio.to_thread.run_sync(handle.write, b"".join(pending))
        if size == 0:
            raise HTTPException(400, "the report is empty")
        await anyio.to_thread.run_sync(_flush_to_disk, handle)
        complete = True
    except ClientDisconnect:
        LOG.info("upload for job %s cut off after %d bytes; nothing stored", job.id, size)
        return Response(status_code=400)
    finally:
        handle.close()
        if not complete:
            part.unlink(missing_ok=True)
    try:
        refused = await _db(store.put_archive, key.id, job.id, part, size)
    finally:
        part.unlink(missing_ok=True)
    if refused == "taken":
        raise HTTPException(409, "this job already has its report")
    if refused == "missing":
        raise HTTPException(404, "no such job for this access key")
    return JSONResponse(None)


def _flush_to_disk(handle) -> None:
    handle.flush()
    os.fsync(handle.fileno())


async def list_jobs(request: Request) -> Response:
    service: Service = request.app.state.service
    key = await service.authenticate(request)
    try:
        limit = int(request.query_params.get("limit", DEFAULT_PAGE_SIZE))
        after = request.query_params.get("after")
        before = int(after) if after else None
    except ValueError:
        raise HTTPException(400, "limit and after are whole numbers") from None
    if not 1 <= limit <= MAX_PAGE_SIZE:
        raise HTTPException(400, f"limit is between 1 and {MAX_PAGE_SIZE}")
    jobs = await _db(service.store.page, key.id, limit, before)
    following = str(jobs[-1].seq) if len(jobs) == limit else None
    return JSONResponse({"jobs": [job.as_json() for job in jobs], "next": following})


async def get_job(request: Request) -> Response:
    key = await request.app.state.service.authenticate(request)
    return JSONResponse((await _owned_job(request, key)).as_json())


async def delete_job(request: Request) -> Response:
    service: Service = request.app.state.service
    key = await service.authenticate(request)
    job_id = parse_job_id(request.path_params["job_id"])
    if job_id is None or not await _db(service.store.delete, key.id, job_id):
        raise HTTPException(404, "no such job for this access key")
    return Response(status_code=204)


async def download_report(request: Request) -> Response:
    service: Service = request.app.state.service
    key = await service.authenticate(request)
    download_key = request.path_params["download_key"]
    job = await _db(service.store.job_by_download_key, key.id, download_key)
    if job is None:
        raise HTTPException(404, "no such report for this access key")
    if job.state == db.REGISTERED:
        raise HTTPException(404, "this job has no report yet")
    if job.state == db.EXPIRED:
        raise HTTPException(410, "this report was removed by the service's retention setting")
    path = service.store.archive_path(job.archive)
    if not path.exists():
        raise HTTPException(410, "this report was removed")
    return FileResponse(path, media_type="application/octet-stream", filename=f"{download_key}.kestrivan")


def _page_file(name: str, media_type: str):
    async def serve(_request: Request) -> Response:
        # The page's script talks to this origin only.
        return FileResponse(PAGE / name, media_type=media_type,
                            headers={"Content-Security-Policy": "default-src 'self'", "Cache-Control": "no-cache"})
    return serve


async def _error(request: Request, exc: HTTPException) -> Response:
    return JSONResponse({"error": exc.detail}, status_code=exc.status_code, headers=exc.headers)


class RequestLog:
    """One line per request: client, method, path, status, bytes sent, duration, access key."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        started = time.perf_counter()
        outcome = {"status": 500, "sent": 0}

        async def logged_send(message):
            if message["type"] == "http.response.start":
                outcome["status"] = message["status"]
            elif message["type"] == "http.response.body":
                outcome["sent"] += len(message.get("body", b""))
            await send(message)

        try:
            await self.app(scope, receive, logged_send)
        finally:
            client = scope.get("client")
            LOG.info('%s "%s %s" %d %dB %.1fms %s', client[0] if client else "-", scope["method"], scope["path"],
                     outcome["status"], outcome["sent"], (time.perf_counter() - started) * 1000,
                     scope.get("state", {}).get("access_key", "-"))


async def _housekeeping(service: Service) -> None:
    while True:
        try:
            if service.settings.retention_days is not None:
                removed = await anyio.to_thread.run_sync(service.store.expire, service.settings.retention_days)
                if removed:
                    LOG.info("retention: removed %d archives older than %g days", removed,
                             service.settings.retention_days)
            await anyio.to_thread.run_sync(service.store.remove_stale_parts)
        except Exception:
            LOG.exception("housekeeping failed; trying again later")
        await anyio.sleep(service.settings.retention_interval)


def create_app(store: Store, settings: Settings) -> Starlette:
    service = Service(store, settings)

    @contextlib.asynccontextmanager
    async def lifespan(_app):
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(_housekeeping, service)
            yield
            tasks.cancel_scope.cancel()

    routes = [
        Route("/", _page_file("index.html", "text/html; charset=utf-8")),
        Route("/app.js", _page_file("app.js", "text/javascript; charset=utf-8")),
        Route("/app.css", _page_file("app.css", "text/css; charset=utf-8")),
        Route("/v1/jobs/create", create_job, methods=["POST"]),
        Route("/v1/jobs", list_jobs, methods=["GET"]),
        Route("/v1/jobs/{job_id}", get_job, methods=["GET"]),
        Route("/v1/jobs/{job_id}", delete_job, methods=["DELETE"]),
        Route("/v1/jobs/{job_id}/report", upload_report, methods=["POST"]),
        Route("/v1/reports/{download_key}", download_report, methods=["GET"]),
    ]
    app = Starlette(routes=routes, exception_handlers={HTTPException: _error}, lifespan=lifespan)
    app.state.service = service
    return RequestLog(app)
