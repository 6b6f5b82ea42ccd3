"""The interposed allocator inside real programs: correctness under threads and fork, what it
records, and refusing to run when it is not the process's allocator."""

import re

import pytest

from support import clean_env, run_kestrivan, run_python

ADD_ALLOCATION = re.compile(r"^COMMAND: AddAllocationCommand \{ pid: ProcessUid\((\d+)\), .*address: (\d+), size: (\d+) \}$",
                            re.M)


def run_profiled(script, *args, trace=False, timeout=180):
    options = ["--no-report"] + (["--trace"] if trace else [])
    return run_kestrivan(["run", *options, str(script), *args], env=clean_env(), timeout=timeout)


THREADED_WORKLOAD = """
import threading
import numpy as np

errors = []

def work(seed):
    rng = np.random.default_rng(seed)
    kept = []
    for i in range(300):
        n = int(rng.integers(1, 200_000))
        a = np.arange(n, dtype=np.int64) * 3
        b = bytearray(int(rng.integers(1, 50_000)))
        b[-1:] = b"x"
        d = {k: [k] * 3 for k in range(50)}
        if int(a.sum()) != 3 * n * (n - 1) // 2 or b[-1] != ord("x") or len(d) != 50:
            errors.append((seed, i))
        kept.append(a[: n // 2].copy())
        if len(kept) > 20:
            kept.pop(0)

threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
for t in threads:
    t.start()
big = bytearray(6 * 1024 * 1024)
for t in threads:
    t.join()
import sys
sys.stdout.write(f"errors {errors}\\n")  # one write: trace lines share standard output
"""


def test_many_threads_allocating_and_freeing_compute_correctly_and_are_sampled(write):
    script = write("threads.py", THREADED_WORKLOAD)
    result = run_profiled(script, trace=True)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "errors []" in result.stdout
    sampled = [(int(pid), int(size)) for pid, _, size in ADD_ALLOCATION.findall(result.stdout)]
    # Every thread allocates far more than 1 MiB, so many allocations were sampled, each standing
    # for at least 1 MiB; the 6 MiB buffer is one of them.
    assert len(sampled) > 20
    assert all(size >= 1 << 20 for _, size in sampled)
    assert any(size >= 6 * 1024 * 1024 for _, size in sampled)


def test_calloc_zeroes_and_aligned_allocations_honour_alignment(write):
    script = write("ctypes_alloc.py", """
        import ctypes
        libc = ctypes.CDLL(None)  # the process's allocator, i.e. the profiler's
        libc.malloc.restype = libc.calloc.restype = libc.aligned_alloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
        libc.aligned_alloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        libc.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]

        bad = []
        # Sizes around the sampling interval and the padding of sampled blocks, so both the
        # sampled and the plain paths are taken many times.
        sizes = [1, 32, 1000, 16383, 16384, 100_000, 700_000, 1 << 20, 3 << 20]
        for round_ in range(20):
            for size in sizes:
                dirty = libc.malloc(size)
                ctypes.memset(dirty, 0xAB, size)
                libc.free(dirty)
                for nmemb, each in ((size, 1), (1, size), (4, 8)):
                    p = libc.calloc(nmemb, each)
                    if any(ctypes.string_at(p, nmemb * each)):
                        bad.append(("calloc", nmemb, each))
                    libc.free(p)
                for alignment in (16, 64, 4096, 65536):
                    p = libc.aligned_alloc(alignment, size)
                    if p is None or p % alignment:
                        bad.append(("aligned_alloc", alignment, size, p))
                    libc.free(p)
                    out = ctypes.c_void_p()
                    rc = libc.posix_memalign(ctypes.byref(out), alignment, size)
                    if rc != 0 or out.value % alignment:
                        bad.append(("posix_memalign", alignment, size, rc, out.value))
                    libc.free(out)
        # An alignment that is not a power of two is not validated: glibc rounds it up.
        out = ctypes.c_void_p()
        print("odd-alignment", libc.posix_memalign(ctypes.byref(out), 3, 100), out.value is not None)
        libc.free(out)
        # An impossible request fails cleanly rather than stopping the process.
        out = ctypes.c_void_p()
        print("huge", libc.posix_memalign(ctypes.byref(out), 64, 1 << 62), out.value)
        print("bad", bad)
        """)
    result = run_profiled(script)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "bad []" in result.stdout
    assert "odd-alignment 0 True" in result.stdout
    assert "huge 12 None" in result.stdout


def test_fork_while_other_threads_allocate(write):
    script = write("fork.py", """
        import os, threading, time
        import numpy as np

        stop = False
        def churn():
            while not stop:
                a = np.ones(300_000)
                b = [bytearray(2000) for _ in range(50)]
                del a, b
        threads = [threading.Thread(target=churn) for _ in range(3)]
        for t in threads:
            t.start()
        statuses = []
        for _ in range(10):
            pid = os.fork()
            if pid == 0:
                data = [np.full(100_000, i) for i in range(30)]
                ok = all(int(d[-1]) == i for i, d in enumerate(data))
                os._exit(0 if ok else 3)
            statuses.append(os.waitpid(pid, 0)[1])
            time.sleep(0.02)
        stop = True
        for t in threads:
            t.join()
        print("statuses", statuses)
        """)
    result = run_profiled(script, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "statuses [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]" in result.stdout


def test_initialising_without_preload_refuses_and_says_how_to_start():
    code = """
from kestrivan import _library
setup = _library.load_module("_kestrivan_setup")
try:
    setup.kestrivan_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
except Exception as e:
    print("refused:", e)
else:
    print("initialised")
"""
    result = run_python(["-c", code], env=clean_env())
    assert "refused:" in result.stdout, (result.stdout, result.stderr)
    assert "kestrivan run" in result.stdout


def test_blocks_grown_by_realloc_are_recorded_under_their_function(write, tmp_path):
    # A list's item array grows through realloc; its final size must show up under the function
    # that built it, and the blocks it left behind must not stay live.
    script = write("grow.py", """
        import sys
        def build():
            items = []
            for _ in range(10_000_000):
                items.append(None)
            return items
        items = build()
        print(sys.getsizeof(items))
        """)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)], env=clean_env(), timeout=180)
    assert result.returncode == 0, result.stderr[-3000:]
    list_bytes = int(result.stdout.split()[0])
    recorded = 0
    for line in (out / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        if stack.split(";")[-1].endswith("(build)"):
            recorded += int(count)
    assert abs(recorded - list_bytes) <= 0.02 * list_bytes, (recorded, list_bytes)
