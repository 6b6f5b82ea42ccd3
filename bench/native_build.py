"""Builds the benchmarks' small C helpers with g++, once per source change."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sysconfig
from pathlib import Path

BUILD = Path(os.environ.get("KV_BENCH_BUILD", Path(__file__).resolve().parent.parent / "build" / "bench-helpers"))


def build(name: str, source: str, *, shared: bool, python: bool = False, libs: tuple[str, ...] = ()) -> Path:
    """Compiles `source` (C++) into BUILD and returns the program or shared object."""
    BUILD.mkdir(parents=True, exist_ok=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX") if python else (".so" if shared else "")
    out = BUILD / f"{name}{suffix}"
    digest = hashlib.sha256(source.encode()).hexdigest()
    stamp = BUILD / f"{name}.sha256"
    if out.exists() and stamp.exists() and stamp.read_text() == digest:
        return out
    src = BUILD / f"{name}.cpp"
    src.write_text(source)
    argv = ["g++", "-O2", "-Wall", "-Wextra", "-Werror", str(src), "-o", str(out)]
    if shared:
        argv[1:1] = ["-shared", "-fPIC"]
    if python:
        argv.append(f"-I{sysconfig.get_paths()['include']}")
    if libs:  # libraries built here are found beside the program, at build and at run time
        argv += [f"-L{BUILD}", f"-Wl,-rpath,{BUILD}", *(f"-l{lib}" for lib in libs)]
    subprocess.run(argv, check=True)
    stamp.write_text(digest)
    return out
