"""Benchmark runner: each workload under plain python and under `kestrivan run`, interleaved.

    python bench/run.py [--repeat N] [--multiple-jobs] [--cpu] [--report] [--capture MODE] [workload ...]

Runs A (profiled) and B (plain) in turn, A B A B ..., after one warm-up each, and prints per
workload the median wall time of each and the median, minimum and maximum of the per-pair ratio
A/B. Absolute times on shared machines are noisy; the paired ratio is the figure to quote.
With --multiple-jobs no job is started, so only the frame hook and the allocator run. --cpu times
the process tree's CPU (user + system) instead of wall time, --report has each profiled run write
its report (into a temporary directory) as a user's run does, and --capture sets
KESTRIVAN_STACK_CAPTURE for the profiled runs (the default mode otherwise).

Other benchmarks import `interleaved` and `clean_env` to time their own variants the same way.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKLOADS = HERE / "workloads"

Command = tuple[list[str], dict[str, str]]


def clean_env() -> dict[str, str]:
    """The environment without any profiler setting, so the baseline runs unprofiled."""
    return {k: v for k, v in os.environ.items() if "KESTRIVAN" not in k and k != "LD_PRELOAD"}


def timed(argv: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def cpu_timed(argv: list[str], env: dict[str, str]) -> float:
    """User + system seconds of the child and everything it waited for; steadier than wall time
    on a loaded machine."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def reported(argv: list[str], env: dict[str, str]) -> float:
    """The figure the program measured itself: the last line of its standard output."""
    done = subprocess.run(argv, env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return float(done.stdout.split()[-1])


def interleaved(variants: dict[str, Command], repeat: int, measure=timed) -> dict[str, list[float]]:
    """Figures of each variant (wall times by default), run in turn: one warm-up each, then `repeat`
    rounds."""
    for argv, env in variants.values():
        measure(argv, env)
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(repeat):
        for name, (argv, env) in variants.items():
            times[name].append(measure(argv, env))
    return times


def ratios(a: list[float], b: list[float]) -> list[float]:
    return [x / y for x, y in zip(a, b)]


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3f} [{min(values):.3f}..{max(values):.3f}]"


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min), {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--multiple-jobs", action="store_true")
    parser.add_argument("--cpu", action="store_true")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--capture", choices=["frames", "hook"])
    parser.add_argument("workloads", nargs="*")
    args = parser.parse_args()

    names = args.workloads or sorted(p.stem for p in WORKLOADS.glob("*.py"))
    env = clean_env()
    profiled_env = dict(env) if args.report else {**env, "KESTRIVAN_NO_REPORT": "1"}
    if args.capture:
        profiled_env["KESTRIVAN_STACK_CAPTURE"] = args.capture
    reports = tempfile.TemporaryDirectory(prefix="kestrivan-bench-")
    extra = ["--multiple-jobs"] if args.multiple_jobs else []
    if args.report:
        extra += ["--output-path", reports.name]
    measure = cpu_timed if args.cpu else timed
    print(load())
    print(f"{'workload':<24} {'profiled s':>11} {'plain s':>9} {'ratio median':>13} {'min':>6} {'max':>6}")
    for name in names:
        script = str(WORKLOADS / f"{name}.py")
        times = interleaved({
            "profiled": ([sys.executable, "-m", "kestrivan", "run", *extra, script], profiled_env),
            "plain": ([sys.executable, script], env),
        }, args.repeat, measure)
        r = ratios(times["profiled"], times["plain"])
        print(f"{name:<24} {statistics.median(times['profiled']):>11.3f} {statistics.median(times['plain']):>9.3f} "
              f"{statistics.median(r):>13.3f} {min(r):>6.3f} {max(r):>6.3f}")
    print(load())


if __name__ == "__main__":
    main()
