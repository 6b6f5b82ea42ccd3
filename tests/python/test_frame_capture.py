"""Call stacks read from the interpreter's own frames (KESTRIVAN_STACK_CAPTURE=frames): the same
fingerprints and lines as the frame hook on the same programs, a sampler that survives threads
changing their stacks under it."""

import json
import os
import re

import pytest

from support import clean_env, run_kestrivan
from test_callstacks import FINGERPRINTS, GREENLETS, LINE_NUMBERS, PRELUDE


def outputs_in_both_modes(script):
    """The JSON each capture mode makes the script print last."""
    outputs = {}
    for mode in ("hook", "frames"):
        # Fingerprints are keyed by the hash seed: one seed for both runs.
        result = run_kestrivan(["run", "--no-report", str(script)],
                               env=clean_env(KESTRIVAN_STACK_CAPTURE=mode, PYTHONHASHSEED="7"))
        assert result.returncode == 0, (mode, result.stderr)
        outputs[mode] = json.loads(result.stdout.splitlines()[-1])
    return outputs


@pytest.mark.parametrize("program", [LINE_NUMBERS, FINGERPRINTS, GREENLETS], ids=["lines", "fingerprints", "greenlets"])
def test_both_modes_give_the_same_lines_and_fingerprints(write, program):
    outputs = outputs_in_both_modes(write("probe.py", program))
    assert outputs["frames"] == outputs["hook"]


NAMES = PRELUDE + """
def naïve_函数_𝔘():
    return fingerprint()

print(json.dumps([naïve_函数_𝔘(), naïve_函数_𝔘()]))
"""


def test_both_modes_name_functions_alike_whatever_the_characters(tmp_path):
    # A file name that is not UTF-8 reaches the code object with lone surrogates; the function
    # name needs two-, three- and four-byte characters.
    script = tmp_path / os.fsdecode(b"caf\xe9.py")
    script.write_text(NAMES, encoding="utf-8")
    outputs = outputs_in_both_modes(script)
    assert outputs["frames"] == outputs["hook"]


STRESS = """
import sys, threading, time

DURATION = float(sys.argv[1])
stop = time.monotonic() + DURATION

def recurse(n):
    if n == 0:
        return sum(range(50))
    return recurse(n - 1) + 1

def fails(n):
    if n == 0:
        raise ValueError(n)
    return fails(n - 1)

def numbers(n):
    for i in range(n):
        yield recurse(i % 7)

async def coroutine(n):
    return recurse(n)

def short_lived(seed):
    # Each thread lives 0.5 to 1.3 s.
    until = time.monotonic() + 0.5 + (seed % 5) * 0.2
    i = 0
    while time.monotonic() < until:
        i += 1
        recurse((seed + i) % 25)
        try:
            fails(i % 9)
        except ValueError:
            pass
        total = sum(numbers(5))
        unfinished = numbers(3)
        next(unfinished)
        del unfinished
        try:
            coroutine(i % 5).send(None)
        except StopIteration:
            pass

def start(seed):
    thread = threading.Thread(target=short_lived, args=(seed,))
    thread.start()
    return thread

# Fifty threads at all times, each replaced by a new one as soon as it has finished.
live = [start(seed) for seed in range(50)]
seed = len(live)
while time.monotonic() < stop:
    for k, thread in enumerate(live):
        if not thread.is_alive():
            thread.join()
            live[k] = start(seed)
            seed += 1
    time.sleep(0.005)
for thread in live:
    thread.join()
print("done")
"""

# A minute of sampling: enough thread turnover (about 4,000 threads) to meet rare races.
STRESS_SECONDS = 60


def test_sampler_reads_changing_frame_chains_of_fifty_threads(write, tmp_path):
    script = write("stress.py", STRESS)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script), str(STRESS_SECONDS)],
                           env=clean_env(KESTRIVAN_STACK_CAPTURE="frames", KESTRIVAN_LOG="debug",
                                         XDG_CONFIG_HOME=str(tmp_path / "no-config")),
                           timeout=STRESS_SECONDS * 20)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "done\n"
    prof = (out / "performance.prof").read_text()
    samples = 0
    for line in prof.splitlines():
        stack, _, count = line.rpartition(" ")
        assert "UNKNOWN" not in stack, line
        if any(f"({name})" in stack for name in ("recurse", "fails", "numbers", "coroutine", "short_lived")):
            samples += int(count)
    # About 20 samples a second of 50 threads: many thousands of stacks read.
    assert samples > 1000, prof[-3000:]
    misses = re.findall(r"frame chains unreadable: \d+ of \d+ this sample .*?, (\d+) of (\d+) in all", result.stderr)
    if misses:
        missed, walked = map(int, misses[-1])
        # A miss is a chain that kept changing under ten reads in a row: how often that happens
        # follows the scheduler (1.0-1.3 % seen on an idle 2-core machine, less when loaded); a
        # reader that followed bad pointers would show UNKNOWN frames above, or miss far more.
        assert missed < 0.03 * walked, misses[-1]


# A waiting thread whose stack changes now and then: each phase's function is a new code object
# (often at the address of the last one, freed), entered from the same frame at the same depth.
PHASES = """
import threading, time

PHASES = 5
ready = threading.Event()

def waiting(k):
    namespace = {"time": time}
    exec(f"def phase_{k}(seconds):\\n    time.sleep(seconds)\\n", namespace)
    namespace[f"phase_{k}"](0.6)

def worker():
    for k in range(PHASES):
        waiting(k)

thread = threading.Thread(target=worker)
thread.start()
thread.join()
print("done")
"""


def test_a_waiting_thread_is_seen_in_each_new_function_it_waits_in(write, tmp_path):
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(write("phases.py", PHASES))],
                           env=clean_env(KESTRIVAN_STACK_CAPTURE="frames", XDG_CONFIG_HOME=str(tmp_path / "no-config")))
    assert result.returncode == 0, result.stderr[-3000:]
    samples = {}
    for line in (out / "performance.prof").read_text().splitlines():
        stack, _, count = line.rpartition(" ")
        for name in re.findall(r"\((phase_\d)\)", stack):
            samples[name] = samples.get(name, 0) + int(count)
    # About 12 ticks a phase: a phase shown under an earlier one's name, or missing, is a stale stack.
    assert sorted(samples) == [f"phase_{k}" for k in range(5)], samples
    assert min(samples.values()) >= 3, samples
