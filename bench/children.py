"""Child processes: what forwarding costs a forked child, and a fork pool as a whole.

    python bench/children.py [--repeat N] [--part {forwarding,pool,all}] [--pool-seconds S]

forwarding: an allocation-heavy piece of work (numpy temporaries, many buffers and small objects),
its CPU time (helper threads included) measured by the program itself, run (1) under plain python, (2) profiled in the profiled parent itself,
(3) profiled in a forked child whose every tracking command crosses the socket to the parent.
(3)/(1) is what a profiled child pays; (3)/(2) is the forwarding's own share.

pool: a `multiprocessing` fork pool of 2 workers doing about S seconds of mixed work (objects,
dicts, JSON, numpy), plain python against `kestrivan run`, wall time of the whole run.

Variants run interleaved (A B C A B C ...) after a warm-up; medians with [min..max] and per-round
ratios are printed. The child sweep's own cost is measured natively: bench/ipc/run.sh.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import clean_env, cpu_timed, interleaved, load, ratios, reported, spread, timed  # noqa: E402

FORWARDING = """
import os, sys, time
import numpy as np

def work():
    # CPU seconds of this process, its helper threads included: a child's forwarding thread counts.
    start = time.process_time()
    for _ in range(40):
        a = np.ones(2_000_000)
        b = a * 2.5 + 1
        del a, b
        chunks = [bytearray(20_000 + i % 7 * 1000) for i in range(3000)]
        rows = [{"k": i, "v": str(i)} for i in range(20_000)]
        del chunks, rows
    return time.process_time() - start

if sys.argv[1] == "child":
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, str(work()).encode())
        os._exit(0)
    os.close(w)
    seconds = float(os.read(r, 100))
    os.waitpid(pid, 0)
else:
    seconds = work()
print(seconds)
"""

POOL = """
import json, sys, time
import multiprocessing as mp
import numpy as np

def task(seed):
    orders = [{"id": i, "items": [{"sku": f"S{i}-{k}", "q": k} for k in range(5)]} for i in range(2000)]
    text = json.dumps(orders)
    total = sum(len(o["items"]) for o in json.loads(text))
    a = np.random.default_rng(seed).random(300_000)
    return total + float((a * a).sum())

if __name__ == "__main__":
    if sys.argv[1] == "calibrate":
        # Tasks for about SECONDS of work on 2 workers, measured once under plain python.
        start = time.perf_counter()
        for i in range(5):
            task(i)
        print(max(2, int(2 * float(sys.argv[2]) / ((time.perf_counter() - start) / 5))))
    else:
        with mp.get_context("fork").Pool(2) as pool:
            pool.map(task, range(int(sys.argv[1])), chunksize=4)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--part", choices=["forwarding", "pool", "all"], default="all")
    parser.add_argument("--pool-seconds", type=float, default=10.0)
    args = parser.parse_args()
    work_dir = Path(tempfile.mkdtemp(prefix="kestrivan-bench-children-"))
    plain = clean_env()
    kv = [sys.executable, "-m", "kestrivan", "run", "--no-report"]
    print(load())

    if args.part in ("forwarding", "all"):
        script = work_dir / "forwarding.py"
        script.write_text(FORWARDING)
        runs = interleaved(
            {
                "plain": ([sys.executable, str(script), "parent"], plain),
                "profiled parent": (kv + [str(script), "parent"], plain),
                "profiled child": (kv + [str(script), "child"], plain),
            },
            args.repeat,
            measure=reported,
        )
        print("forwarding: CPU seconds of allocation-heavy work, as the program measured them")
        for name, values in runs.items():
            print(f"  {name:16s} {spread(values)}")
        print(f"  child / plain           {spread(ratios(runs['profiled child'], runs['plain']))}")
        print(f"  child / profiled parent {spread(ratios(runs['profiled child'], runs['profiled parent']))}")

    if args.part in ("pool", "all"):
        script = work_dir / "pool.py"
        script.write_text(POOL)
        tasks = subprocess.run([sys.executable, str(script), "calibrate", str(args.pool_seconds)], env=plain,
                               check=True, capture_output=True, text=True).stdout.strip()
        variants = {
            "plain": ([sys.executable, str(script), tasks], plain),
            "profiled": (kv + [str(script), tasks], plain),
        }
        runs = interleaved(variants, args.repeat, measure=timed)
        print("pool: wall seconds of a 2-worker fork pool")
        for name, values in runs.items():
            print(f"  {name:16s} {spread(values)}")
        print(f"  profiled / plain {spread(ratios(runs['profiled'], runs['plain']))}")
        cpu = interleaved({"plain": variants["plain"], "profiled": variants["profiled"]}, args.repeat, measure=cpu_timed)
        print("pool: CPU seconds (user + system, all processes), steadier on a loaded machine")
        for name, values in cpu.items():
            print(f"  {name:16s} {spread(values)}")
        print(f"  profiled / plain {spread(ratios(cpu['profiled'], cpu['plain']))}")
    print(load())


if __name__ == "__main__":
    main()
