"""The ``kestrivan`` command line."""

from __future__ import annotations

import os
import sys
from typing import NoReturn, Optional

from kestrivan import __version__
from kestrivan._bootstrap import MULTIPLE_JOBS_VARIABLE, RUN_SCRIPT
from kestrivan._library import library_path

USAGE = """\
usage: kestrivan [--help] [--version] <command> ...

Profile a Python batch job: peak memory per call stack and where the time goes, per thread.

commands:
  run [options] script.py [args...]    profile a script
  run [options] -m module [args...]    profile a module, like python -m
  run [options] -c code [args...]      profile a program passed as a string, like python -c
  run [options] - [args...]            profile a program read from standard input, like python -
  login [--server URL] [--access-key KEY] [--secret-from-stdin]
                                       store the report storage credentials for this user, and
                                       the service's URL (the secret is read without echo, or from
                                       standard input)
  jobs [--limit N] [--all] [--server URL]
                                       list your jobs on the storage service, newest first
  download [--max-size SIZE] [--server URL] JOB_OR_DOWNLOAD_KEY DIRECTORY
                                       fetch a job's report from the service and unpack it into
                                       DIRECTORY (the decryption key as for unpack)
  server start|create-key|revoke-key|list-keys ...
                                       run a report storage service (kestrivan server --help)
  unpack [--max-size SIZE] ARCHIVE DIRECTORY
                                       decrypt a downloaded report archive into DIRECTORY
                                       (the decryption key is read without echo, or from
                                       KESTRIVAN_DECRYPTION_KEY); writes at most SIZE bytes
                                       (suffixes K, M, G; default 1G) and leaves nothing on failure

options of run:
  --job-id ID          the job's id (KESTRIVAN_JOB_ID)
  --output-path DIR    write the report into DIR (KESTRIVAN_OUTPUT_PATH)
  --open-browser       open the report in a web browser when the job ends (KESTRIVAN_OPEN_BROWSER=yes)
  --no-report          profile without writing a report (KESTRIVAN_NO_REPORT=1)
  --offline-report     make the local report viewable without network access
                       (KESTRIVAN_OFFLINE_REPORT=1)
  --multiple-jobs      the program starts and finishes jobs itself through kestrivan.api
                       (KESTRIVAN_MULTIPLE_JOBS=1)
  --trace              print every command the memory state thread receives (KESTRIVAN_TRACE=1)
"""

# option -> (environment variable, value or None when the option takes an argument)
_RUN_OPTIONS = {
    "--job-id": ("KESTRIVAN_JOB_ID", None),
    "--output-path": ("KESTRIVAN_OUTPUT_PATH", None),
    "--open-browser": ("KESTRIVAN_OPEN_BROWSER", "yes"),
    "--no-report": ("KESTRIVAN_NO_REPORT", "1"),
    "--offline-report": ("KESTRIVAN_OFFLINE_REPORT", "1"),
    "--multiple-jobs": (MULTIPLE_JOBS_VARIABLE, "1"),
    "--trace": ("KESTRIVAN_TRACE", "1"),
}


def _usage_error(message: str) -> NoReturn:
    sys.stderr.write(USAGE)
    sys.stderr.write(f"kestrivan: error: {message}\n")
    raise SystemExit(2)


def _parse_run(args: list[str]) -> tuple[dict[str, str], list[str]]:
    """Options up to the script or -m; everything after belongs to the program."""
    env: dict[str, str] = {}
    i = 0
    while i < len(args):
        arg = args[i]
        name, eq, inline_value = arg.partition("=")
        if name in _RUN_OPTIONS:
            variable, fixed = _RUN_OPTIONS[name]
            if fixed is not None:
                if eq:
                    _usage_error(f"{name} takes no value")
                env[variable] = fixed
            elif eq:
                env[variable] = inline_value
            else:
                if i + 1 >= len(args):
                    _usage_error(f"{name} needs a value")
                i += 1
                env[variable] = args[i]
            i += 1
            continue
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            raise SystemExit(0)
        if arg in ("-m", "-c"):
            if i + 1 >= len(args):
                _usage_error("-m needs a module name" if arg == "-m" else "-c needs the code to run")
            return env, args[i:]
        if arg.startswith(("-m", "-c")) and len(arg) > 2:
            return env, [arg[:2], arg[2:], *args[i + 1 :]]
        if arg == "-":
            return env, args[i:]
        if arg == "--":
            i += 1
            if i >= len(args):
                break
            return env, args[i:]
        if arg.startswith("-"):
            _usage_error(f"unknown option {arg}")
        return env, args[i:]
    _usage_error("run needs a script, -m module, -c code or -")


def _preload_value(existing: Optional[str]) -> str:
    library = library_path()
    return f"{library}:{existing}" if existing else library


# The variable through which the library learns what the launcher changed, so that the program
# gets back the environment it would have had under plain python (see the library's start-up).
LAUNCHER_VARIABLE = "__KESTRIVAN_LAUNCHER"

# Under the frame hook every Python call also takes C stack; with this much stack the main thread
# recurses as deep as plain python lets it, within any usual recursion limit.
MAIN_STACK_BYTES = 1 << 30

# The library's capture mode when KESTRIVAN_STACK_CAPTURE is unset or empty.
DEFAULT_STACK_CAPTURE = "frames"


def _hooks_frames(env: dict) -> bool:
    """Whether the library will install its frame-evaluation hook (only "hook" means it does, as
    the library reads it)."""
    return (env.get("KESTRIVAN_STACK_CAPTURE") or DEFAULT_STACK_CAPTURE) == "hook"


def _raise_stack_limit() -> Optional[int]:
    """Raises the soft stack limit (within the hard one) for the re-executed interpreter's main
    thread; returns the limit it replaced, or None when nothing changed."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if soft == resource.RLIM_INFINITY or soft >= MAIN_STACK_BYTES:
        return None
    target = MAIN_STACK_BYTES if hard == resource.RLIM_INFINITY else min(hard, MAIN_STACK_BYTES)
    if target <= soft:
        return None
    try:
        resource.setrlimit(resource.RLIMIT_STACK, (target, hard))
    except (ValueError, OSError):
        return None
    return soft


def _launcher_record(original: "os._Environ[str]", changed: list[str], stack: Optional[int]) -> str:
    fields = []
    for name in changed:
        value = original.get(name)
        if value is None:
            fields.append(f"set={name}")
        else:
            fields.append(f"was={name}:{os.fsencode(value).hex()}")
    if stack is not None:
        fields.append(f"stack={stack}")
    return ";".join(fields)


def run(args: list[str]) -> NoReturn:
    settings, program = _parse_run(args)
    library = library_path()
    if not os.path.exists(library):
        sys.stderr.write(f"kestrivan: the native library is missing ({library}); reinstall the package\n")
        raise SystemExit(1)
    env = dict(os.environ)
    env.update(settings)
    if (
        "KESTRIVAN_OUTPUT_PATH" not in env
        and env.get("KESTRIVAN_NO_REPORT") != "1"
        and env.get(MULTIPLE_JOBS_VARIABLE) != "1"
    ):
        # A report that would be neither uploaded nor kept locally is lost: keep a local copy.
        from kestrivan.api import _default_output_path

        default = _default_output_path()
        if default is not None:
            env["KESTRIVAN_OUTPUT_PATH"] = str(default)
    if "KESTRIVAN_SERVER" not in env:
        from kestrivan._service import stored_server

        server = stored_server()
        if server is not None:
            env["KESTRIVAN_SERVER"] = server
    env["LD_PRELOAD"] = _preload_value(env.get("LD_PRELOAD"))
    changed = [name for name in env if name != "LD_PRELOAD" and os.environ.get(name) != env[name]]
    # Reading frames takes no C stack per call: the program keeps the limit it was given.
    stack = _raise_stack_limit() if _hooks_frames(env) else None
    env[LAUNCHER_VARIABLE] = _launcher_record(os.environ, changed, stack)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable, RUN_SCRIPT, *program], env)


def login(args: list[str]) -> None:
    from kestrivan import _service

    options, positional = _service.split_options(args, {"--server", "--access-key"}, {"--secret-from-stdin"},
                                                 _usage_error)
    if positional:
        _usage_error(f"unknown option {positional[0]}")
    access_key: Optional[str] = options.get("--access-key")
    from_stdin = options.get("--secret-from-stdin", False)
    server: Optional[str] = None
    if "--server" in options:
        try:
            server = _service.normalized_url(options["--server"])
        except _service.ServiceError as e:
            _usage_error(f"--server: {e}")
    if access_key is None:
        access_key = input("Access key: ").strip()
    if from_stdin:
        secret = sys.stdin.readline().rstrip("\n")
    else:
        import getpass

        secret = getpass.getpass("Access secret: ")
    if not access_key or not secret:
        sys.stderr.write("kestrivan: the access key and the secret must not be empty\n")
        raise SystemExit(1)
    if server is None:
        server = _service.stored_server()  # logging in again keeps the service
    else:
        try:
            warning = _service.check_login(server, access_key, secret)
        except _service.ServiceError as e:
            sys.stderr.write(f"kestrivan: nothing stored: {e}\n")
            raise SystemExit(1) from None
        if warning is not None:
            sys.stderr.write(f"kestrivan: warning: could not check the credentials: {warning}\n")
    from kestrivan._library import load_module

    try:
        path = load_module("_kestrivan_setup").store_api_token(access_key, secret)
        _service.remember_server(path, server)
    except (RuntimeError, OSError) as e:
        sys.stderr.write(f"kestrivan: could not store the credentials: {e}\n")
        raise SystemExit(1) from None
    print(f"Credentials stored in {path} (readable by you only).")
    if server is not None:
        print(f"Jobs you run report to {server}.")


# A report is a few MiB; this leaves ample room while stopping an archive that would fill the disk.
DEFAULT_UNPACK_LIMIT = 1 << 30
_SIZE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _parse_size(text: str) -> int:
    value = text.strip().upper().removesuffix("IB").removesuffix("B")
    suffix = value[-1:] if value[-1:] in _SIZE_SUFFIXES else ""
    number = value[: len(value) - len(suffix)]
    try:
        size = int(float(number) * _SIZE_SUFFIXES[suffix])
    except ValueError:
        _usage_error(f"--max-size: {text!r} is not a size (for example 500M or 2G)")
    if size <= 0:
        _usage_error("--max-size must be positive")
    return size


def unpack(args: list[str]) -> None:
    limit = DEFAULT_UNPACK_LIMIT
    positional = []
    i = 0
    while i < len(args):
        name, eq, value = args[i].partition("=")
        if name == "--max-size":
            if not eq:
                if i + 1 >= len(args):
                    _usage_error("--max-size needs a value")
                i += 1
                value = args[i]
            limit = _parse_size(value)
        elif args[i].startswith("-") and args[i] != "-":
            _usage_error(f"unknown option {args[i]}")
        else:
            positional.append(args[i])
        i += 1
    if len(positional) != 2:
        _usage_error("unpack needs an archive and a directory")
    archive, directory = positional
    key = os.environ.get("KESTRIVAN_DECRYPTION_KEY")
    if not key:
        import getpass

        key = getpass.getpass("Decryption key: ").strip()
    from kestrivan._library import load_module

    try:
        load_module("_kestrivan_setup").unpack_report(archive, key, directory, limit)
    except (OSError, RuntimeError) as e:
        hint = " (a larger limit: --max-size)" if "larger than the limit" in str(e) else ""
        sys.stderr.write(f"kestrivan: could not unpack the report: {e}{hint}\n")
        raise SystemExit(1) from None
    index = os.path.join(directory, "index.html")
    if os.path.isfile(index):
        print(f"Report unpacked; open {index}")
    else:
        print(f"Archive unpacked into {directory}; it holds no report page (index.html)")


def main(argv: Optional[list[str]] = None) -> None:
    args = sys.argv[1:] if argv is None else argv
    if not args or args[0] in ("-h", "--help"):
        (sys.stdout if args else sys.stderr).write(USAGE)
        raise SystemExit(0 if args else 2)
    if args[0] == "--version":
        print(f"kestrivan {__version__}")
        return
    if args[0] == "run":
        run(args[1:])
    if args[0] == "login":
        login(args[1:])
        return
    if args[0] == "unpack":
        unpack(args[1:])
        return
    if args[0] in ("jobs", "download"):
        from kestrivan import _service

        if args[0] == "jobs":
            _service.jobs(args[1:], _usage_error)
        else:
            _service.download(args[1:], _usage_error, unpack)
        return
    if args[0] == "server":
        from kestrivan.server.cli import main as server_main

        server_main(args[1:])
        return
    _usage_error(f"unknown command {args[0]!r}")


if __name__ == "__main__":
    main()
