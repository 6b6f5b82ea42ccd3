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
    assert len(re.findall(r"peak memory", result.stderr)) == 1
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
