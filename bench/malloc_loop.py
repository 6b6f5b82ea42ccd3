"""Allocator cost: malloc+free pairs of one size in a tight C loop, and allocation-heavy jobs.

    python bench/malloc_loop.py [--repeat N] [--pairs N] [--size BYTES] [--part {all,loop,jobs,calloc,threads}]

The loop lives in a small shared library built here with g++ and times itself (ns per pair, no
process start-up). It is run
  - from a C program: plain, with a pass-through interposer preloaded (malloc -> __libc_malloc;
    the floor of any interposition), and with Kestrivan's library preloaded (inert: nothing
    initialises it without Python);
  - called once through ctypes from Python: plain python, with the pass-through interposer, under
    `kestrivan run --multiple-jobs` (no job: frame hook and allocator only) and under `kestrivan run`
    (a job, so the sampler runs too).
Every allocation passes the interposed entry points; with the default 64 bytes about one in 16,384
is sampled (one sample per MiB per thread).
Then allocation-heavy Python jobs (numpy temporaries, small objects, both on three threads), plain
vs `kestrivan run`, as wall-time ratios.

`--part calloc`: calloc of 1 GiB and its free, timed in C (µs per pair) with the minor page faults
per pair from getrusage (load-independent), plain, preloaded and inert, and under `kestrivan run`.
`--part threads`: the sampler's CPU time over 5 idle seconds of a job, after 100 and after 60,000
short-lived threads have come and gone (from /proc, the thread named "PerformanceTrac").
"""

from __future__ import annotations

import argparse
import ctypes
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from native_build import build  # noqa: E402
from run import WORKLOADS, clean_env, cpu_timed, interleaved, load, ratios, reported, spread, timed  # noqa: E402
from frame_eval import LAUNCH, build_evaluator  # noqa: E402

HERE = Path(__file__).resolve().parent

LOOP = r"""
#include <cstdlib>
#include <ctime>

// The pointer goes through a volatile so the compiler cannot pair up and drop malloc and free.
static void* volatile sink;

extern "C" double kv_malloc_free_pairs(long pairs, long size) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < pairs; ++i) {
    sink = malloc(static_cast<size_t>(size));
    free(sink);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  return ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / static_cast<double>(pairs);
}
"""

MAIN = r"""
#include <cstdio>
#include <cstdlib>
extern "C" double kv_malloc_free_pairs(long pairs, long size);
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::printf("%.3f\n", kv_malloc_free_pairs(std::atol(argv[1]), std::atol(argv[2])));
}
"""

PASSTHROUGH = r"""
#include <cstddef>
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) { return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { return __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
void* aligned_alloc(size_t a, size_t n) { return __libc_memalign(a, n); }
void* memalign(size_t a, size_t n) { return __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
"""

CALLOC = r"""
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

static void* volatile sink;

// us per calloc+free pair and minor faults per pair, "us faults".
extern "C" const char* kv_calloc_free(long pairs, long size) {
  static char text[64];
  rusage before, after;
  timespec start, end;
  getrusage(RUSAGE_THREAD, &before);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < pairs; ++i) {
    sink = calloc(1, static_cast<size_t>(size));
    free(sink);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  getrusage(RUSAGE_THREAD, &after);
  const double us = ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / 1e3 / pairs;
  __builtin_snprintf(text, sizeof text, "%.3f %.2f", us, double(after.ru_minflt - before.ru_minflt) / pairs);
  return text;
}
"""

CALLOC_MAIN = r"""
#include <cstdio>
#include <cstdlib>
extern "C" const char* kv_calloc_free(long pairs, long size);
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::printf("%s\n", kv_calloc_free(std::atol(argv[1]), std::atol(argv[2])));
}
"""

# Starts N threads that end at once, then idles 5 s inside the job and prints the sampler
# thread's CPU milliseconds over those seconds.
THREAD_CHURN = r"""
import os, sys, threading, time

def sampler_cpu_ms():
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != "PerformanceTrac":
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) * 1000 / tick
        except OSError:
            continue
    raise SystemExit("no sampler thread")

n = int(sys.argv[1])
for start in range(0, n, 500):
    batch = [threading.Thread(target=lambda: None) for _ in range(min(500, n - start))]
    for t in batch:
        t.start()
    for t in batch:
        t.join()
before = sampler_cpu_ms()
time.sleep(5)
print(sampler_cpu_ms() - before)
"""

JOB_WORKLOADS = ["numpy_temps", "objects"]


def library_path() -> str:
    import kestrivan._library as library

    return str(library.library_path())


def child(loop: str, pairs: int, size: int) -> None:
    """Runs inside the measured interpreter."""
    fn = ctypes.CDLL(loop).kv_malloc_free_pairs
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_long, ctypes.c_long]
    print(f"{fn(pairs, size):.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--pairs", type=int, default=20_000_000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--child", nargs=3, metavar=("LIBRARY", "PAIRS", "SIZE"), help=argparse.SUPPRESS)
    parser.add_argument("--part", choices=["all", "loop", "jobs", "calloc", "threads"], default="all")
    parser.add_argument("--job-scale", type=int, default=1, help="repeat the jobs' work this many times")
    parser.add_argument("--cpu", action="store_true", help="jobs: user + system time instead of wall time")
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    if args.part == "calloc":
        calloc_table(args.repeat)
        return
    if args.part == "threads":
        threads_table(args.repeat)
        return

    loop = build("kv_malloc_loop", LOOP, shared=True)
    program = build("kv_malloc_loop_main", MAIN, shared=False, libs=(f":{loop.name}",))
    interposer = build("kv_malloc_passthrough", PASSTHROUGH, shared=True)
    env = clean_env()
    no_report = {**env, "KESTRIVAN_NO_REPORT": "1"}
    n = [str(args.pairs), str(args.size)]
    script = [str(Path(__file__).resolve()), "--child", str(loop), *n]
    variants = {
        "C program, plain": ([str(program), *n], env),
        "C program, pass-through preloaded": ([str(program), *n], {**env, "LD_PRELOAD": str(interposer)}),
        "C program, Kestrivan preloaded (inert)": ([str(program), *n], {**env, "LD_PRELOAD": library_path()}),
        "python, plain": ([sys.executable, *script], env),
        "python, pass-through preloaded": ([sys.executable, *script], {**env, "LD_PRELOAD": str(interposer)}),
        "kestrivan run --multiple-jobs (no job)": ([sys.executable, "-m", "kestrivan", "run", "--multiple-jobs",
                                                    *script], no_report),
        "kestrivan run (one job, sampler on)": ([sys.executable, "-m", "kestrivan", "run", *script], no_report),
    }
    print(load())
    if args.part != "jobs":
        loop_table(variants, args)
    if args.part != "loop":
        job_table(env, no_report, args.repeat, args.job_scale, cpu_timed if args.cpu else timed)
    print(load())


def calloc_table(repeat: int) -> None:
    helper = build("kv_calloc_loop", CALLOC, shared=True)
    program = build("kv_calloc_loop_main", CALLOC_MAIN, shared=False, libs=(f":{helper.name}",))
    env = clean_env()
    pairs, size = "200", str(1 << 30)
    import tempfile

    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write("import ctypes, sys\nf = ctypes.CDLL(sys.argv[1]).kv_calloc_free\nf.restype = ctypes.c_char_p\n"
                "f.argtypes = [ctypes.c_long, ctypes.c_long]\nprint(f(int(sys.argv[2]), int(sys.argv[3])).decode())\n")
    script = [f.name, str(helper), pairs, size]
    variants = {
        "C program, plain": ([str(program), pairs, size], env),
        "C program, Kestrivan preloaded (inert)": ([str(program), pairs, size], {**env, "LD_PRELOAD": library_path()}),
        "python, plain": ([sys.executable, *script], env),
        "kestrivan run (tracking, sampled)": ([sys.executable, "-m", "kestrivan", "run", *script],
                                              {**env, "KESTRIVAN_NO_REPORT": "1"}),
    }
    import subprocess

    def both(argv: list[str], env: dict[str, str]) -> tuple[float, float]:
        done = subprocess.run(argv, env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        us, faults = done.stdout.split()[-2:]
        return float(us), float(faults)

    figures = interleaved(variants, repeat, measure=both)
    print(load())
    print(f"calloc(1, 1 GiB) + free, {pairs} pairs per run: us per pair and minor faults per pair, median [min..max]")
    for name, values in figures.items():
        print(f"  {name:<40} {spread([v[0] for v in values])} us   {spread([v[1] for v in values])} faults")


def threads_table(repeat: int) -> None:
    import tempfile

    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(THREAD_CHURN)
    env = {**clean_env(), "KESTRIVAN_NO_REPORT": "1"}
    variants = {f"{n} threads before": ([sys.executable, "-m", "kestrivan", "run", f.name, str(n)], env)
                for n in (100, 60_000)}
    figures = interleaved(variants, repeat, measure=reported)
    print(load())
    print("sampler CPU ms over 5 idle seconds of a job: median [min..max]")
    for name, values in figures.items():
        print(f"  {name:<24} {spread(values)}")


def loop_table(variants: dict, args: argparse.Namespace) -> None:
    print(f"malloc({args.size}) + free, {args.pairs} pairs per run, ns per pair: median [min..max]")
    results = interleaved(variants, args.repeat, measure=reported)
    floor = results["python, pass-through preloaded"]
    for name, values in results.items():
        extra = ""
        if name.startswith("kestrivan"):
            extra = f"  vs pass-through in python: {spread(ratios(values, floor))}"
        print(f"  {name:<40} {spread(values)}{extra}")


def job_table(env: dict[str, str], no_report: dict[str, str], repeat: int, scale: int, measure) -> None:
    # The frame hook's floor (any evaluator costs CPython its inlined calls) is measured alongside,
    # so what the allocator and the sampler add can be told apart from it.
    evaluator = build_evaluator("kv_passthrough_eval")
    launch = LAUNCH.format(dir=str(evaluator.parent), name="kv_passthrough_eval")
    kind = "cpu" if measure is cpu_timed else "wall"
    print(f"allocation-heavy jobs, {kind} time s: median [min..max]; ratios per interleaved round")
    for name in JOB_WORKLOADS:
        target = [str(WORKLOADS / f"{name}.py"), str(scale)]
        times = interleaved({
            "plain": ([sys.executable, *target], env),
            "floor": ([sys.executable, "-c", launch, *target], env),
            "profiled": ([sys.executable, "-m", "kestrivan", "run", *target], no_report),
        }, repeat, measure)
        print(f"  {name:<12} plain {spread(times['plain'])}  pass-through evaluator {spread(times['floor'])}  "
              f"profiled {spread(times['profiled'])}")
        print(f"  {'':<12} profiled/plain {spread(ratios(times['profiled'], times['plain']))}  "
              f"profiled/pass-through {spread(ratios(times['profiled'], times['floor']))}")


if __name__ == "__main__":
    main()
