"""What the memory state thread receives, read from its trace: sampled allocations, mappings and
their call stacks, for a real program under the launcher."""

import json
import re

from support import clean_env, run_kestrivan

FUNCTION = re.compile(r'^COMMAND: RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "([^"]*)", '
                      r'function: "([^"]*)"', re.M)
CALLSTACK = re.compile(r"^COMMAND: RegisterCallstackCommand \{ fingerprint: CallstackFingerprint \{ hash1: (\d+), "
                       r"hash2: (\d+) \}, callstack: Callstack \{ calls: \[(.*?)\], cached", re.M)
EVENT = re.compile(r"^COMMAND: (AddAllocation|RemoveAllocation|AddMmap|RemoveMmap)Command \{ pid: ProcessUid\(\d+\)"
                   r"(?:, callstack_fingerprint: CallstackFingerprint \{ hash1: (\d+), hash2: (\d+) \})?"
                   r", address: (\d+)(?:, size: (\d+))? \}$", re.M)


class Trace:
    def __init__(self, text):
        self.functions = {int(i): name for i, _, name in FUNCTION.findall(text)}
        registered = {(int(a), int(b)): calls for a, b, calls in CALLSTACK.findall(text)}
        self.stacks = {key: [int(f) for f in re.findall(r"FunctionId\((\d+)\)", calls)]
                       for key, calls in registered.items()}
        self.positions = {key: [int(p) for p in re.findall(r"BytecodeIndex\((-?\d+)\)", calls)]
                          for key, calls in registered.items()}
        self.events = [(kind, (int(h1), int(h2)) if h1 else None, int(address), int(size) if size else None)
                       for kind, h1, h2, address, size in EVENT.findall(text)]

    def names(self, fingerprint):
        return [self.functions.get(f, "?") for f in self.stacks.get(fingerprint, [])]

    def added(self, kind, min_size=0):
        return [e for e in self.events if e[0] == kind and e[3] >= min_size]


PROGRAM = """
import mmap, os, sys, threading
import numpy as np
from kestrivan import api

def five_mib():
    return bytearray(5 * 1024 * 1024)

def many_small():
    return [bytes(1000) for _ in range(1000)]

def anonymous_mapping():
    m = mmap.mmap(-1, 3 * 1024 * 1024)
    m.close()

def file_mapping(path):
    with open(path, "wb") as f:
        f.write(b"x" * 700_000)
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        m.close()

def reserved_only():
    # Address space reserved without access (as glibc does for each thread's arena) is not memory.
    import ctypes
    libc = ctypes.CDLL(None)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    address = libc.mmap(None, 5 * 1024 * 1024, 0, 0x22, -1, 0)  # PROT_NONE, MAP_PRIVATE|MAP_ANONYMOUS
    libc.munmap(address, 5 * 1024 * 1024)

def numpy_arrays():
    for megabytes in (1, 10, 100):
        a = np.ones(megabytes * 1_000_000 // 8)
        del a

def in_a_thread():
    keep.append(bytearray(7 * 1024 * 1024))

keep = [five_mib()]
keep.append(many_small())
anonymous_mapping()
file_mapping(sys.argv[1])
reserved_only()
numpy_arrays()
t = threading.Thread(target=in_a_thread)
t.start(); t.join()
api._load_module("_kestrivan_jobs").abort_profiling()
after_abort = bytearray(60_000_001)
print("done")
"""


def test_allocations_and_mappings_reach_the_state_thread_with_their_stacks(write, tmp_path):
    script = write("memory.py", PROGRAM)
    result = run_kestrivan(["run", "--no-report", "--trace", str(script), str(tmp_path / "mapped.bin")],
                           env=clean_env(), timeout=180)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "done" in result.stdout
    trace = Trace(result.stdout)

    def sampled_in(function, min_size):
        return [e for e in trace.added("AddAllocation", min_size) if function in trace.names(e[1])]

    # A 5 MiB block is sampled at once, under the function that made it.
    assert sampled_in("five_mib", 5 * 1024 * 1024)
    # Numpy arrays of 10 and 100 MB are added and removed again under their function.
    for size in (10_000_000, 100_000_000):
        adds = sampled_in("numpy_arrays", size)
        assert adds, size
        assert any(e[0] == "RemoveAllocation" and e[2] == adds[0][2] for e in trace.events), size
    # The thread's allocation carries the thread's own Python stack.
    assert sampled_in("in_a_thread", 7 * 1024 * 1024)
    # An anonymous mapping is recorded with its length and released on close; a file mapping is not.
    mappings = [e for e in trace.added("AddMmap") if "anonymous_mapping" in trace.names(e[1])]
    assert [e[3] for e in mappings] == [3 * 1024 * 1024]
    assert ("RemoveMmap", None, mappings[0][2], 3 * 1024 * 1024) in trace.events
    assert not [e for e in trace.added("AddMmap") if "file_mapping" in trace.names(e[1])]
    assert not [e for e in trace.added("AddMmap") if "reserved_only" in trace.names(e[1])]
    # After abort_profiling nothing more is sent.
    assert not [e for e in trace.added("AddAllocation", 60_000_001) if e[3] < 60_000_001 + (1 << 20)]


def test_the_innermost_position_is_the_allocating_line_with_or_without_the_interpreter_lock(write, tmp_path):
    # Three 5+ MiB allocations, each sampled at once: one holding the interpreter lock, one from a
    # generator, and one through ctypes, which releases the lock before calling malloc. Each stack
    # must end at the instruction running on the allocating line. The offsets of those lines go to
    # a file: on standard output they could be split by the trace's lines.
    script = write("positions.py", """
        import ctypes, dis, json, sys
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        keep = []

        def holding_the_lock():
            keep.append(bytearray(5 << 20))

        def in_a_generator():
            yield bytearray(6 << 20)

        def lock_released():
            block = libc.malloc(7 << 20)
            libc.free(block)

        holding_the_lock()
        keep.extend(in_a_generator())
        lock_released()
        offsets = {f.__name__: [i.offset for i in dis.get_instructions(f)
                                if i.positions.lineno == f.__code__.co_firstlineno + 1]
                   for f in (holding_the_lock, in_a_generator, lock_released)}
        with open(sys.argv[1], "w") as out:
            json.dump(offsets, out)
        """)
    offsets_file = tmp_path / "offsets.json"
    result = run_kestrivan(["run", "--no-report", "--trace", str(script), str(offsets_file)], env=clean_env())
    assert result.returncode == 0, result.stderr[-2000:]
    trace = Trace(result.stdout)
    offsets = json.loads(offsets_file.read_text())
    for name, size in (("holding_the_lock", 5 << 20), ("in_a_generator", 6 << 20), ("lock_released", 7 << 20)):
        samples = [e for e in trace.added("AddAllocation", size) if trace.names(e[1])[-1:] == [name]]
        assert samples, name
        assert trace.positions[samples[0][1]][-1] in offsets[name], (name, trace.positions[samples[0][1]])


def test_small_allocations_are_sampled_about_once_per_mebibyte(write):
    # 64 MiB in 2 KiB pieces on a thread doing nothing else: sample points fall at random, about
    # one per MiB (a Poisson count with mean 64; 35..100 is beyond four standard deviations), and
    # each sample of a 2 KiB piece stands for a little over 1 MiB (of the list's growing item array,
    # up to 256 KiB, for a little more still).
    script = write("small.py", """
        import threading
        keep = []
        def small_pieces():
            for _ in range(32 * 1024):
                keep.append(bytearray(2000))
        t = threading.Thread(target=small_pieces)
        t.start(); t.join()
        """)
    result = run_kestrivan(["run", "--no-report", "--trace", str(script)], env=clean_env())
    assert result.returncode == 0, result.stderr[-2000:]
    trace = Trace(result.stdout)
    samples = [e for e in trace.added("AddAllocation") if "small_pieces" in trace.names(e[1])]
    pieces = [e for e in samples if e[3] < (1 << 20) + 4096]
    assert 35 <= len(pieces) <= 100, len(samples)
    assert all(e[3] >= 1 << 20 for e in samples), samples


STRESS_SOURCE = r"""
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

// Mixed allocations of random sizes; every block is filled with a pattern and checked before it
// is freed. Returns the number of corrupted or misaligned blocks.
extern "C" long churn(unsigned seed, long operations) {
  struct Slot { unsigned char* p = nullptr; size_t size = 0; unsigned char mark = 0; };
  Slot slots[64];
  long errors = 0;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
  for (long i = 0; i < operations; ++i) {
    Slot& s = slots[next() % 64];
    if (s.p) {
      for (size_t k = 0; k < s.size; k += 61) errors += s.p[k] != s.mark;
      free(s.p);
      s.p = nullptr;
      continue;
    }
    uint64_t r = next();
    size_t size = (r % 100 == 0) ? (r % (3 << 20)) + 1 : (r % 65536) + 1;
    switch ((r >> 20) % 4) {
      case 0: s.p = static_cast<unsigned char*>(malloc(size)); break;
      case 1:
        s.p = static_cast<unsigned char*>(calloc(1, size));
        for (size_t k = 0; s.p && k < size; k += 61) errors += s.p[k] != 0;
        break;
      case 2: s.p = static_cast<unsigned char*>(aligned_alloc(64, (size + 63) / 64 * 64));
        errors += reinterpret_cast<uintptr_t>(s.p) % 64 != 0;
        break;
      default: {
        void* p = nullptr;
        errors += posix_memalign(&p, 256, size) != 0;
        errors += reinterpret_cast<uintptr_t>(p) % 256 != 0;
        s.p = static_cast<unsigned char*>(p);
      }
    }
    if (!s.p) { ++errors; continue; }
    s.size = size;
    s.mark = static_cast<unsigned char>(r >> 40);
    memset(s.p, s.mark, size);
  }
  for (Slot& s : slots) free(s.p);
  return errors;
}
"""


def test_eight_threads_of_mixed_native_allocations_stay_correct(write, tmp_path):
    import subprocess

    source = tmp_path / "churn.cpp"
    source.write_text(STRESS_SOURCE)
    library = tmp_path / "libchurn.so"
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    script = write("stress.py", f"""
        import ctypes, threading
        from kestrivan import api
        churn = ctypes.CDLL({str(library)!r}).churn
        churn.restype = ctypes.c_long
        errors = []
        api.start_job("stress")
        threads = [threading.Thread(target=lambda n=n: errors.append(churn(n + 1, 400_000))) for n in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        api.finish_job()
        # A new job resets the tracker, which checks its own books first.
        api.start_job("after")
        api.finish_job()
        print("errors", sum(errors), len(errors))
        """)
    result = run_kestrivan(["run", "--multiple-jobs", "--no-report", str(script)], env=clean_env(), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "errors 0 8"
    assert "internal error" not in result.stderr.lower()
