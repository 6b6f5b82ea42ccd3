"""Forked children are profiled as part of their parent's job: their memory counts in the one
tracker, their threads show in every sampling tick, and neither side can hang the other."""

import json
import os
import re
import time

from support import clean_env, profiler_lines_removed, run_kestrivan

MiB = 1 << 20


def run_job(script, tmp_path, *, timeout=300):
    out = tmp_path / "out"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")), timeout=timeout)
    return result, out


def bytes_per_function(out, names):
    """Peak bytes per function of `names`, each stack counted for the innermost one it passes."""
    totals = {}
    for line in (out / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        for frame in reversed(stack.split(";")):
            match = re.search(r"\((\w+)\)$", frame)
            if match and match.group(1) in names:
                totals[match.group(1)] = totals.get(match.group(1), 0) + int(count)
                break
    return totals


def summary_peak_mib(stderr):
    return float(re.search(r"peak tracked memory ([0-9.]+) MiB", stderr).group(1))


POOL = """
import json, os, time
import multiprocessing as mp
import numpy as np

MiB = 1 << 20
ctx = mp.get_context("fork")
barrier = ctx.Barrier(2)

def parent_hold():
    return np.ones(200 * MiB, dtype=np.uint8)

def child_hold(n):
    block = np.ones(300 * MiB, dtype=np.uint8)
    barrier.wait(timeout=120)
    time.sleep(1.5)  # both children hold at once, across many sampling ticks
    total = int(block[::4096].sum())
    barrier.wait(timeout=120)
    return os.getpid(), total

held = parent_hold()
with ctx.Pool(2) as pool:
    results = pool.map(child_hold, range(2), chunksize=1)
print(json.dumps({"pids": sorted(r[0] for r in results), "totals": [r[1] for r in results]}))
"""


def test_a_fork_pool_is_one_job_with_the_childrens_memory_and_threads(write, tmp_path):
    result, out = run_job(write("pool.py", POOL), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    facts = json.loads(result.stdout.strip().splitlines()[-1])
    assert facts["totals"] == [300 * MiB // 4096] * 2
    assert len(set(facts["pids"])) == 2

    # Memory: the joint peak holds the parent's 200 MiB and both children's 300 MiB, each
    # under the function that allocated it.
    per_function = bytes_per_function(out, {"parent_hold", "child_hold"})
    assert abs(per_function.get("parent_hold", 0) - 200 * MiB) <= 0.02 * 200 * MiB, per_function
    assert abs(per_function.get("child_hold", 0) - 600 * MiB) <= 0.02 * 600 * MiB, per_function
    # The rest of the peak is the interpreter's and numpy's own (tens of MiB, counted once).
    peak = summary_peak_mib(result.stderr)
    assert 0.98 * 800 <= peak <= 800 + 100, peak

    # Runtime: the children's threads were sampled, and each child has its own process view.
    assert "child_hold" in (out / "performance.prof").read_text()
    page = (out / "index.html").read_text()
    for pid in facts["pids"]:
        assert f"Process {pid}" in page, pid
    assert f"Process {os.getpid()}" not in page


TREE = """
import os, sys, time
import numpy as np

MiB = 1 << 20

def grandchild_hold():
    block = np.ones(120 * MiB, dtype=np.uint8)
    time.sleep(1.5)
    return int(block[0])

pid = os.fork()
if pid == 0:
    inner = os.fork()
    if inner == 0:
        grandchild_hold()
        sys.exit(0)
    os.waitpid(inner, 0)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("child status", status)
"""

LEFT_AT_EXIT = """
import os, sys

def left_at_exit():
    # Many separate allocations, each large enough to be recorded at its exact size, most of
    # them still queued when the child exits at once.
    return [bytearray(2_500_000) for _ in range(60)]

pid = os.fork()
if pid == 0:
    kept = left_at_exit()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("child status", status)
"""


def test_a_grandchild_reports_to_the_top_parent(write, tmp_path):
    result, out = run_job(write("tree.py", TREE), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "child status 0\n"
    assert profiler_lines_removed(result.stderr) == ""
    per_function = bytes_per_function(out, {"grandchild_hold"})
    assert abs(per_function.get("grandchild_hold", 0) - 120 * MiB) <= 0.02 * 120 * MiB, per_function
    assert "grandchild_hold" in (out / "performance.prof").read_text()


def test_what_a_child_queued_before_exiting_reaches_the_parent(write, tmp_path):
    result, out = run_job(write("left.py", LEFT_AT_EXIT), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "child status 0\n"
    assert profiler_lines_removed(result.stderr) == ""
    # The child never freed them before its queue was drained: the tracker still holds them.
    per_function = bytes_per_function(out, {"left_at_exit"})
    assert abs(per_function.get("left_at_exit", 0) - 150_000_000) <= 0.02 * 150_000_000, per_function


ENDED = """
import os, sys, time

MiB = 1 << 20

def child_hold():
    return bytearray(80 * MiB)

def parent_after():
    return bytearray(80 * MiB)

for exit_how in ("os._exit", "sys.exit"):
    pid = os.fork()
    if pid == 0:
        held = child_hold()
        # As pool workers end: at once, freeing nothing; or through the interpreter's exit.
        os._exit(0) if exit_how == "os._exit" else sys.exit(0)
    os.waitpid(pid, 0)
time.sleep(0.5)  # the children's connections are seen closed
kept = parent_after()
print("done")
"""


def test_memory_a_child_held_when_it_ended_leaves_the_totals(write, tmp_path):
    result, out = run_job(write("ended.py", ENDED), tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "done\n"
    # One 80 MiB block at a time was ever in use; counting the ended children's would give 160+.
    peak = summary_peak_mib(result.stderr)
    assert 80 <= peak <= 80 + 30, peak
    assert "parent_after" in (out / "peak-memory.prof").read_text() or "child_hold" in (out / "peak-memory.prof").read_text()


STOPPED = """
import os, signal, time
import numpy as np

MiB = 1 << 20

def stopped_child():
    block = np.ones(64 * MiB, dtype=np.uint8)
    os.kill(os.getpid(), signal.SIGSTOP)  # answers no sweep while stopped
    return int(block[0])

pid = os.fork()
if pid == 0:
    stopped_child()
    os._exit(0)
os.waitpid(pid, os.WUNTRACED)
time.sleep(1.0)  # many ticks with a child that never answers
os.kill(pid, signal.SIGCONT)
_, status = os.waitpid(pid, 0)
print("child status", status)
"""


def test_a_child_that_never_answers_does_not_hold_up_the_job(write, tmp_path):
    result, out = run_job(write("stopped.py", STOPPED), tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "child status 0\n"
    assert abs(bytes_per_function(out, {"stopped_child"}).get("stopped_child", 0) - 64 * MiB) <= 0.02 * 64 * MiB
    # The parent kept sampling on schedule: about 1 s of ticks at least.
    assert sum(int(line.rsplit(" ", 1)[1]) for line in (out / "performance.prof").read_text().splitlines()) >= 15


ORPHAN = """
import os, sys, time

pid = os.fork()
if pid == 0:
    time.sleep(1.5)  # the parent finishes its job and exits meanwhile
    data = [bytearray(200_000) for _ in range(500)]  # recorded for nobody: must not pile up
    started = time.monotonic()
    import atexit
    atexit.register(lambda: print(f"child exit took {time.monotonic() - started:.2f}", flush=True))
    sys.exit(0)
print("parent done", flush=True)
"""


def test_a_child_outliving_its_parent_runs_and_exits_normally(write, tmp_path):
    # The run returns once every process holding its output pipes has ended: the child too.
    started = time.monotonic()
    result, out = run_job(write("orphan.py", ORPHAN), tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.startswith("parent done\n"), result.stdout
    assert re.search(r"child exit took [0-9.]+\n$", result.stdout), result.stdout
    assert profiler_lines_removed(result.stderr) == "", result.stderr
    assert (out / "index.html").is_file()
    assert time.monotonic() - started < 100


NOT_THROUGH_PYTHON = """
import ctypes, os, subprocess, sys, threading, time

# A fork made by native code: an unprofiled copy that runs Python, starts a thread and exits.
libc = ctypes.CDLL(None, use_errno=True)
pid = libc.fork()
if pid == 0:
    t = threading.Thread(target=lambda: [bytearray(50_000) for _ in range(2000)])
    t.start()
    t.join()
    data = [bytearray(100_000) for _ in range(300)]
    os._exit(7)
_, status = os.waitpid(pid, 0)
print("native fork", os.waitstatus_to_exitcode(status))

# Launching programs: fork and exec, with and without code run in between (a preexec_fn makes
# subprocess run the before-fork hooks; the pause gives a wrongly profiled child time to report).
print(subprocess.run([sys.executable, "-c", "print('hello')"], capture_output=True, text=True).stdout.strip())
print(subprocess.run(["/bin/true"]).returncode)
print(subprocess.run([sys.executable, "-c", "import os; print(os.environ.get('__KESTRIVAN_IPC_DIRECTORY') is not None)"],
                     capture_output=True, text=True, preexec_fn=lambda: time.sleep(0.5)).stdout.strip())
"""


def test_forks_not_made_through_python_are_left_unprofiled_and_run_normally(write, tmp_path):
    result, out = run_job(write("native_fork.py", NOT_THROUGH_PYTHON), tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "native fork 7\nhello\n0\nTrue\n"
    assert profiler_lines_removed(result.stderr) == ""
    # Only the parent appears in the report.
    assert len(re.findall(r"Process [0-9]+", (out / "index.html").read_text())) == 1
