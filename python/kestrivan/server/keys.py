"""Access keys: an access key names the key, its secret proves it. Secrets are shown once, when
the key is created, and stored only as salted scrypt hashes."""

from __future__ import annotations

import base64
import hashlib
import hmac
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Optional

import sqlalchemy as sa
from sqlalchemy.engine import Engine

from kestrivan.server import db

# scrypt at 16 MiB and about 50 ms per check: slow for a guesser, affordable per key.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1


def hash_secret(secret: str) -> str:
    salt = secrets.token_bytes(16)
    digest = hashlib.scrypt(secret.encode(), salt=salt, n=SCRYPT_N, r=SCRYPT_R, p=SCRYPT_P, dklen=32)
    encode = lambda b: base64.b64encode(b).decode()
    return f"scrypt${SCRYPT_N}${SCRYPT_R}${SCRYPT_P}${encode(salt)}${encode(digest)}"


def check_secret(secret: str, stored: str) -> bool:
    try:
        scheme, n, r, p, salt, digest = stored.split("$")
        if scheme != "scrypt":
            return False
        expected = base64.b64decode(digest)
        actual = hashlib.scrypt(secret.encode(), salt=base64.b64decode(salt), n=int(n), r=int(r), p=int(p),
                                maxmem=256 << 20, dklen=len(expected))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(actual, expected)


@dataclass(frozen=True)
class Key:
    id: int
    access_key: str
    name: str


@dataclass(frozen=True)
class KeyInfo:
    access_key: str
    name: str
    created_at: object
    revoked_at: object
    jobs: int


def create_key(engine: Engine, name: str) -> tuple[str, str]:
    """Returns the new access key and its secret."""
    if not name.strip():
        raise ValueError("the key needs a name (who or what uses it)")
    access_key = "KV" + secrets.token_hex(10).upper()
    secret = secrets.token_urlsafe(32)
    with engine.begin() as connection:
        connection.execute(db.access_keys.insert().values(
            access_key=access_key, name=name.strip(), secret_hash=hash_secret(secret), created_at=db.now()))
    return access_key, secret


def revoke_key(engine: Engine, access_key: str) -> bool:
    """False when no such key is active."""
    with engine.begin() as connection:
        done = connection.execute(
            db.access_keys.update()
            .where(db.access_keys.c.access_key == access_key, db.access_keys.c.revoked_at.is_(None))
            .values(revoked_at=db.now()))
    return done.rowcount == 1


def list_keys(engine: Engine) -> list[KeyInfo]:
    counts = (sa.select(db.jobs.c.key_id, sa.func.count().label("jobs")).group_by(db.jobs.c.key_id).subquery())
    query = (
        sa.select(db.access_keys.c.access_key, db.access_keys.c.name, db.access_keys.c.created_at,
                  db.access_keys.c.revoked_at, sa.func.coalesce(counts.c.jobs, 0))
        .select_from(db.access_keys.outerjoin(counts, counts.c.key_id == db.access_keys.c.id))
        .order_by(db.access_keys.c.id))
    with engine.connect() as connection:
        return [KeyInfo(row[0], row[1], db.as_utc(row[2]), db.as_utc(row[3]), row[4])
                for row in connection.execute(query)]


class Authenticator:
    """Checks a key and secret against the index. A secret that passed scrypt is remembered for a
    few minutes as a keyed digest, so a busy client does not pay 50 ms per request; the key's row is
    still read every time, so a revoked key stops at once."""

    REMEMBER_SECONDS = 300

    def __init__(self, engine: Engine):
        self._engine = engine
        self._digest_key = secrets.token_bytes(32)
        self._lock = threading.Lock()
        self._verified: dict[int, tuple[bytes, str, float]] = {}  # key id -> (digest, hash, until)

    def _digest(self, secret: str) -> bytes:
        return hmac.new(self._digest_key, secret.encode(), hashlib.sha256).digest()

    def lookup(self, access_key: str) -> Optional[tuple[Key, str]]:
        query = sa.select(db.access_keys.c.id, db.access_keys.c.name, db.access_keys.c.secret_hash).where(
            db.access_keys.c.access_key == access_key, db.access_keys.c.revoked_at.is_(None))
        with self._engine.connect() as connection:
            row = connection.execute(query).first()
        return None if row is None else (Key(row.id, access_key, row.name), row.secret_hash)

    def remembered(self, key: Key, stored_hash: str, secret: str) -> bool:
        with self._lock:
            entry = self._verified.get(key.id)
        return (entry is not None and entry[1] == stored_hash and entry[2] > time.monotonic()
                and hmac.compare_digest(entry[0], self._digest(secret)))

    def verify(self, key: Key, stored_hash: str, secret: str) -> bool:
        """The slow check; remembers a success."""
        if not check_secret(secret, stored_hash):
            return False
        with self._lock:
            self._verified[key.id] = (self._digest(secret), stored_hash, time.monotonic() + self.REMEMBER_SECONDS)
        return True
