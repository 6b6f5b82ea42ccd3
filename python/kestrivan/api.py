"""The profiler's Python API.

Public: ``start_job``, ``finish_job``, ``job`` (a context manager) and ``job_status``, for
programs started with ``kestrivan run --multiple-jobs`` that run several jobs in one process.

The underscore names are what the native library itself calls.
"""

from __future__ import annotations

# Imported by every profiled program before it starts: only cheap modules here (pathlib, logging
# and typing would add several milliseconds to each start).
import contextlib
import os
import sys
import time
from typing import TYPE_CHECKING

from kestrivan import _library

if TYPE_CHECKING:
    from typing import Iterator, Optional, Sequence

    # (bytes or samples, share of the total, frames innermost first as (function, file, line))
    _TopStack = tuple[int, float, Sequence[tuple[str, str, int]]]


def __getattr__(name: str):
    # `_LOGGER` (the library reports errors through it) is made on first use, so that programs
    # that never hit an error do not pay for importing logging.
    if name == "_LOGGER":
        import logging

        logger = logging.getLogger("kestrivan")
        globals()["_LOGGER"] = logger
        return logger
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

# Set by the bootstrap once the native library is initialised in this process (a forked child
# inherits it together with the initialised library).
_initialized = False
_multiple_jobs = False


class NotProfilingError(RuntimeError):
    """The program was not started by the Kestrivan launcher."""


def _load_module(name: str):
    """Load one of the library's extension modules from the preloaded library file."""
    return _library.load_module(name)


def _jobs_module():
    if not _initialized:
        raise NotProfilingError(
            "Kestrivan is not running in this process: start the program with "
            "`kestrivan run --multiple-jobs script.py` to use the job API"
        )
    return _load_module("_kestrivan_jobs")


def _finish_job() -> None:
    """Exit hook of process mode: finishes the process's one job."""
    _load_module("_kestrivan_jobs").finish_job()


def _credentials_configured() -> bool:
    """Whether storage credentials exist where the library looks for them."""
    if os.environ.get("KESTRIVAN_ACCESS_KEY") and os.environ.get("KESTRIVAN_ACCESS_SECRET"):
        return True
    config = os.environ.get("XDG_CONFIG_HOME", "")
    base = config if os.path.isabs(config) else os.path.join(os.path.expanduser("~"), ".config")
    return os.path.isfile(os.path.join(base, "kestrivan", "access_token.toml"))


def _default_output_path() -> Optional[str]:
    """Without storage credentials a report would go nowhere: keep it under the working directory."""
    if _credentials_configured():
        return None
    return os.path.join(os.getcwd(), "kestrivan-reports", time.strftime("%Y-%m-%dT%H-%M-%S"))


def _format_mib(kib: int) -> str:
    return f"{kib / 1024:.1f} MiB"


def _log_result(
    job_secs_since_epoch: int,
    job_id: Optional[str],
    download_key: Optional[str],
    decryption_key: Optional[str],
    report_path: Optional[str],
    peak_memory_kb: int,
    upload_error: Optional[str] = None,
    report_error: Optional[str] = None,
    top_memory: Sequence[_TopStack] = (),
    top_cpu: Sequence[_TopStack] = (),
    cpu_samples: int = 0,
    children_not_followed: int = 0,
) -> None:
    """Show a finished job's summary to the user, on standard error.

    `report_path` is where the local copy was to go; `report_error` says why it is not there and
    `upload_error` why the report was not uploaded. `top_memory` and `top_cpu` are the call stacks
    that held the most memory at the peak and were most often on the CPU (of `cpu_samples`), as
    (bytes or samples, share, frames innermost first as (function, file, line)).
    `children_not_followed` forked children's data never reached the profiler.
    """
    started = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(job_secs_since_epoch))
    lines = [f"=kestrivan= Job {job_id or '(no id)'} started {started}: peak tracked memory {_format_mib(peak_memory_kb)}"]
    if report_error is not None:
        where = f" to {report_path}" if report_path is not None else ""
        lines.append(f"=kestrivan= The report could not be written{where}: {report_error}")
    elif report_path is not None:
        index = os.path.join(report_path, "index.html")
        lines.append(f"=kestrivan= Report: {index if os.path.exists(index) else report_path}")
    if download_key is not None:
        lines.append(f"=kestrivan= Download key: {download_key}")
    if decryption_key is not None:
        lines.append(f"=kestrivan= Decryption key: {decryption_key}")
    if download_key is not None:
        from kestrivan._service import download_command

        lines.append(f"=kestrivan= Open it from the service: {download_command(download_key)}")
    if download_key is None:
        reason = upload_error if upload_error is not None else "the storage service did not ask for it"
        lines.append(f"=kestrivan= The report was not uploaded: {reason}")
    if children_not_followed:
        children = "child process" if children_not_followed == 1 else "child processes"
        lines.append(f"=kestrivan= Not in the report: {children_not_followed} forked {children} whose data was lost"
                     " (the program closed or replaced the profiler's descriptors, or the connection to the child"
                     " failed)")
    lines += _top_stack_lines(top_memory, top_cpu, cpu_samples)
    _write_summary("\n".join(lines) + "\n")


def _top_stack_lines(top_memory: Sequence[_TopStack], top_cpu: Sequence[_TopStack], cpu_samples: int) -> list[str]:
    lines = []

    def stack_lines(head: str, frames: Sequence[tuple[str, str, int]]) -> None:
        shown = [f"{function} ({file}:{line})" for function, file, line in frames] or ["(no Python stack)"]
        lines.append(f"=kestrivan=   {head}  {shown[0]}")
        lines.extend(f"=kestrivan=   {' ' * len(head)}  <- {frame}" for frame in shown[1:])

    if top_memory:
        lines.append("=kestrivan= Call stacks holding the most memory at the peak:")
        width = max(len(_format_mib(amount / 1024)) for amount, _, _ in top_memory)
        for amount, share, frames in top_memory:
            stack_lines(f"{_format_mib(amount / 1024):>{width}} {share:6.1%}", frames)
    if top_cpu:
        lines.append(f"=kestrivan= Call stacks most often on the CPU (of {cpu_samples} CPU samples):")
        for _, share, frames in top_cpu:
            stack_lines(f"{share:6.1%}", frames)
    return lines


def _write_summary(text: str) -> None:
    """Writes to the standard error the program started with, whatever it did with descriptor 2
    since (closed it, or put a log file there)."""
    try:
        sys.stderr.flush()  # the program's own last lines come first
    except (AttributeError, OSError, ValueError):
        pass
    data = text.encode(sys.getfilesystemencoding(), "backslashreplace")
    fd = _load_module("_kestrivan_setup").original_stderr()
    while data:
        try:
            data = data[os.write(fd, data) :]
        except InterruptedError:
            continue
        except OSError:
            return


def start_job(job_id: Optional[str] = None, output_path: Optional[os.PathLike | str] = None) -> None:
    """Start profiling a job. Only in programs run with ``kestrivan run --multiple-jobs``."""
    jobs = _jobs_module()
    kwargs = {}
    if output_path is None:
        output_path = _default_output_path()
    if output_path is not None:
        kwargs["output_path"] = os.fspath(output_path)
    jobs.start_job(job_id, **kwargs)


def finish_job() -> None:
    """Finish the current job: writes and stores its report."""
    _jobs_module().finish_job()


def job_status():
    """The current job's status, as a dict, or None when no job runs."""
    return _jobs_module().job_status()


@contextlib.contextmanager
def job(job_id: Optional[str] = None, output_path: Optional[os.PathLike | str] = None) -> Iterator[None]:
    """Profile the body of the ``with`` block as one job."""
    start_job(job_id, output_path)
    try:
        yield
    finally:
        finish_job()
