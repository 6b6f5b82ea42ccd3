"""Forked children of a profiled program run on correctly, without the parent's job or locks."""

import re

from support import clean_env, run_kestrivan

POOL = """
import json, os, threading
import multiprocessing as mp
from kestrivan import api

def work(n):
    jobs = api._load_module("_kestrivan_jobs")
    return n * n, jobs.is_parent_process(), jobs.job_status(), os.getpid()

def sampler_busy():
    # Keeps the parent's sampler and allocator busy while children are forked.
    for _ in range(200):
        [bytearray(20_000) for _ in range(20)]

t = threading.Thread(target=sampler_busy)
t.start()
with mp.get_context("fork").Pool(4) as pool:
    results = pool.map(work, range(40))
t.join()
print(json.dumps({
    "squares": [r[0] for r in results],
    "children_are_parents": any(r[1] for r in results),
    "child_statuses": sorted({json.dumps(r[2]) for r in results}),
    "child_pids_differ": all(r[3] != os.getpid() for r in results),
}))
"""


def test_fork_pool_children_are_fresh_and_the_parent_reports_once(write, tmp_path):
    script = write("pool.py", POOL)
    out = tmp_path / "out"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")), timeout=180)
    assert result.returncode == 0, result.stderr
    import json

    facts = json.loads(result.stdout.strip().splitlines()[-1])
    assert facts["squares"] == [n * n for n in range(40)]
    assert facts["children_are_parents"] is False
    assert facts["child_statuses"] == ['{"in_job": false}']
    assert facts["child_pids_differ"]
    # Only the parent finishes a job and announces it.
    assert len(re.findall(r"peak tracked memory", result.stderr)) == 1
    assert (out / "index.html").is_file()


def test_subprocess_children_are_not_preloaded(write):
    script = write("sub.py", """
        import subprocess, sys
        out = subprocess.run([sys.executable, "-c", "import os; print(os.environ.get('LD_PRELOAD'))"],
                             capture_output=True, text=True).stdout
        print(out.strip())
        """)
    result = run_kestrivan(["run", "--no-report", str(script)])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n"


FORK_LOOP = """
import ctypes, os, sys, threading, time

stop = threading.Event()
libc = ctypes.CDLL(None)

def environment_writer():
    # Native code changing the environment without the GIL, as libraries do: libc's environment
    # lock is held at many of the forks, and a child that changed its environment would wait for
    # it for ever.
    for i in range(3000):
        libc.setenv(f"KV_TEST_FILLER_{i}".encode(), b"x", 1)
    while not stop.is_set():
        libc.setenv(b"KV_TEST_FILLER_2999", b"y", 1)

def churn():
    # Keeps the allocator, the state thread and the fingerprint registry busy at every fork.
    while not stop.is_set():
        chunks = [bytearray(300_000) for _ in range(8)]
        del chunks

def chatty_child():
    # A long-lived child whose forwarding keeps the parent's IPC thread busy.
    deadline = time.monotonic() + 600
    while not stop_file_exists() and time.monotonic() < deadline:
        chunks = [bytearray(400_000) for _ in range(10)]
        del chunks

def stop_file_exists():
    return os.path.exists(STOP)

STOP = sys.argv[1]
threads = [threading.Thread(target=churn, daemon=True) for _ in range(2)]
threads.append(threading.Thread(target=environment_writer, daemon=True))
for t in threads:
    t.start()
chatty = os.fork()
if chatty == 0:
    chatty_child()
    os._exit(0)

hung = []
statuses = []
for i in range(200):
    pid = os.fork()
    if pid == 0:
        # Alive at exit: a background thread that never finishes.
        threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
        junk = [bytearray(64_000) for _ in range(40)]
        if i % 10 == 0:
            sys.exit(0)  # the full exit path, draining to the parent
        os._exit(0)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            hung.append(i)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.002)

open(STOP, "w").close()
os.waitpid(chatty, 0)
stop.set()
print(len(statuses), sorted(set(statuses)), hung)
"""


def test_children_never_block_in_their_start_up_whatever_the_parent_held(write, tmp_path):
    script = write("fork_loop.py", FORK_LOOP)
    result = run_kestrivan(["run", "--no-report", str(script), str(tmp_path / "stop")],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "none")), timeout=900)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "200 [0] []\n", result.stderr[-3000:]
    assert "Error" not in result.stderr, result.stderr[-3000:]
