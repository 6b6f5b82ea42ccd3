"""What the profiler's file descriptors cost the program: files it can still open, and a program
that closes every descriptor at start still gets its report with its forked children in it (or a
summary line saying they are not)."""

import re
import resource
import subprocess
import sys

from support import clean_env, run_kestrivan

OPEN_UNTIL_THE_LIMIT = """
import os, threading, time
release = threading.Event()
threads = [threading.Thread(target=release.wait) for _ in range(300)]
for thread in threads:
    thread.start()
time.sleep(0.3)  # a few sampler ticks see every thread
opened = []
try:
    while True:
        opened.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
print(len(opened))
release.set()
for thread in threads:
    thread.join()
"""

LIMIT = 400


def with_descriptor_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))


def test_files_openable_under_a_low_limit_with_many_threads(write, stack_capture):
    script = write("open.py", OPEN_UNTIL_THE_LIMIT)
    counts = {}
    for name, command in (("plain", [sys.executable]), ("profiled", [sys.executable, "-m", "kestrivan", "run", "--no-report"])):
        result = subprocess.run([*command, str(script)], capture_output=True, text=True, env=clean_env(),
                                cwd=script.parent, timeout=120, preexec_fn=with_descriptor_limit)
        assert result.returncode == 0, result.stderr
        counts[name] = int(result.stdout)
    # The profiler keeps at most 1/64 of the limit in stat files, one copy of standard error and one
    # memory reader: with 300 threads, not 256 stat files. A tick that runs while the program opens
    # its files (a loaded machine delays the first) also holds, for a moment, the thread listing's
    # directory and the stat file of a thread beyond those it keeps.
    assert counts["plain"] > LIMIT - 10
    assert counts["plain"] - counts["profiled"] <= LIMIT // 64 + 4, counts


CLOSE_THEN_FORK = """
import os
os.closerange(3, 1024)
import time
children = []
for i in range(2):
    pid = os.fork()
    if pid == 0:
        block = bytearray(24 << 20)
        time.sleep(0.3)
        os._exit(0)
    children.append(pid)
for pid in children:
    os.waitpid(pid, 0)
print("done")
"""


def test_closing_every_descriptor_at_start_keeps_the_report_and_the_children(write, tmp_path, stack_capture):
    script = write("close.py", CLOSE_THEN_FORK)
    outcomes = []
    for attempt in range(50):
        output = tmp_path / f"report-{attempt}"
        result = run_kestrivan(["run", "--output-path", str(output), str(script)], cwd=tmp_path)
        assert (result.returncode, result.stdout) == (0, "done\n"), result.stderr
        assert "Report: " in result.stderr and (output / "index.html").exists(), result.stderr
        assert "Couldn't" not in result.stderr and "internal error" not in result.stderr, result.stderr
        peak = float(re.search(r"peak tracked memory ([0-9.]+) MiB", result.stderr).group(1))
        missing = re.search(r"Not in the report: (\d+) forked child", result.stderr)
        # Each child holds 24 MiB while its parent waits: counted, or said to be missing.
        outcomes.append("counted" if peak >= 40 else "said missing" if missing else f"lost silently: {result.stderr}")
    assert all(outcome in ("counted", "said missing") for outcome in outcomes), outcomes
