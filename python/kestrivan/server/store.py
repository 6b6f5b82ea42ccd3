"""Jobs and their archives. The index says which archive belongs to which job; an archive file only
counts once the index names it, so a file that is still being written, or was left by a crash, is
never served.

Archive directory layout (shared by every instance of the service):
    tmp/<random>.part                 uploads being written
    <2 hex digits>/<job hex>.<random> complete archives, named by the server, never by a request
"""

from __future__ import annotations

import datetime as dt
import os
import re
import secrets
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import sqlalchemy as sa
from sqlalchemy.engine import Engine

from kestrivan.server import db

DOWNLOAD_KEY = re.compile(r"[0-9a-f]{32}")
ARCHIVE_NAME = re.compile(r"[0-9a-f]{32}\.[0-9a-f]{16}")
# An upload that has not written for this long belongs to no live request.
STALE_PART_SECONDS = 24 * 3600


@dataclass(frozen=True)
class Job:
    id: uuid.UUID
    download_key: str
    created_at: dt.datetime
    state: str
    size: Optional[int]
    uploaded_at: Optional[dt.datetime]
    archive: Optional[str]
    seq: int

    def as_json(self) -> dict:
        return {
            "id": str(self.id),
            "download_key": self.download_key,
            "created": self.created_at.isoformat(),
            "state": self.state,
            "size": self.size,
            "uploaded": self.uploaded_at.isoformat() if self.uploaded_at else None,
        }


def _job(row) -> Job:
    return Job(row.id, row.download_key, db.as_utc(row.created_at), row.state, row.size,
               db.as_utc(row.uploaded_at), row.archive, row.seq)


_JOB_COLUMNS = (db.jobs.c.seq, db.jobs.c.id, db.jobs.c.download_key, db.jobs.c.created_at, db.jobs.c.state,
                db.jobs.c.size, db.jobs.c.uploaded_at, db.jobs.c.archive)


def parse_job_id(text: str) -> Optional[uuid.UUID]:
    try:
        return uuid.UUID(text)
    except ValueError:
        return None


class Store:
    def __init__(self, engine: Engine, archive_dir: Path):
        self.engine = engine
        self.archive_dir = archive_dir
        self.tmp_dir = archive_dir / "tmp"
        self.tmp_dir.mkdir(parents=True, exist_ok=True)

    # Jobs of one key ------------------------------------------------------------------------

    def register(self, key_id: int) -> Job:
        # 128 random bits each: neither can be guessed from another job's.
        job_id = uuid.UUID(bytes=secrets.token_bytes(16))
        download_key = secrets.token_hex(16)
        created = db.now()
        with self.engine.begin() as connection:
            seq = connection.execute(db.jobs.insert().values(
                id=job_id, key_id=key_id, download_key=download_key, created_at=created,
                state=db.REGISTERED)).inserted_primary_key[0]
        return Job(job_id, download_key, created, db.REGISTERED, None, None, None, seq)

    def job(self, key_id: int, job_id: uuid.UUID) -> Optional[Job]:
        return self._one(db.jobs.c.id == job_id, key_id)

    def job_by_download_key(self, key_id: int, download_key: str) -> Optional[Job]:
        if not DOWNLOAD_KEY.fullmatch(download_key):
            return None
        return self._one(db.jobs.c.download_key == download_key, key_id)

    def _one(self, condition, key_id: int) -> Optional[Job]:
        with self.engine.connect() as connection:
            row = connection.execute(sa.select(*_JOB_COLUMNS).where(condition, db.jobs.c.key_id == key_id)).first()
        return None if row is None else _job(row)

    def page(self, key_id: int, limit: int, before: Optional[int]) -> list[Job]:
        """Newest first; `before` is the `seq` of the last job of the previous page."""
        query = sa.select(*_JOB_COLUMNS).where(db.jobs.c.key_id == key_id)
        if before is not None:
            query = query.where(db.jobs.c.seq < before)
        query = query.order_by(db.jobs.c.seq.desc()).limit(limit)
        with self.engine.connect() as connection:
            return [_job(row) for row in connection.execute(query)]

    def delete(self, key_id: int, job_id: uuid.UUID) -> bool:
        with self.engine.begin() as connection:
            row = connection.execute(sa.select(db.jobs.c.archive).where(
                db.jobs.c.id == job_id, db.jobs.c.key_id == key_id)).first()
            if row is None:
                return False
            connection.execute(db.jobs.delete().where(db.jobs.c.id == job_id))
        if row.archive:
            self.archive_path(row.archive).unlink(missing_ok=True)
        return True

    # Archives -------------------------------------------------------------------------------

    def archive_path(self, name: str) -> Path:
        if not ARCHIVE_NAME.fullmatch(name):  # only names this class made
            raise ValueError(f"not an archive name: {name!r}")
        return self.archive_dir / name[:2] / name

    def new_part(self) -> Path:
        return self.tmp_dir / f"{secrets.token_hex(16)}.part"

    def put_archive(self, key_id: int, job_id: uuid.UUID, part: Path, size: int) -> Optional[str]:
        """Moves a complete upload into place and hands it to the job. Of two uploads racing for
        one job, exactly one wins; the other's file is removed. Returns None on success, otherwise
        why not ("missing": no such job of this key, "taken": it already has its report)."""
        name = f"{job_id.hex}.{secrets.token_hex(8)}"
        final = self.archive_path(name)
        final.parent.mkdir(exist_ok=True)
        os.rename(part, final)
        _sync_directory(final.parent)
        try:
            with self.engine.begin() as connection:
                done = connection.execute(
                    db.jobs.update()
                    .where(db.jobs.c.id == job_id, db.jobs.c.key_id == key_id, db.jobs.c.state == db.REGISTERED)
                    .values(state=db.STORED, size=size, archive=name, uploaded_at=db.now()))
                if done.rowcount == 1:
                    return None
                exists = connection.execute(sa.select(db.jobs.c.seq).where(
                    db.jobs.c.id == job_id, db.jobs.c.key_id == key_id)).first()
        except BaseException:
            final.unlink(missing_ok=True)
            raise
        final.unlink(missing_ok=True)
        return "taken" if exists else "missing"

    # Housekeeping ---------------------------------------------------------------------------

    def expire(self, days: float) -> int:
        """Removes archives uploaded more than `days` ago; their jobs stay listed as expired."""
        cutoff = db.now() - dt.timedelta(days=days)
        removed = 0
        while True:
            with self.engine.begin() as connection:
                rows = connection.execute(
                    sa.select(db.jobs.c.seq, db.jobs.c.archive)
                    .where(db.jobs.c.state == db.STORED, db.jobs.c.uploaded_at < cutoff)
                    .limit(500)).all()
                if not rows:
                    return removed
                connection.execute(
                    db.jobs.update().where(db.jobs.c.seq.in_([r.seq for r in rows]), db.jobs.c.state == db.STORED)
                    .values(state=db.EXPIRED, archive=None))
            for row in rows:
                self.archive_path(row.archive).unlink(missing_ok=True)
            removed += len(rows)

    def remove_stale_parts(self) -> int:
        """Uploads cut off by a crash leave their .part file behind."""
        removed = 0
        limit = dt.datetime.now().timestamp() - STALE_PART_SECONDS
        for entry in os.scandir(self.tmp_dir):
            try:
                if entry.name.endswith(".part") and entry.stat().st_mtime < limit:
                    os.unlink(entry.path)
                    removed += 1
            except FileNotFoundError:  # another instance was quicker
                pass
        return removed


def _sync_directory(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
