"""The two ways of capturing call stacks against plain python: the frame hook and frame reading.

    python bench/stack_capture.py [--repeat N] [--wall] [--part {workloads,tick,sampled,greenlets,all}] [workload ...]

workloads: each workload runs as plain python, as `kestrivan run --no-report` with
KESTRIVAN_STACK_CAPTURE=hook and with =frames (memory sampling and the runtime sampler on, no
report), interleaved round by round. Figures are process CPU seconds (user + system of the whole
process tree) unless --wall. The ratios are per round against plain python; "frames/hook" compares
the two modes directly. The "program" columns run what the launcher executes (the profiled
program's own process, captured once per mode) without the launcher's own interpreter start.

tick: the runtime sampler's CPU time per 47 ms tick (its thread's own scheduler account) while 100
threads wait 30 frames deep; everything the tick does is in it (the /proc reads of thread states too).

sampled: the allocator's sampled path, with every allocation sampled
(KESTRIVAN_SAMPLE_EVERY_ALLOCATION=1): CPU microseconds per 4 KiB allocation made 30 frames deep,
as the program measures itself.

greenlets: CPU microseconds per greenlet switch between two greenlets 1000 frames deep, also under
plain python.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import WORKLOADS, clean_env, cpu_timed, interleaved, load, ratios, reported, spread, timed  # noqa: E402

HERE = Path(__file__).resolve().parent

CASES = {
    "fib(30)": [str(HERE / "frame_hook.py"), "30"],
    "mixed(400)": [str(WORKLOADS / "mixed.py"), "400"],
    "text": [str(WORKLOADS / "text.py")],
    "calls": [str(WORKLOADS / "calls.py")],
    "objects": [str(WORKLOADS / "objects.py")],
    "allocations": [str(WORKLOADS / "allocations.py")],
    "startup": [str(WORKLOADS / "startup.py")],
}

TICK = """
import os, sys, threading, time

SECONDS = float(sys.argv[1])
ready = threading.Barrier(101)
done = threading.Event()

def deep(n):
    if n == 0:
        ready.wait()
        done.wait()
        return
    deep(n - 1)

threads = [threading.Thread(target=deep, args=(28,)) for _ in range(100)]
for t in threads:
    t.start()
ready.wait()

def sampler_ns():
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            if f.read().strip() == "PerformanceTrac":
                with open(f"/proc/self/task/{tid}/schedstat") as f:
                    return int(f.read().split()[0])
    raise SystemExit("no sampler thread")

start, began = sampler_ns(), time.monotonic()
time.sleep(SECONDS)
spent, elapsed = sampler_ns() - start, time.monotonic() - began
done.set()
for t in threads:
    t.join()
print(spent / 1000 / (elapsed / 0.047))
"""

SAMPLED = """
import time

def deep(n):
    if n == 0:
        began = time.process_time()
        for _ in range(20000):
            bytearray(4096)
        return (time.process_time() - began) / 20000 * 1e6
    return deep(n - 1)

print(deep(30))
"""

GREENLETS = """
import sys, time
import greenlet

sys.setrecursionlimit(10000)
SWITCHES = 300000

def deep(n, body):
    return body() if n == 0 else deep(n - 1, body)

def pong():
    while True:
        main.switch()

def ping():
    began = time.process_time()
    for _ in range(SWITCHES):
        other.switch()
    return (time.process_time() - began) / (2 * SWITCHES) * 1e6

main = greenlet.getcurrent()
other = greenlet.greenlet(lambda: deep(1000, pong))
print(deep(1000, ping))
"""


def program(directory: Path, name: str, text: str) -> str:
    path = directory / name
    path.write_text(text)
    return str(path)


def modes(args, env, script, extra_env=None):
    extra_env = extra_env or {}
    return {
        mode: ([sys.executable, "-m", "kestrivan", "run", "--no-report", *script],
               {**env, **extra_env, "KESTRIVAN_STACK_CAPTURE": mode})
        for mode in ("hook", "frames")
    }


def self_measured(args, env, title: str, script: list[str], extra_env=None, plain=False) -> None:
    variants = modes(args, env, script, extra_env)
    if plain:
        variants["plain"] = ([sys.executable, *script], env)
    times = interleaved(variants, args.repeat, measure=reported)
    print(f"{title:<34} {spread(times['hook']):>24} {spread(times['frames']):>24} "
          f"{spread(ratios(times['frames'], times['hook'])):>22}"
          + (f"   plain {spread(times['plain'])}, frames/plain {spread(ratios(times['frames'], times['plain']))}"
             if plain else ""), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--wall", action="store_true", help="wall time instead of CPU time")
    parser.add_argument("--part", choices=("workloads", "tick", "sampled", "greenlets", "all"), default="all")
    parser.add_argument("--seconds", type=float, default=5.0, help="sampling time of the tick part")
    parser.add_argument("workloads", nargs="*", help=f"a subset of {', '.join(CASES)}")
    args = parser.parse_args()
    env = clean_env()
    directory = Path(tempfile.mkdtemp(prefix="kv-bench-capture-"))
    if args.part in ("tick", "sampled", "greenlets", "all"):
        print(load())
        print(f"{'figure (median [min..max])':<34} {'hook':>24} {'frames':>24} {'frames/hook':>22}")
    if args.part in ("tick", "all"):
        self_measured(args, env, "sampler tick, 100x30 frames, us",
                      [program(directory, "tick.py", TICK), str(args.seconds)])
    if args.part in ("sampled", "all"):
        self_measured(args, env, "sampled allocation, 30 frames, us", [program(directory, "sampled.py", SAMPLED)],
                      {"KESTRIVAN_SAMPLE_EVERY_ALLOCATION": "1"})
    if args.part in ("greenlets", "all"):
        self_measured(args, env, "greenlet switch, 1000 frames, us", [program(directory, "greenlets.py", GREENLETS)],
                      plain=True)
    if args.part not in ("workloads", "all"):
        return

    def profiled(mode: str, script: list[str]):
        return [sys.executable, "-m", "kestrivan", "run", "--no-report", *script], {**env, "KESTRIVAN_STACK_CAPTURE": mode}

    def program_stage(mode: str, script: list[str]):
        """What the launcher executes (the profiled program's own process), captured once, so the
        launcher's interpreter start can be told apart from the profiling's cost."""
        captured = directory / f"exec-{mode}.json"
        capture = ("import json, os, sys\n"
                   "def execve(path, argv, env):\n"
                   f"    open({str(captured)!r}, 'w').write(json.dumps([list(argv), dict(env)]))\n"
                   "    sys.exit(0)\n"
                   "os.execve = execve\n"
                   "from kestrivan.__main__ import main\n"
                   "main(sys.argv[1:])\n")
        argv, run_env = profiled(mode, script)
        subprocess.run([sys.executable, "-c", capture, *argv[3:]], env=run_env, check=True)
        return json.loads(captured.read_text())

    print(load())
    print(f"{'wall' if args.wall else 'cpu'} seconds: median [min..max] over {args.repeat} interleaved rounds")
    print("'program': the profiled process alone, without the launcher's own interpreter start")
    print(f"{'workload':<12} {'plain s':>22} {'hook/plain':>22} {'frames/plain':>22} {'frames/hook':>22} "
          f"{'program hook/plain':>22} {'program frames/plain':>22}")
    for name in args.workloads or CASES:
        script = CASES[name]
        times = interleaved({
            "plain": ([sys.executable, *script], env),
            "hook": profiled("hook", script),
            "frames": profiled("frames", script),
            "program hook": program_stage("hook", script),
            "program frames": program_stage("frames", script),
        }, args.repeat, measure=timed if args.wall else cpu_timed)
        print(f"{name:<12} {spread(times['plain']):>22} {spread(ratios(times['hook'], times['plain'])):>22} "
              f"{spread(ratios(times['frames'], times['plain'])):>22} "
              f"{spread(ratios(times['frames'], times['hook'])):>22} "
              f"{spread(ratios(times['program hook'], times['plain'])):>22} "
              f"{spread(ratios(times['program frames'], times['plain'])):>22}", flush=True)
    print(load())


if __name__ == "__main__":
    main()
