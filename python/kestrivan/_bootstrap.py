"""Runs inside the re-executed interpreter: initialises the library, then runs the user's
program exactly as ``python script.py`` or ``python -m module`` would."""

from __future__ import annotations

import builtins
import importlib.machinery
import io
import os
import runpy
import sys
import types

from kestrivan import api

# The file the launcher runs as the profiled interpreter's main script.
RUN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_run.py")

MULTIPLE_JOBS_VARIABLE = "KESTRIVAN_MULTIPLE_JOBS"

_OWN_FILES = {os.path.abspath(__file__), RUN_SCRIPT}


def strip_own_frames(tb):
    while tb is not None and tb.tb_frame.f_code.co_filename in _OWN_FILES:
        tb = tb.tb_next
    return tb


def __magic_kestrivan_profile(run_as_main, target, arguments):
    # Call stacks in reports begin at this frame; everything above it belongs to the launcher.
    run_as_main(target, arguments)


def _initialize():
    setup = api._load_module("_kestrivan_setup")
    multiple = os.environ.get(MULTIPLE_JOBS_VARIABLE) == "1"
    mode = (
        setup.InitializationMode.ParentProcessMultipleJobs
        if multiple
        else setup.InitializationMode.ParentProcessSingleJob
    )
    setup.kestrivan_initialize(mode)
    api._initialized = True
    api._multiple_jobs = multiple
    return setup


# The interpreter's own __main__ (this launcher's script) stays referenced: the interpreter keeps
# a borrowed pointer to its dict and touches it after the program ends.
_launcher_main: list[types.ModuleType] = []


def _new_main_module(**attributes) -> types.ModuleType:
    """A fresh __main__ whose namespace holds what python gives its __main__, in the same order."""
    if not _launcher_main:
        _launcher_main.append(sys.modules["__main__"])
    main = types.ModuleType("__main__")
    main.__dict__.update(
        __loader__=importlib.machinery.BuiltinImporter, __annotations__={}, __builtins__=builtins
    )
    main.__dict__.update(attributes)
    sys.modules["__main__"] = main
    return main


def _script(path: str, args: list[str]):
    absolute = os.path.abspath(path)
    sys.argv = [path, *args]
    if os.path.isdir(path) or _is_zip(path):
        # Directories and zip applications run their __main__ module through runpy, as python does.
        sys.path[0] = absolute
        _new_main_module()
        return runpy._run_module_as_main, ("__main__", False)
    sys.path[0] = os.path.dirname(os.path.realpath(path))
    try:
        with io.open_code(absolute) as f:
            source = f.read()
    except OSError as e:
        sys.stderr.write(f"{sys.executable}: can't open file {absolute!r}: [Errno {e.errno}] {e.strerror}\n")
        raise SystemExit(2) from None
    main = _new_main_module(
        __loader__=importlib.machinery.SourceFileLoader("__main__", absolute),
        __file__=absolute,
        __cached__=None,
    )
    return compile(source, absolute, "exec", dont_inherit=True), main.__dict__


def _is_zip(path: str) -> bool:
    import zipfile

    return os.path.isfile(path) and not path.endswith((".py", ".pyw")) and zipfile.is_zipfile(path)


def _command(command: str, args: list[str]):
    # What ``python -c`` does: the code is "<string>", sys.path[0] the working directory ("").
    sys.argv = ["-c", *args]
    sys.path[0] = ""
    main = _new_main_module()
    return compile(command, "<string>", "exec", dont_inherit=True), main.__dict__


def _stdin(args: list[str]):
    # What ``python -`` does with a standard input that is not a terminal: the whole of it is the
    # program, named "<stdin>", and __main__ keeps the loader it had.
    sys.argv = ["-", *args]
    sys.path[0] = ""
    source = sys.stdin.buffer.read()
    main = _new_main_module(__file__="<stdin>", __cached__=None)
    return compile(source, "<stdin>", "exec", dont_inherit=True), main.__dict__


def _module(name: str, args: list[str]):
    # What ``python -m`` does: runpy finds the module (or says it cannot) and runs it in __main__.
    sys.path[0] = os.getcwd()
    sys.argv = ["-m", *args]
    _new_main_module()
    return runpy._run_module_as_main, (name, True)


def run() -> None:
    # sys.argv is [RUN_SCRIPT, "script.py", args...], [RUN_SCRIPT, "-m", "module", args...],
    # [RUN_SCRIPT, "-c", "code", args...] or [RUN_SCRIPT, "-", args...].
    argv = sys.argv[1:]
    setup = _initialize()
    if argv[0] == "-m":
        target, arguments = _module(argv[1], argv[2:])
    elif argv[0] == "-c":
        target, arguments = _command(argv[1], argv[2:])
    elif argv[0] == "-":
        target, arguments = _stdin(argv[1:])
    else:
        target, arguments = _script(argv[0], argv[1:])
    try:
        __magic_kestrivan_profile(setup.run_as_main, target, arguments)
    finally:
        if isinstance(arguments, dict) and argv[0] != "-c":
            # As python does once a script (or standard input) has run.
            arguments.pop("__file__", None)
            arguments.pop("__cached__", None)
