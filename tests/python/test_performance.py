"""Runtime sampling end to end: a threaded program under the launcher yields runtime samples,
per-thread timelines and a time axis that spans the run."""

import re

from support import clean_env, run_kestrivan

# One thread computes, one sleeps, both for about 1 s: about twenty 47 ms ticks each.
PROGRAM = """
import threading, time

def spin():
    deadline = time.time() + 1.0
    while time.time() < deadline:
        sum(range(1000))

def nap():
    time.sleep(1.0)

threads = [threading.Thread(target=spin), threading.Thread(target=nap)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""

CPU = "\u27a4 CPU \u27a4"
WAITING = "\u29d7 Waiting \u29d7"


def samples_by_state(prof: str, function: str) -> dict:
    """Sample counts of the stacks that pass through `function`, per state pseudo-frame."""
    counts = {}
    for line in prof.splitlines():
        stack, _, count = line.rpartition(" ")
        frames = stack.split(";")
        if any(frame.endswith(f"({function})") for frame in frames):
            counts[frames[-1]] = counts.get(frames[-1], 0) + int(count)
    return counts


def profiled(write, tmp_path, name, program):
    """Runs `program` under the launcher; returns the result and the report directory."""
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(write(name, program))],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr
    return result, out


def test_threaded_program_yields_runtime_samples(write, tmp_path):
    script = write("threads.py", PROGRAM)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"

    prof = (out / "performance.prof").read_text()
    assert "No runtime data available" not in prof
    spin = samples_by_state(prof, "spin")
    nap = samples_by_state(prof, "nap")
    assert spin.get(CPU, 0) >= 2, prof
    assert nap.get(WAITING, 0) >= 5, prof
    assert nap.get(WAITING, 0) > nap.get(CPU, 0), prof
    # Every line is a stack ending in a state pseudo-frame, then a positive count.
    for line in prof.splitlines():
        assert re.fullmatch(r".+;(\u27a4 CPU \u27a4|\u29d7 [A-Za-z ]+ \u29d7|\? Other \?) [1-9][0-9]*", line), line

    # The main thread and both workers each have a timeline.
    timelines = sorted((out / "performance").glob("thread-*.svg"))
    assert len(timelines) >= 3
    for path in timelines:
        svg = path.read_text()
        assert svg.rstrip().endswith("</svg>") and "</svg></svg>" not in svg
    assert any("(spin)" in path.read_text() for path in timelines)

    # The axis ends at the sampled time, which covers most of the two threads' second (the first
    # tick may come late on a loaded machine).
    axis = (out / "performance/timeline_axis.svg").read_text()
    labels = re.findall(r"\n ([0-9]+\.[0-9]{3})s\n", axis)
    assert len(labels) == 11 and labels[0] == "0.000"
    assert float(labels[-1]) >= 0.7

    page = (out / "index.html").read_text()
    assert 'data="performance/thread-1.svg"' in page
    assert 'data="performance.svg"' in page


def test_a_failing_sampler_breaks_profiling_and_the_program_runs_on(write, tmp_path):
    script = write("threads.py", PROGRAM)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(KESTRIVAN_FAILPOINT="performance_thread",
                                         XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert "Failpoint injected: performance_thread" in result.stderr
    assert not (out / "performance.prof").exists()


TICKS = """
import threading, time
from kestrivan import api

def spinner(stop):
    while not stop.is_set():
        pass

def sleeper(stop):
    stop.wait()

stop = threading.Event()
threads = [threading.Thread(target=spinner, args=(stop,)), threading.Thread(target=sleeper, args=(stop,))]
for t in threads: t.start()
api.start_job("ticks", output_path={out!r})
# What the spinner got of a CPU during the job, as its own clock has it.
wall, used = time.perf_counter(), time.pthread_getcpuclockid(threads[0].ident)
used_before = time.clock_gettime(used)
time.sleep(2.35)
api.finish_job()
share = (time.clock_gettime(used) - used_before) / (time.perf_counter() - wall)
stop.set()
for t in threads: t.join()
print(share)
"""


def test_states_and_tick_count_of_a_real_program(write, tmp_path):
    out = tmp_path / "report"
    script = write("ticks.py", TICKS.format(out=str(out)))
    result = run_kestrivan(["run", "--multiple-jobs", str(script)], env=clean_env(XDG_CONFIG_HOME=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    prof = (out / "performance.prof").read_text()
    spin = samples_by_state(prof, "spinner")
    sleep = samples_by_state(prof, "sleeper")
    # The spinner is on the CPU for the share of the time it got one (all of it on an idle machine).
    measured = float(result.stdout.split()[-1])
    assert abs(spin.get(CPU, 0) / sum(spin.values()) - measured) <= 0.12, (spin, measured)
    assert sleep.get(WAITING, 0) >= 0.9 * sum(sleep.values()), sleep
    # 2.35 s of job is 50 ticks of 47 ms; the axis's last label is the sampled time.
    labels = re.findall(r"\n ([0-9]+\.[0-9]{3})s\n", (out / "performance/timeline_axis.svg").read_text())
    ticks = round(float(labels[-1]) / 0.047)
    assert abs(ticks - 50) <= 2, labels


# One source line calls the same functions from several bytecode offsets, so the raw samples and
# allocations differ only in the caller's offset within that line.
SAME_LINE = """
import time

MiB = 1 << 20
kept = []

def spin(n):
    deadline = time.perf_counter() + 0.01 * n
    while time.perf_counter() < deadline:
        pass
    return n

def make(n):
    return bytearray(n * MiB)

deadline = time.perf_counter() + 1.2
while time.perf_counter() < deadline:
    total = spin(1) + spin(2) + spin(1) + spin(3)
for _ in range(3):
    kept.extend([make(2), make(3), make(2), make(1)])
print(sum(len(b) for b in kept))
"""


def prof_stacks(prof: str) -> list:
    return [line.rpartition(" ")[0] for line in prof.splitlines()]


def test_stacks_that_differ_only_within_one_line_are_written_once(write, tmp_path):
    result, out = profiled(write, tmp_path, "same_line.py", SAME_LINE)
    kept = int(result.stdout.split()[-1])

    runtime = (out / "performance.prof").read_text()
    memory = (out / "peak-memory.prof").read_text()
    for prof in (runtime, memory):
        stacks = prof_stacks(prof)
        assert len(stacks) == len(set(stacks)), prof
    assert any(s.endswith(f"(spin);{CPU}") for s in prof_stacks(runtime)), runtime
    make_lines = [s for s in prof_stacks(memory) if s.endswith("(make)")]
    assert len(make_lines) == 1, memory

    # Nothing is lost on the way: the one thread's samples add up to the sampled time, and the
    # kept blocks (each far above the sampling interval, so recorded exactly) are all there.
    labels = re.findall(r"\n ([0-9]+\.[0-9]{3})s\n", (out / "performance/timeline_axis.svg").read_text())
    ticks = round(float(labels[-1]) / 0.047)
    assert sum(int(line.rpartition(" ")[2]) for line in runtime.splitlines()) == ticks, runtime
    make_bytes = sum(int(line.rpartition(" ")[2]) for line in memory.splitlines() if line.rpartition(" ")[0].endswith("(make)"))
    assert make_bytes == kept + 12, memory  # each of the 12 bytearrays asks for its terminating byte too


NAMED_THREADS = """
import threading, time

def work():
    deadline = time.perf_counter() + 0.3
    while time.perf_counter() < deadline:
        pass

threads = [threading.Thread(target=work, name=f"worker{i}") for i in range(2)]
for t in threads:
    t.start()
ids = [t.native_id for t in threads]
for t in threads:
    t.join()
# Still running when the report is written (at exit), under the name it was given later.
late = threading.Thread(target=time.sleep, args=(600,), daemon=True)
late.start()
late.name = "renamed-while-running"
time.sleep(0.2)
print(threading.get_native_id(), *ids, late.native_id)
"""


def test_timelines_are_titled_with_the_thread_names(write, tmp_path):
    result, out = profiled(write, tmp_path, "named.py", NAMED_THREADS)
    main, worker0, worker1, late = result.stdout.split()
    titles = re.findall(r'<h5 class="timeline-headline">(.*?)</h5>', (out / "index.html").read_text())
    # Finished threads keep the name they started with; a running one shows its current name.
    for expected in (f"Thread {main} (MainThread) timeline", f"Thread {worker0} (worker0) timeline",
                     f"Thread {worker1} (worker1) timeline", f"Thread {late} (renamed-while-running) timeline"):
        assert expected in titles, titles


# A thread that spins on a core shared with two other spinning processes gets about a third of it;
# it measures what it got itself.
CONTENDED = """
import os, subprocess, sys, threading, time

cpu = min(os.sched_getaffinity(0))
rival = "import os; os.sched_setaffinity(0, {%d}); print(flush=True)\\nwhile True: pass" % cpu
rivals = [subprocess.Popen([sys.executable, "-c", rival], stdout=subprocess.PIPE) for _ in range(2)]
for r in rivals:
    r.stdout.readline()
measured = {}

def spin():
    os.sched_setaffinity(0, {cpu})
    wall, used = time.perf_counter(), time.thread_time()
    while time.perf_counter() - wall < 3.0:
        pass
    measured["share"] = (time.thread_time() - used) / (time.perf_counter() - wall)

t = threading.Thread(target=spin)
t.start()
t.join()
for r in rivals:
    r.kill()
    r.wait()
print(measured["share"])
"""


def test_a_runnable_thread_is_on_the_cpu_for_the_share_it_got(write, tmp_path):
    result, out = profiled(write, tmp_path, "contended.py", CONTENDED)
    measured = float(result.stdout.split()[-1])
    # The rivals really took the core from it: counting every runnable sample as CPU (about 100 %)
    # would then miss by far more than the tolerance.
    assert measured <= 0.7, measured
    spin = samples_by_state((out / "performance.prof").read_text(), "spin")
    shown = spin.get(CPU, 0) / sum(spin.values())
    assert abs(shown - measured) <= 0.10, (shown, measured, spin)


# Four threads share the interpreter lock: one of them runs at a time. Each is on the CPU for about
# a quarter of its ~200 samples: a sampled share then errs by about 0.03, a third of the bound below
# (over 2.5 s it was two thirds, and runs missed the bound now and then).
GIL_BOUND = """
import json, threading, time

measured = {}

def count():
    wall, used = time.perf_counter(), time.thread_time()
    n = 0
    while time.perf_counter() - wall < 10:
        n += 1
    measured[threading.get_native_id()] = (time.thread_time() - used) / (time.perf_counter() - wall)

threads = [threading.Thread(target=count) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(measured))
"""


def cpu_share_per_thread(speedscope: dict) -> dict:
    """Per thread id, the share of its sampled time the interchange file shows on the CPU."""
    frames = [frame["name"] for frame in speedscope["shared"]["frames"]]
    shares = {}
    for profile in speedscope["profiles"]:
        if not profile["name"].startswith("Process ") or profile.get("unit") != "milliseconds":
            continue
        on_cpu = sum(w for s, w in zip(profile["samples"], profile["weights"]) if frames[s[-1]] == CPU)
        shares[int(profile["name"].rsplit(" ", 1)[1])] = on_cpu / sum(profile["weights"])
    return shares


def test_threads_sharing_the_interpreter_lock_share_the_cpu(write, tmp_path):
    import json
    result, out = profiled(write, tmp_path, "gil.py", GIL_BOUND)
    measured = {int(tid): share for tid, share in json.loads(result.stdout.splitlines()[-1]).items()}
    shown = cpu_share_per_thread(json.loads((out / "performance.speedscope.json").read_text()))
    for tid, share in measured.items():
        assert abs(shown[tid] - share) <= 0.10, (tid, shown, measured)
    # The lock lets one run at a time: together they are not on the CPU much more than one thread.
    assert sum(shown[tid] for tid in measured) <= 1.3, shown
