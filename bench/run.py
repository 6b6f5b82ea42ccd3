"""Benchmark runner: each workload under plain python and under `kestrivan run`, interleaved.

    python bench/run.py [--repeat N] [workload ...]

Runs A (profiled) and B (plain) in turn, A B A B ..., after one warm-up each, and prints per
workload the median wall time of each and the median, minimum and maximum of the per-pair ratio
A/B. Absolute times on shared machines are noisy; the paired ratio is the figure to quote.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKLOADS = HERE / "workloads"


def timed(argv: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("workloads", nargs="*")
    args = parser.parse_args()

    names = args.workloads or sorted(p.stem for p in WORKLOADS.glob("*.py"))
    env = {k: v for k, v in os.environ.items() if "KESTRIVAN" not in k and k != "LD_PRELOAD"}
    profiled_env = {**env, "KESTRIVAN_NO_REPORT": "1"}
    print(f"{'workload':<24} {'profiled s':>11} {'plain s':>9} {'ratio median':>13} {'min':>6} {'max':>6}")
    for name in names:
        script = str(WORKLOADS / f"{name}.py")
        profiled = [sys.executable, "-m", "kestrivan", "run", script]
        plain = [sys.executable, script]
        timed(profiled, profiled_env)
        timed(plain, env)
        a_times, b_times, ratios = [], [], []
        for _ in range(args.repeat):
            a = timed(profiled, profiled_env)
            b = timed(plain, env)
            a_times.append(a)
            b_times.append(b)
            ratios.append(a / b)
        print(f"{name:<24} {statistics.median(a_times):>11.3f} {statistics.median(b_times):>9.3f} "
              f"{statistics.median(ratios):>13.3f} {min(ratios):>6.3f} {max(ratios):>6.3f}")


if __name__ == "__main__":
    main()
