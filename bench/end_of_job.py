"""The end of a job: from the program's last line to its process exit, under `kestrivan run`.

    python bench/end_of_job.py [--repeat N] [--variant LABEL=DIR ...] [case ...]

Cases (each a real program run in process mode, report and local copy written, nothing uploaded):
  threads  500 threads, each 200 frames deep, sleeping 2 s
  deep     a 50,000-deep recursion (about 2 s on the way down, 1 s asleep at the bottom)
  forks    400 forked children, 8 at a time, each working about 50 ms and sleeping 100 ms
  worst    10,000 distinct sampled allocation stacks and 20 threads changing their stacks every few
           ms for 47 s (the workload of report_end_to_end.py, in process mode)
  example  examples/batch_job.py
  small    a job that sums a range: the end-of-job CPU of a small job

Per case and variant, medians [min..max] over the rounds of:
  end      wall seconds from the program's last line to its exit (report, archive, local copy)
  end cpu  user + system seconds of the same span (the process and the children it reaped)
  files / archive / local   the library's own split of the end (its debug log): writing the report
           files, compressing and encrypting the archive, writing the local copy
  bytes    the archive's size
  memory   the process's peak resident memory, its resident memory at the last line, and how far
           the end of the job raised the peak above what it had been by then

--variant LABEL=DIR runs the cases with DIR (a directory holding a `kestrivan` package, such as a
copy of an older build's installed package) first on the module path; LABEL=installed, or no
--variant at all, uses the installed package. Variants run interleaved, after --warmup rounds (1).
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import clean_env, load  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# Printed as the program's last line: wall clock, own plus reaped children's CPU, resident KiB.
MARKER = """
def _kv_end_marker():
    import resource, time
    cpu = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        cpu += usage.ru_utime + usage.ru_stime
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    rss, hwm = (int(fields[name].split()[0]) for name in ("VmRSS", "VmHWM"))
    print(f"KV_END {time.time():.6f} {cpu:.6f} {rss} {hwm}", flush=True)
"""

PROGRAMS = {
    "threads": MARKER + """
import sys, threading, time
sys.setrecursionlimit(10_000)

def nest(depth, ready, go):
    if depth:
        return nest(depth - 1, ready, go)
    ready.release()
    go.wait()
    time.sleep(2)

ready = threading.Semaphore(0)
go = threading.Event()
threads = [threading.Thread(target=nest, args=(198, ready, go)) for _ in range(500)]
for t in threads:
    t.start()
for _ in threads:
    ready.acquire()
go.set()
for t in threads:
    t.join()
_kv_end_marker()
""",
    "deep": MARKER + """
import sys, time
sys.setrecursionlimit(60_000)

def down(depth):
    if depth == 0:
        time.sleep(1)
        return 0
    total = 0
    for i in range(300):
        total += i
    return down(depth - 1) + 1

down(50_000)
_kv_end_marker()
""",
    "forks": MARKER + """
import os, time

def work():
    total = 0
    for i in range(400_000):
        total += i * i
    time.sleep(0.1)
    return total

running = set()
for _ in range(400):
    if len(running) >= 8:
        pid, _status = os.wait()
        running.discard(pid)
    pid = os.fork()
    if pid == 0:
        work()
        os._exit(0)
    running.add(pid)
while running:
    pid, _status = os.wait()
    running.discard(pid)
_kv_end_marker()
""",
    "worst": MARKER + f"""
import sys, tempfile, threading, time
from pathlib import Path
sys.path.insert(0, {str(HERE)!r})
import report_end_to_end as bench

work = Path(tempfile.mkdtemp(prefix="kv-worst-"))
sys.path.insert(0, str(work))
bench.generated_module(work, 10_000)
import kv_bench_generated
keep = []
for allocate in kv_bench_generated.ALL:
    allocate(keep)
until = time.monotonic() + 47
threads = [threading.Thread(target=bench.worker, args=(i, until, 0)) for i in range(20)]
for t in threads:
    t.start()
for t in threads:
    t.join()
keep.clear()
_kv_end_marker()
""",
    "example": MARKER + f"""
import runpy, sys
sys.argv = ["batch_job.py"]
runpy.run_path({str(ROOT / "examples" / "batch_job.py")!r}, run_name="__main__")
_kv_end_marker()
""",
    "small": MARKER + """
total = sum(range(100_000))
_kv_end_marker()
""",
}

SPLITS = {
    "files": re.compile(r"Report files written in ([0-9.]+) s"),
    "archive": re.compile(r"Archive finished in ([0-9.]+) s \((\d+) bytes\)"),
    "local": re.compile(r"Local report written in ([0-9.]+) s"),
}


def run_case(program: Path, package_dir: str | None, work: Path) -> dict[str, float]:
    tmp = work / "tmp"
    tmp.mkdir(exist_ok=True)
    env = {**clean_env(), "TMPDIR": str(tmp), "KESTRIVAN_LOG": "debug",
           "KESTRIVAN_OUTPUT_PATH": str(work / "report")}
    if package_dir:
        env["PYTHONPATH"] = package_dir
    with open(work / "out", "w+") as out, open(work / "err", "w+") as err:
        process = subprocess.Popen([sys.executable, "-m", "kestrivan", "run", str(program)], env=env,
                                   stdout=out, stderr=err, cwd=work)
        _, status, usage = os.wait4(process.pid, 0)
        exited = time.time()
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    ends = [line.split() for line in stdout.splitlines() if line.startswith("KV_END ")]
    if process.returncode != 0 or not ends:
        raise SystemExit(f"{program.name} failed with status {process.returncode}:\n{stderr[-3000:]}")
    _, last_line, cpu_at_end, rss_at_end, hwm_at_end = ends[-1]
    figures = {
        "end": exited - float(last_line),
        "end cpu": usage.ru_utime + usage.ru_stime - float(cpu_at_end),
        "peak MiB": usage.ru_maxrss / 1024,
        "rss at end MiB": int(rss_at_end) / 1024,
        # What the end of the job added to the process's peak (0: the peak came before).
        "end peak+ MiB": max(0, usage.ru_maxrss - int(hwm_at_end)) / 1024,
    }
    for name, pattern in SPLITS.items():
        if match := pattern.search(stderr):
            figures[name] = float(match.group(1))
            if name == "archive":
                figures["bytes"] = float(match.group(2))
    return figures


def summary(values: list[float]) -> str:
    return f"{statistics.median(values):9.3f} [{min(values):.3f}..{max(values):.3f}]"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted")
    parser.add_argument("--variant", action="append", default=[], help="LABEL=DIR with a kestrivan package")
    parser.add_argument("cases", nargs="*", default=list(PROGRAMS))
    args = parser.parse_args()
    variants = dict(v.split("=", 1) for v in args.variant) or {"installed": ""}
    variants = {label: (None if d in ("", "installed") else str(Path(d).resolve())) for label, d in variants.items()}

    with tempfile.TemporaryDirectory(prefix="kv-endjob-") as scratch:
        for case in args.cases:
            program = Path(scratch) / f"{case}_job.py"
            program.write_text(PROGRAMS[case])
            results: dict[str, list[dict[str, float]]] = {label: [] for label in variants}
            print(f"== {case}  {load()}", flush=True)
            for round_ in range(args.warmup + args.repeat):
                for label, package_dir in variants.items():
                    with tempfile.TemporaryDirectory(dir=scratch) as work:
                        figures = run_case(program, package_dir, Path(work))
                    if round_ >= args.warmup:
                        results[label].append(figures)
            for label, rounds in results.items():
                print(f"  {label}:")
                for key in rounds[0]:
                    values = [r[key] for r in rounds if key in r]
                    if key == "bytes":
                        print(f"    {key:15} {statistics.median(values) / 1e6:9.2f} MB")
                    else:
                        print(f"    {key:15} {summary(values)}")
            print(f"   {load()}", flush=True)


if __name__ == "__main__":
    main()
