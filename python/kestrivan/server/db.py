"""The service's index: which keys exist and which jobs each key registered.

The schema is created and changed only by the Alembic migrations beside this file; the table
objects here mirror the latest migration for the queries.
"""

from __future__ import annotations

import datetime as dt
import fcntl
import os
from pathlib import Path
from typing import Optional

import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy.engine import URL, Connection, Engine, make_url

MIGRATIONS = Path(__file__).with_name("migrations")

metadata = sa.MetaData()

access_keys = sa.Table(
    "access_keys",
    metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("access_key", sa.String(64), nullable=False, unique=True),
    sa.Column("name", sa.String(200), nullable=False),
    sa.Column("secret_hash", sa.String(200), nullable=False),
    sa.Column("created_at", sa.DateTime(timezone=True), nullable=False),
    sa.Column("revoked_at", sa.DateTime(timezone=True), nullable=True),
)

# `seq` orders a key's jobs newest first and is the listing's page cursor; `id` is what clients see.
jobs = sa.Table(
    "jobs",
    metadata,
    sa.Column("seq", sa.BigInteger().with_variant(sa.Integer, "sqlite"), primary_key=True, autoincrement=True),
    sa.Column("id", sa.Uuid, nullable=False, unique=True),
    sa.Column("key_id", sa.Integer, sa.ForeignKey("access_keys.id"), nullable=False),
    sa.Column("download_key", sa.String(64), nullable=False, unique=True),
    sa.Column("created_at", sa.DateTime(timezone=True), nullable=False),
    sa.Column("state", sa.String(16), nullable=False),
    sa.Column("size", sa.BigInteger, nullable=True),
    sa.Column("archive", sa.String(100), nullable=True),
    sa.Column("uploaded_at", sa.DateTime(timezone=True), nullable=True),
    sa.Index("ix_jobs_key_seq", "key_id", "seq"),
    sa.Index("ix_jobs_state_uploaded", "state", "uploaded_at"),
)

# Job states.
REGISTERED = "registered"  # waiting for its report
STORED = "stored"  # the archive is in the archive directory
EXPIRED = "expired"  # the archive was removed by the retention setting


def now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def as_utc(value: Optional[dt.datetime]) -> Optional[dt.datetime]:
    """SQLite hands back naive datetimes; everything stored is UTC."""
    if value is None or value.tzinfo is not None:
        return value
    return value.replace(tzinfo=dt.timezone.utc)


def default_database_url(data_dir: Path) -> URL:
    return URL.create("sqlite+pysqlite", database=str(data_dir / "index.sqlite3"))


def database_url(text: str) -> URL:
    """A URL as users write it (postgresql://..., sqlite:///...), with the driver this package uses."""
    url = make_url(text)
    if url.drivername in ("postgresql", "postgres"):
        url = url.set(drivername="postgresql+psycopg")
    elif url.drivername == "sqlite":
        url = url.set(drivername="sqlite+pysqlite")
    return url


def shown(url: URL) -> str:
    return url.render_as_string(hide_password=True)


def create_engine(url: URL) -> Engine:
    if url.get_backend_name() == "sqlite":
        if url.database in (None, "", ":memory:"):
            raise ValueError("the SQLite index needs a file (sqlite:///path/to/index.sqlite3)")
        Path(url.database).parent.mkdir(parents=True, exist_ok=True)
        engine = sa.create_engine(url, pool_size=8, max_overflow=8, pool_timeout=120)
        _serialise_sqlite_writers(engine)
        return engine
    return sa.create_engine(url, pool_size=10, max_overflow=10, pool_timeout=120, pool_pre_ping=True)


def _serialise_sqlite_writers(engine: Engine) -> None:
    # A deferred transaction that later writes fails at once with "database is locked" when another
    # connection wrote meanwhile; one that takes the write lock up front waits for it instead.
    @event.listens_for(engine, "connect")
    def connect(dbapi_connection, _record):
        dbapi_connection.isolation_level = None  # transactions are begun below, not by the driver
        cursor = dbapi_connection.cursor()
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA busy_timeout=60000")
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()

    @event.listens_for(engine, "begin")
    def begin(connection: Connection):
        connection.exec_driver_sql("BEGIN IMMEDIATE")


def upgrade(engine: Engine) -> None:
    """Brings the schema to the latest migration. Several instances may start at once against one
    database: each waits for the one that migrates."""
    from alembic import command
    from alembic.config import Config

    config = Config()
    config.set_main_option("script_location", str(MIGRATIONS))
    lock_file = None
    if engine.url.get_backend_name() == "sqlite":
        # Creating the file and the WAL journal happens before any transaction can be begun.
        lock_file = open(f"{engine.url.database}.migrate-lock", "a")
        fcntl.flock(lock_file, fcntl.LOCK_EX)
    try:
        with engine.begin() as connection:
            if engine.url.get_backend_name() == "postgresql":
                connection.exec_driver_sql("SELECT pg_advisory_xact_lock(8465001)")
            config.attributes["connection"] = connection
            command.upgrade(config, "head")
    finally:
        if lock_file is not None:
            lock_file.close()


def open_database(url: URL) -> Engine:
    engine = create_engine(url)
    upgrade(engine)
    return engine


def data_home() -> Path:
    base = os.environ.get("XDG_DATA_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "share"
    return root / "kestrivan" / "server"
