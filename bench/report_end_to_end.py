"""Report cost end to end: the time `kestrivan.api.finish_job()` takes to write the local report of a
big job, and the size of its encrypted archive.

    python bench/report_end_to_end.py [--seconds 50] [--stacks 10000] [--threads 20] [--repeat 1] [--phase-ms 0]
                                      [--offline-report]

Runs itself under `kestrivan run --multiple-jobs` and, inside one job:
  - calls 10,000 generated functions (one module written to a temporary directory, so source lines
    are real), each allocating an untouched 1.2 MB numpy buffer: every allocation is over 1 MiB,
    hence sampled, and all are kept to the end, so the peak snapshot holds 10,000 distinct stacks;
  - runs 20 Python threads for --seconds, alternating computing and sleeping at varying depths
    (at 47 ms per slice, 50 s gives about 1000 timeline entries per thread); by default the stack
    changes every few milliseconds, the worst case for the timelines (no two adjacent entries
    merge); --phase-ms keeps each activity for that long, as the threads of a batch job usually do;
then times finish_job(), which writes the report, packs and encrypts the archive (no storage
credentials, so nothing is uploaded) and unpacks it into the output directory. The archive is a
temporary file deleted afterwards: this runner watches the job's private temporary directory and
records the largest size the file reached. The library's debug log (on standard error) splits the
time into writing the report files, finishing the archive and writing the local copy.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import clean_env, load  # noqa: E402


def generated_module(directory: Path, stacks: int) -> Path:
    lines = ["import numpy as np", ""]
    for i in range(stacks):
        lines += [f"def allocate_{i}(keep):", "    keep.append(np.empty(1_200_000, dtype=np.uint8))", ""]
    lines += [f"ALL = [{', '.join(f'allocate_{i}' for i in range(stacks))}]", ""]
    path = directory / "kv_bench_generated.py"
    path.write_text("\n".join(lines))
    return path


def busy(depth: int) -> int:
    if depth:
        return busy(depth - 1)
    total = 0
    for i in range(20_000):
        total += i * i
    return total


def idle(depth: int) -> None:
    if depth:
        return idle(depth - 1)
    time.sleep(0.02)


def worker(index: int, until: float, phase_ms: float) -> None:
    step = 0
    while time.monotonic() < until:
        depth = (index + step) % 12
        # One activity at one depth for a phase: with no phase, every step (a few ms to 20 ms)
        # changes the stack, so no two time slices of a thread show the same one.
        phase_end = time.monotonic() + phase_ms / 1000
        while True:
            if step % 3 == 0:
                busy(depth)
            else:
                idle(depth)
            if time.monotonic() >= phase_end:
                break
        step += 1


def largest_archive(directory: Path, process: subprocess.Popen) -> int:
    largest = 0
    while process.poll() is None:
        for path in directory.glob("kestrivan-report-*"):
            try:
                largest = max(largest, path.stat().st_size)
            except FileNotFoundError:
                pass
        time.sleep(0.002)
    return largest


def child(args: argparse.Namespace) -> None:
    import kestrivan.api as api

    work = Path(args.child)
    sys.path.insert(0, str(work))
    generated_module(work, args.stacks)
    import kv_bench_generated

    api.start_job("bench-report", output_path=work / "report")
    keep: list = []
    for allocate in kv_bench_generated.ALL:
        allocate(keep)
    until = time.monotonic() + args.seconds
    threads = [threading.Thread(target=worker, args=(i, until, args.phase_ms)) for i in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    start = time.perf_counter()
    api.finish_job()
    elapsed = time.perf_counter() - start
    keep.clear()
    report = work / "report"
    files = [p for p in report.rglob("*") if p.is_file()]
    print(f"report files {len(files)}, {sum(p.stat().st_size for p in files)} bytes")
    for p in sorted(files, key=lambda p: -p.stat().st_size)[:6]:
        print(f"  {p.relative_to(report)} {p.stat().st_size} bytes")
    print(f"finish_job seconds {elapsed:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=50)
    parser.add_argument("--stacks", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--phase-ms", type=float, default=0,
                        help="how long each thread keeps one activity and depth (0: changes every few ms)")
    parser.add_argument("--offline-report", action="store_true", help="also write the local copy's offline page")
    parser.add_argument("--keep", type=Path, help="copy the last report directory here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    times = []
    for _ in range(args.repeat):
        print(load())
        with tempfile.TemporaryDirectory(prefix="kv-bench-") as work:
            # The archive is written to the temporary directory; a private one is watched alone.
            tmp = Path(work) / "tmp"
            tmp.mkdir()
            # Debug logging adds the library's own split of that time: report files, archive, local copy.
            env = {**clean_env(), "TMPDIR": str(tmp), "KESTRIVAN_LOG": "debug"}
            options = ["--multiple-jobs", *(["--offline-report"] if args.offline_report else [])]
            argv = [sys.executable, "-m", "kestrivan", "run", *options, str(Path(__file__).resolve()),
                    "--child", work, "--seconds", str(args.seconds), "--stacks", str(args.stacks),
                    "--threads", str(args.threads), "--phase-ms", str(args.phase_ms)]
            with tempfile.TemporaryFile("w+") as out:
                process = subprocess.Popen(argv, env=env, stdout=out, text=True)
                archive = largest_archive(tmp, process)
                if process.returncode != 0:
                    raise SystemExit(f"the profiled program failed with status {process.returncode}")
                out.seek(0)
                text = out.read()
            print(text, end="")
            print(f"archive bytes {archive}")
            times.append(float(text.split()[-1]))
            if args.keep:
                shutil.rmtree(args.keep, ignore_errors=True)
                shutil.copytree(Path(work) / "report", args.keep)
    print(load())
    print(f"finish_job seconds: median {statistics.median(times):.3f} [{min(times):.3f}..{max(times):.3f}] "
          f"over {len(times)} runs")


if __name__ == "__main__":
    main()
