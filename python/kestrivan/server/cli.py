"""``kestrivan server``: run the report storage service and manage its access keys."""

from __future__ import annotations

import argparse
import logging
import os
import signal
import socket
import sys
from pathlib import Path
from typing import Optional

# The database URL may carry a password; on the command line every user of the machine sees it.
DATABASE_VARIABLE = "KESTRIVAN_SERVER_DATABASE"

DESCRIPTION = """\
The report storage service: profiled jobs register with it and upload their encrypted reports;
each access key lists, downloads and deletes its own jobs. The index of keys and jobs is a SQLite
file in the data directory, or a PostgreSQL database (--database, or KESTRIVAN_SERVER_DATABASE;
keep the password in ~/.pgpass or PGPASSWORD rather than in the URL). Archives always live in the
data directory; instances that share one database must share it too (a shared filesystem).
"""


def _size(text: str) -> int:
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    value = text.strip().upper().removesuffix("IB").removesuffix("B")
    suffix = value[-1:] if value[-1:] in units and value[-1:] else ""
    try:
        size = int(float(value[: len(value) - len(suffix)]) * units[suffix])
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a size (for example 500M or 2G)") from None
    if size <= 0:
        raise argparse.ArgumentTypeError("the size must be positive")
    return size


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def _add_storage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", metavar="DIR", type=Path,
                        help="the service's directory: archives, and the SQLite index unless --database "
                             "(default: $XDG_DATA_HOME/kestrivan/server, or ~/.local/share/kestrivan/server)")
    parser.add_argument("--database", metavar="URL",
                        help=f"keep the index in this database, e.g. postgresql://user@host/db "
                             f"(default: ${DATABASE_VARIABLE}, else SQLite in the data directory)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrivan server", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    start = commands.add_parser("start", help="run the service until SIGTERM or Ctrl-C")
    _add_storage_options(start)
    start.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1; "
                       "0.0.0.0 for every interface)")
    start.add_argument("--port", type=int, default=8465, help="port (default 8465; 0 picks a free one)")
    start.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    start.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM)")
    start.add_argument("--max-upload-size", metavar="SIZE", type=_size, default="1G",
                       help="largest report accepted (suffixes K, M, G; default 1G)")
    start.add_argument("--retention-days", metavar="N", type=_positive,
                       help="remove archives uploaded more than N days ago (default: keep them)")

    create = commands.add_parser("create-key", help="create an access key; prints its secret once")
    _add_storage_options(create)
    create.add_argument("name", help="who or what uses the key")

    revoke = commands.add_parser("revoke-key", help="revoke an access key; its jobs stay stored")
    _add_storage_options(revoke)
    revoke.add_argument("access_key")

    listing = commands.add_parser("list-keys", help="list the access keys")
    _add_storage_options(listing)
    return parser


def _open(args) -> tuple["object", Path]:
    try:
        from kestrivan.server import db
    except ImportError as e:
        sys.stderr.write(f"kestrivan server: {e.name} is missing; install the service with "
                         "pip install 'kestrivan[server]'\n")
        raise SystemExit(1) from None
    data_dir = (args.data or db.data_home()).expanduser().resolve()
    text = args.database or os.environ.get(DATABASE_VARIABLE)
    try:
        url = db.database_url(text) if text else db.default_database_url(data_dir)
    except Exception as e:
        sys.stderr.write(f"kestrivan server: --database: {e}\n")
        raise SystemExit(2) from None
    try:
        engine = db.open_database(url)
    except Exception as e:  # any driver's or migration's failure: say where, not a traceback
        sys.stderr.write(f"kestrivan server: cannot open the index at {db.shown(url)}: {e}\n")
        raise SystemExit(1) from None
    return engine, data_dir


def main(argv: list[str]) -> None:
    args = _parser().parse_args(argv)
    engine, data_dir = _open(args)
    from kestrivan.server import keys

    if args.command == "create-key":
        try:
            access_key, secret = keys.create_key(engine, args.name)
        except ValueError as e:
            sys.stderr.write(f"kestrivan server: {e}\n")
            raise SystemExit(2) from None
        print(f"Access key: {access_key}\nSecret:     {secret}")
        sys.stderr.write("The secret is shown only now; store it safely. Log in on a machine that runs jobs with\n"
                         f"  kestrivan login --server URL --access-key {access_key}\n")
    elif args.command == "revoke-key":
        if not keys.revoke_key(engine, args.access_key):
            sys.stderr.write(f"kestrivan server: no active access key {args.access_key}\n")
            raise SystemExit(1)
        print(f"Revoked {args.access_key}")
    elif args.command == "list-keys":
        rows = keys.list_keys(engine)
        if not rows:
            print("No access keys yet: kestrivan server create-key NAME")
        for row in rows:
            state = f"revoked {row.revoked_at:%Y-%m-%d %H:%M}" if row.revoked_at else "active"
            print(f"{row.access_key}  {row.created_at:%Y-%m-%d %H:%M}  {row.jobs:>7} jobs  {state:<24}  {row.name}")
    else:
        _start(args, engine, data_dir)


def _start(args, engine, data_dir: Path) -> None:
    import uvicorn

    from kestrivan.server.app import Settings, create_app
    from kestrivan.server.store import Store

    if bool(args.tls_cert) != bool(args.tls_key):
        sys.stderr.write("kestrivan server: --tls-cert and --tls-key go together\n")
        raise SystemExit(2)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s.%(msecs)03d %(levelname)-5s %(message)s", datefmt="%Y-%m-%dT%H:%M:%S")
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((args.host, args.port))
    except OSError as e:
        sys.stderr.write(f"kestrivan server: cannot listen on {args.host}:{args.port}: {e.strerror}\n")
        raise SystemExit(1) from None
    # Accepted connections inherit it: an answer's headers and body go out as separate writes, and
    # on a kept-alive connection the second would otherwise wait for the client's delayed ACK (~40 ms).
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.listen(2048)
    port = sock.getsockname()[1]
    store = Store(engine, data_dir / "archives")
    settings = Settings(max_upload=args.max_upload_size, retention_days=args.retention_days)
    scheme = "https" if args.tls_cert else "http"
    host = f"[{args.host}]" if family == socket.AF_INET6 else args.host
    logging.getLogger("kestrivan.server").info(
        "serving %s://%s:%d (index %s, archives in %s)", scheme, host, port, _shown_url(engine), store.archive_dir)
    config = uvicorn.Config(create_app(store, settings), access_log=False, log_config=None,
                            ssl_certfile=args.tls_cert, ssl_keyfile=args.tls_key,
                            # The default keeps the connection open only 5 s between requests.
                            timeout_keep_alive=30)
    # Without a limit, SIGTERM lets every upload in progress finish before the service exits.
    # uvicorn raises the signal again once it has stopped; this handler makes that a clean exit,
    # and stops the service just the same if the signal comes before uvicorn listens for it.
    for stop in (signal.SIGTERM, signal.SIGINT):
        signal.signal(stop, _exit_cleanly)
    uvicorn.Server(config).run(sockets=[sock])


def _exit_cleanly(_signal, _frame):
    raise SystemExit(0)


def _shown_url(engine) -> str:
    from kestrivan.server import db

    return db.shown(engine.url)


if __name__ == "__main__":
    main(sys.argv[1:])
