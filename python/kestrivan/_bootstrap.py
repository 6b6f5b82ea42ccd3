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

_OWN_FILES = {os.path.abspath(__file__), RUN_SCRIPT, runpy.__file__}


def strip_own_frames(tb):
    while tb is not None and tb.tb_frame.f_code.co_filename in _OWN_FILES:
        tb = tb.tb_next
    return tb


def __magic_kestrivan_profile(code, namespace):
    # Call stacks in reports begin at this frame; everything above it belongs to the launcher.
    exec(code, namespace)


def _initialize() -> None:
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


# The interpreter's own __main__ (this launcher's script) stays referenced: the interpreter keeps
# a borrowed pointer to its dict and touches it after the program ends.
_launcher_main: list[types.ModuleType] = []


def _new_main_module(**attributes) -> types.ModuleType:
    if not _launcher_main:
        _launcher_main.append(sys.modules["__main__"])
    main = types.ModuleType("__main__")
    main.__dict__.update(attributes)
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    return main


def _script(path: str, args: list[str]):
    absolute = os.path.abspath(path)
    sys.argv = [path, *args]
    if os.path.isdir(path) or _is_zip(path):
        # Directories and zip applications run their __main__ module, as python does.
        sys.path[0] = absolute
        code = runpy._get_main_module_details()[2]
        return code, _new_main_module(__file__=code.co_filename, __cached__=None, __package__="").__dict__
    sys.path[0] = os.path.dirname(os.path.realpath(path))
    try:
        with io.open_code(absolute) as f:
            source = f.read()
    except OSError as e:
        sys.stderr.write(f"{sys.executable}: can't open file {absolute!r}: [Errno {e.errno}] {e.strerror}\n")
        raise SystemExit(2) from None
    main = _new_main_module(
        __file__=absolute,
        __cached__=None,
        __doc__=None,
        __loader__=importlib.machinery.SourceFileLoader("__main__", absolute),
        __package__=None,
        __spec__=None,
    )
    return compile(source, absolute, "exec", dont_inherit=True), main.__dict__


def _is_zip(path: str) -> bool:
    import zipfile

    return os.path.isfile(path) and not path.endswith((".py", ".pyw")) and zipfile.is_zipfile(path)


def _module(name: str, args: list[str]):
    sys.path[0] = os.getcwd()
    try:
        mod_name, spec, code = runpy._get_module_details(name)  # what ``python -m`` uses
    except ImportError as e:
        sys.stderr.write(f"{sys.executable}: {e}\n")
        raise SystemExit(1) from None
    sys.argv = [spec.origin, *args]
    main = _new_main_module(
        __file__=spec.origin,
        __cached__=spec.cached,
        __doc__=None,
        __loader__=spec.loader,
        __package__=spec.parent,
        __spec__=spec,
    )
    return code, main.__dict__


def run() -> None:
    # sys.argv is [RUN_SCRIPT, "script.py", args...] or [RUN_SCRIPT, "-m", "module", args...].
    argv = sys.argv[1:]
    _initialize()
    if argv[0] == "-m":
        code, namespace = _module(argv[1], argv[2:])
    else:
        code, namespace = _script(argv[0], argv[1:])
    __magic_kestrivan_profile(code, namespace)
