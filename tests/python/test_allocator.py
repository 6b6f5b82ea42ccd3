"""The interposed allocator inside real programs: correctness under threads and fork, what it
records, and refusing to run when it is not the process's allocator."""

import json
import re
import sys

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


# Every interposed function of the malloc family and the mapping calls, through ctypes, with
# ordinary, zero, huge, overflowing and invalid arguments. Each case prints what the caller can
# observe: the result (a block's address never, only whether there is one, its alignment and its
# room), errno (set to 0 before the call), and what happened to pointers passed in. The program
# runs under plain python (glibc's own functions) and under the launcher; the lines must match.
GLIBC_CASES = r"""
import ctypes, ctypes.util, json, mmap, sys

libc = ctypes.CDLL(None, use_errno=True)  # the process's functions: the profiler's when preloaded
P, S, I = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int
def fn(name, restype, *argtypes):
    f = getattr(libc, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f
malloc, calloc, realloc = fn("malloc", P, S), fn("calloc", P, S, S), fn("realloc", P, P, S)
reallocarray = fn("reallocarray", P, P, S, S)
aligned_alloc, memalign = fn("aligned_alloc", P, S, S), fn("memalign", P, S, S)
valloc, pvalloc = fn("valloc", P, S), fn("pvalloc", P, S)
posix_memalign = fn("posix_memalign", I, ctypes.POINTER(P), S, S)
free = fn("free", None, P)
usable = fn("malloc_usable_size", S, P)
mmap_, munmap = fn("mmap", P, P, S, I, I, I, ctypes.c_long), fn("munmap", I, P, S)
mremap = fn("mremap", P, P, S, S, I)

MAX = 2**64 - 1
HUGE = 1 << 44  # 16 TiB: more than this machine will give
PAGE = mmap.PAGESIZE
MAP_FAILED = MAX
ANON = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
RW = mmap.PROT_READ | mmap.PROT_WRITE
out = {}

def call(f, *args):
    ctypes.set_errno(0)
    result = f(*args)
    return result, ctypes.get_errno()

def block(name, p, errno, size=0, alignment=1, zeroed=False):
    seen = {"null": p is None, "errno": errno}
    if p is not None:
        seen["aligned"] = p % alignment == 0
        seen["room"] = usable(p) >= size
        if zeroed:
            seen["zeroed"] = not any(ctypes.string_at(p, size))
        free(p)
    out[name] = seen

def filled(size, byte=0x5A):
    p = malloc(size)
    ctypes.memset(p, byte, size)
    return p

# malloc
for name, size in [("malloc(0) gives a unique block", 0), ("malloc(100)", 100), ("malloc(16383)", 16383),
                   ("malloc(3 MiB)", 3 << 20), ("malloc(16 TiB) fails with ENOMEM", HUGE),
                   ("malloc(SIZE_MAX) fails with ENOMEM", MAX), ("malloc(SIZE_MAX - 4095) fails with ENOMEM", MAX - 4095)]:
    block(name, *call(malloc, size), size=min(size, 1 << 30))

# calloc
for name, n, m in [("calloc(0, 0) gives a block", 0, 0), ("calloc(0, 8) gives a block", 0, 8),
                   ("calloc(10, 10) is zeroed", 10, 10), ("calloc(1, 16384) is zeroed", 1, 16384),
                   ("calloc(3, 1 MiB) is zeroed", 3, 1 << 20), ("calloc(2**63, 4) overflows: ENOMEM", 2**63, 4),
                   ("calloc(SIZE_MAX, SIZE_MAX) overflows: ENOMEM", MAX, MAX),
                   ("calloc(1, 16 TiB) fails with ENOMEM", 1, HUGE)]:
    p, errno = call(calloc, n, m)
    block(name, p, errno, size=n * m if n * m < 1 << 30 else 0, zeroed=True)
# a recycled dirty block must come back zeroed
for size in (100, 20000, 200000):
    free(filled(size))
    p, errno = call(calloc, 1, size)
    block(f"calloc(1, {size}) after a dirty free is zeroed", p, errno, size=size, zeroed=True)

# realloc and reallocarray
def kept(p, size, byte=0x5A):
    return ctypes.string_at(p, size) == bytes([byte]) * size

block("realloc(NULL, 100) acts as malloc", *call(realloc, None, 100), size=100)
block("realloc(NULL, 0) gives a block", *call(realloc, None, 0))
p = filled(100)
r, errno = call(realloc, p, 0)
out["realloc(p, 0) frees p and returns NULL"] = {"null": r is None, "errno": errno}
for name, first, size in [("realloc grows 100 -> 5000 keeping the bytes", 100, 5000),
                          ("realloc grows 20000 -> 2 MiB keeping the bytes", 20000, 2 << 20),
                          ("realloc shrinks 2 MiB -> 100 keeping the bytes", 2 << 20, 100)]:
    p = filled(first)
    r, errno = call(realloc, p, size)
    out[name] = {"null": r is None, "errno": errno, "kept": kept(r, min(first, size)), "room": usable(r) >= size}
    free(r)
for name, size in [("realloc(p, 16 TiB) fails with ENOMEM and keeps p", HUGE),
                   ("realloc(p, SIZE_MAX) fails with ENOMEM and keeps p", MAX)]:
    p = filled(3000)
    r, errno = call(realloc, p, size)
    out[name] = {"null": r is None, "errno": errno, "kept": kept(p, 3000)}
    free(p)
p = filled(100)
r, errno = call(reallocarray, p, 2**62, 8)
out["reallocarray overflowing: ENOMEM, p kept"] = {"null": r is None, "errno": errno, "kept": kept(p, 100)}
free(p)
p = filled(100)
r, errno = call(reallocarray, p, 0, 8)
out["reallocarray(p, 0, 8) frees p and returns NULL"] = {"null": r is None, "errno": errno}
block("reallocarray(NULL, 10, 10) acts as malloc", *call(reallocarray, None, 10, 10), size=100)
p = filled(100)
r, errno = call(reallocarray, p, 1000, 3)
out["reallocarray grows keeping the bytes"] = {"null": r is None, "errno": errno, "kept": kept(r, 100)}
free(r)

# aligned_alloc and memalign (one function in glibc: odd alignments round up)
for f in ("aligned_alloc", "memalign"):
    for alignment, size in [(16, 100), (64, 100), (4096, 100), (65536, 20000), (1 << 21, 10),
                            (24, 48), (3, 10), (1, 10), (0, 10), (100, 100), (16, 0),
                            (64, HUGE), (2**63, 1), (2**63 + 1, 1), (MAX, 1)]:
        effective = 1
        while effective < alignment:
            effective *= 2
        block(f"{f}({alignment}, {size})", *call(globals()[f], alignment, size),
              size=size if size < HUGE else 0, alignment=effective)

# posix_memalign: EINVAL unless a power of two that is a multiple of sizeof(void *)
SENTINEL = 0x1234
for alignment, size in [(8, 100), (16, 100), (4096, 100), (1 << 20, 10), (0, 100), (4, 100), (24, 100),
                        (3, 100), (12, 100), (48, 100), (64, 0), (64, HUGE), (64, MAX), (2**63, 1)]:
    holder = P(SENTINEL)
    ctypes.set_errno(0)
    rc = posix_memalign(ctypes.byref(holder), alignment, size)
    seen = {"rc": rc, "errno": ctypes.get_errno(), "untouched": holder.value == SENTINEL}
    if rc == 0:
        seen["aligned"] = holder.value % alignment == 0
        seen["room"] = usable(holder.value) >= size
        free(holder.value)
    out[f"posix_memalign({alignment}, {size})"] = seen

# valloc and pvalloc: page aligned; pvalloc rounds the size up to whole pages
for f in ("valloc", "pvalloc"):
    for size in (0, 1, 100, PAGE + 1, 3 << 20, HUGE, MAX, MAX - PAGE + 2):
        p, errno = call(globals()[f], size)
        rounded = (size + PAGE - 1) // PAGE * PAGE if f == "pvalloc" and size < HUGE else size
        block(f"{f}({size})", p, errno, size=rounded if size < HUGE else 0, alignment=PAGE)

# free
ctypes.set_errno(0)
free(None)
out["free(NULL) does nothing"] = {"errno": ctypes.get_errno()}

# mmap, munmap, mremap
def mapped(name, result, errno):
    out[name] = {"failed": result == MAP_FAILED or result is None, "errno": errno}
    return result

a = mapped("mmap anonymous 64 KiB", *call(mmap_, None, 65536, RW, ANON, -1, 0))
mapped("mmap of length 0 fails with EINVAL", *call(mmap_, None, 0, RW, ANON, -1, 0))
mapped("mmap with an unaligned offset fails with EINVAL", *call(mmap_, None, 4096, RW, ANON, -1, 1))
b = mapped("mremap grows in place or moves", *call(mremap, a, 65536, 1 << 20, 1))  # MREMAP_MAYMOVE
ctypes.memset(b, 1, 1 << 20)
c = mapped("mremap shrinks", *call(mremap, b, 1 << 20, 8192, 0))
mapped("mremap of an unaligned address fails with EINVAL", *call(mremap, c + 1, 4096, 8192, 1))
mapped("mremap with unknown flags fails with EINVAL", *call(mremap, c, 8192, 16384, 0x100))
rc, errno = call(munmap, c, 8192)
out["munmap of a mapping"] = {"rc": rc, "errno": errno}
rc, errno = call(munmap, c + 1, 4096)
out["munmap of an unaligned address fails with EINVAL"] = {"rc": rc, "errno": errno}

sys.stdout.write(json.dumps(out, sort_keys=True) + "\n")
"""


def glibc_cases(script, runner, **env):
    result = runner(script, env)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("sampling", ["ordinary sampling", "every allocation sampled"])
def test_every_entry_point_behaves_as_glibc_does(write, sampling):
    script = write("glibc_cases.py", GLIBC_CASES)
    plain = glibc_cases(script, lambda s, env: run_python([str(s)], env=env), **{})
    extra = {"KESTRIVAN_SAMPLE_EVERY_ALLOCATION": "1"} if sampling.startswith("every") else {}
    profiled = glibc_cases(script, lambda s, env: run_kestrivan(["run", "--no-report", str(s)], env=clean_env(**extra)))
    # Sanity: the table pins real glibc behaviour, not a uniform answer.
    assert plain["posix_memalign(24, 100)"]["rc"] == 22 and plain["posix_memalign(16, 100)"]["rc"] == 0
    assert plain["calloc(2**63, 4) overflows: ENOMEM"] == {"null": True, "errno": 12}
    assert plain["realloc(p, 0) frees p and returns NULL"]["null"] is True
    assert plain["aligned_alloc(24, 48)"]["aligned"] is True
    differences = {name: (plain[name], profiled.get(name)) for name in plain if plain[name] != profiled.get(name)}
    assert not differences, json.dumps(differences, indent=1)
    assert set(profiled) == set(plain)


def prof_totals(path, functions):
    """Bytes per function at the peak, from the folded file (a stack counts for the innermost of
    `functions` on it), and the total."""
    per_function = dict.fromkeys(functions, 0)
    total = 0
    for line in path.read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        total += int(count)
        for frame in reversed(stack.split(";")):
            name = frame.rsplit("(", 1)[-1].rstrip(")")
            if name in per_function:
                per_function[name] += int(count)
                break
    return per_function, total


FAILED_REQUESTS = """
import ctypes, sys
libc = ctypes.CDLL(None)
libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]

def keep():
    return bytearray(50 << 20)

def fail():
    try:
        bytearray(1 << 44)  # 16 TiB
    except MemoryError:
        pass
    assert libc.calloc(2**63, 4) is None

if sys.argv[1] == "fail":
    fail()
kept = keep()
"""


def test_failed_allocations_leave_peak_and_report_unchanged(write, tmp_path):
    script = write("failed.py", FAILED_REQUESTS)
    totals = {}
    for mode in ("fail", "ok"):
        out = tmp_path / mode
        result = run_kestrivan(["run", "--output-path", str(out), str(script), mode],
                               env=clean_env(XDG_CONFIG_HOME=str(tmp_path), PYTHONHASHSEED="7"), timeout=180)
        assert result.returncode == 0, result.stderr[-3000:]
        assert "overflow" not in result.stderr and "panic" not in result.stderr.lower(), result.stderr[-3000:]
        assert (out / "index.html").is_file(), "the report is written after calloc(2**63, 4)"
        per_function, total = prof_totals(out / "peak-memory.prof", ["keep", "fail"])
        assert abs(per_function["keep"] - (50 << 20)) <= 64, per_function
        assert per_function["fail"] < 2 << 20, per_function
        totals[mode] = total
    assert abs(totals["fail"] - totals["ok"]) < 4 << 20, totals


# A 64 MiB anonymous mapping grown (and moved) by mremap, shrunk, grown again, then closed: the
# largest size it had is what the peak shows for it, as /proc/self/smaps saw it; once closed it
# holds nothing, so a later, larger allocation is the peak alone.
REMAP = r"""
import ctypes, mmap, sys
libc = ctypes.CDLL(None)
libc.mmap.restype = libc.mremap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mremap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
MiB = 1 << 20

def rss_kib(address):
    with open("/proc/self/smaps") as smaps:
        inside = False
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                inside = start <= address < end
            elif inside and head == "Rss:":
                return int(line.split()[1])

def remapping(close):
    largest = 0
    a = libc.mmap(None, 64 * MiB, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    ctypes.memset(a, 1, 64 * MiB)
    size = 64 * MiB
    for new_size in (200 * MiB, 96 * MiB, 160 * MiB):
        a = libc.mremap(a, size, new_size, 1)  # MREMAP_MAYMOVE
        size = new_size
        ctypes.memset(a, 1, size)
        largest = max(largest, rss_kib(a) * 1024)
    if close:
        libc.munmap(a, size)
    return largest

def later():
    return bytearray(300 * MiB)

largest = remapping(close=sys.argv[1] == "close")
if sys.argv[1] == "close":
    kept = later()
print(largest)
"""


@pytest.mark.parametrize("mode", ["grown", "close"])
def test_mremap_sequences_give_the_peak_smaps_shows(write, tmp_path, mode):
    script = write("remap.py", REMAP)
    out = tmp_path / "out"
    result = run_kestrivan(["run", "--output-path", str(out), str(script), mode],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path)), timeout=180)
    assert result.returncode == 0, result.stderr[-3000:]
    largest = int(result.stdout.split()[-1])
    per_function, _ = prof_totals(out / "peak-memory.prof", ["remapping", "later"])
    if mode == "grown":
        # The peak came before the shrink, when the mapping was at its largest.
        assert largest == 200 << 20
        # Beyond the exact mapping, a small block live at the peak (the smaps reader's buffer)
        # may be sampled, and a sample carries about 1 MiB.
        assert -(1 << 20) <= per_function["remapping"] - largest <= 3 << 20, (per_function, largest)
    else:
        assert per_function["remapping"] < 1 << 20, per_function
        assert abs(per_function["later"] - (300 << 20)) <= 1 << 20, per_function


# What the program keeps, computed by the program itself: large numpy arrays (recorded exactly),
# and small records kept between large temporaries, the pattern in which a deterministic
# "every MiB" rule lets the temporary carry the small bytes away with it.
ACCURACY = r"""
import json, sys
import numpy as np

MiB = 1 << 20
TARGET = int(sys.argv[1]) * MiB

def large_arrays():
    return [np.ones(n) for n in (200_000, 1_000_000, 3_300_000)]

def read_chunk(size):
    return bytes(size)

def keep_50k(kept):
    for _ in range(TARGET // 50_000):
        kept.append(read_chunk(2 * MiB)[:50_000])

def keep_500k(kept):
    for _ in range(TARGET // 500_000):
        kept.append(read_chunk(3 * MiB)[:500_000])

def numpy_temporary():
    return np.empty(4 * MiB // 8)

def keep_numpy_summaries(kept):
    for _ in range(TARGET // 40_000):
        temporary = numpy_temporary()
        temporary[:5000] = len(kept)
        kept.append(temporary[:5000].copy())

arrays = large_arrays()
kept = {name: [] for name in ("keep_50k", "keep_500k", "keep_numpy_summaries")}
for name, records in kept.items():
    globals()[name](records)
truth = {"large_arrays": sum(a.nbytes for a in arrays),
         "keep_50k": sum(sys.getsizeof(r) for r in kept["keep_50k"]),
         "keep_500k": sum(sys.getsizeof(r) for r in kept["keep_500k"]),
         "keep_numpy_summaries": sum(r.nbytes for r in kept["keep_numpy_summaries"])}
print(json.dumps(truth))
"""
KEEPERS = ["keep_50k", "keep_500k", "keep_numpy_summaries"]


def run_accuracy(script, out, seed, target_mib, tmp_path):
    result = run_kestrivan(["run", "--output-path", str(out), str(script), str(target_mib)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path), PYTHONHASHSEED=str(seed)), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    truth = json.loads(result.stdout.splitlines()[-1])
    functions = ["large_arrays", *KEEPERS, "read_chunk", "numpy_temporary"]
    recorded, _ = prof_totals(out / "peak-memory.prof", functions)
    return truth, recorded


def test_large_arrays_exact_and_small_records_between_temporaries_unbiased(write, tmp_path):
    # One sample per MiB of small bytes gives each run a spread of sqrt(1 MiB / kept), 8 % for
    # 160 MiB; the mean of 10 runs with different seeds has 2.5 %, so +-10 % is four of those.
    script = write("accuracy.py", ACCURACY)
    runs = [run_accuracy(script, tmp_path / f"run{seed}", seed, 160, tmp_path) for seed in range(1, 11)]
    per_run = []
    for truth, recorded in runs:
        assert abs(recorded["large_arrays"] - truth["large_arrays"]) <= 1 << 20, (recorded, truth)
        per_run.append({name: recorded[name] / truth[name] for name in KEEPERS})
    for name in KEEPERS:
        ratios = [r[name] for r in per_run]
        mean = sum(ratios) / len(ratios)
        assert abs(mean - 1) <= 0.10, (name, ratios)
        assert len(set(ratios)) > 1, f"{name}: every seed gave the same figure"
    total_truth = sum(sum(truth[k] for k in KEEPERS) for truth, _ in runs)
    total_recorded = sum(sum(recorded[k] for k in KEEPERS) for _, recorded in runs)
    assert abs(total_recorded / total_truth - 1) <= 0.06, (total_recorded, total_truth)


def test_sampling_is_reproducible_with_a_fixed_hash_seed(write, tmp_path):
    script = write("accuracy.py", ACCURACY)
    first, second = (run_accuracy(script, tmp_path / name, 42, 24, tmp_path)[1] for name in ("a", "b"))
    assert first == second


# What `import numpy` adds to the heap and to Python's object arenas, measured by the program
# itself in a plain run: glibc's bytes in use (mallinfo2) and pymalloc's arenas (1 MiB each).
NUMPY_IMPORT_TRUTH = r"""
import ctypes, os, re, sys, tempfile

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def arenas():
    with tempfile.TemporaryFile() as f:
        saved = os.dup(2)
        os.dup2(f.fileno(), 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        text = f.read().decode()
    return int(re.search(r"# arenas allocated current\s*=\s*([0-9,]+)", text).group(1).replace(",", ""))

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd + arenas() * (1 << 20)

before = in_use()
import numpy
print(in_use() - before)
"""


def test_importing_numpy_alone_reports_what_the_import_allocates(write, tmp_path):
    # OpenBLAS maps a 32 MiB buffer per thread at load time, never touched: its own pools, left
    # out whichever thread asks for them (they made every job's peak 64 MiB or more). What is left
    # is sampled, so a single run's peak scatters (sd about 2 MiB) and, being the highest of a
    # noisy total, sits a little above the truth on average: the mean of 12 seeds is held to it.
    truth = run_python(["-c", NUMPY_IMPORT_TRUTH])
    assert truth.returncode == 0, truth.stderr
    truth_mib = int(truth.stdout.split()[-1]) / (1 << 20)
    script = write("numpy_import.py", "import numpy\n")
    peaks = []
    for seed in range(1, 13):
        out = tmp_path / f"out{seed}"
        result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                               env=clean_env(XDG_CONFIG_HOME=str(tmp_path), PYTHONHASHSEED=str(seed)))
        assert result.returncode == 0, result.stderr[-3000:]
        peaks.append(float(re.search(r"peak tracked memory ([0-9.]+) MiB", result.stderr).group(1)))
        assert "openblas" not in (out / "peak-memory.prof").read_text().lower()
    assert max(peaks) < 32, peaks  # not even one OpenBLAS buffer
    mean = sum(peaks) / len(peaks)
    assert truth_mib - 2 <= mean <= truth_mib + 3, (mean, truth_mib, peaks)
