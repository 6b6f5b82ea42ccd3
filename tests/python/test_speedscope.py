"""The interchange export, performance.speedscope.json: a valid file of the viewer's format that
carries exactly what the report's .prof files hold, split by thread."""

import json
import numbers
from collections import Counter

import pytest

from support import clean_env, run_kestrivan

MS_PER_SAMPLE = 47
SCHEMA = "https://www.speedscope.app/file-format-schema.json"
UNITS = {"none", "nanoseconds", "microseconds", "milliseconds", "seconds", "bytes"}
CPU, WAITING = "\u27a4 CPU \u27a4", "\u29d7 Waiting \u29d7"

# A worker that spins while the main thread holds 80 MB and waits for it.
JOB = """
import threading, time

def spin():
    deadline = time.time() + 1.0
    while time.time() < deadline:
        sum(range(1000))

def allocate():
    return bytearray(80_000_000)

worker = threading.Thread(target=spin, name="spinner")
worker.start()
held = allocate()
worker.join()
print(len(held))
"""


def is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def check_structure(document):
    """Every rule of the format that holds without the viewer; returns the frames and profiles."""
    assert document["$schema"] == SCHEMA
    assert isinstance(document["version"], str)
    assert isinstance(document.get("name", ""), str)
    frames = document["shared"]["frames"]
    profiles = document["profiles"]
    assert isinstance(frames, list) and isinstance(profiles, list)
    if "activeProfileIndex" in document:
        assert isinstance(document["activeProfileIndex"], int) and 0 <= document["activeProfileIndex"] < len(profiles)
    for frame in frames:
        assert isinstance(frame["name"], str)
        assert isinstance(frame.get("file", ""), str)
        for key in ("line", "col"):
            assert isinstance(frame.get(key, 0), int)
    valid = range(len(frames))
    for profile in profiles:
        assert profile["type"] in ("sampled", "evented")
        assert isinstance(profile["name"], str)
        assert profile["unit"] in UNITS
        assert is_number(profile["startValue"]) and is_number(profile["endValue"])
        assert profile["endValue"] >= profile["startValue"]
        if profile["type"] == "sampled":
            assert len(profile["weights"]) == len(profile["samples"])
            assert all(is_number(w) for w in profile["weights"])
            for sample in profile["samples"]:
                assert all(isinstance(i, int) and i in valid for i in sample), sample
        else:
            at, open_frames = None, []
            for event in profile["events"]:
                assert event["type"] in ("O", "C") and event["frame"] in valid
                assert at is None or event["at"] >= at
                at = event["at"]
                if event["type"] == "O":
                    open_frames.append(event["frame"])
                else:
                    assert open_frames and open_frames.pop() == event["frame"]
            assert not open_frames
    return frames, profiles


def folded(frames, sample):
    """A sample as a .prof line's stack: file:line (function) per frame, markers as they are."""
    return ";".join(f"{frames[i]['file']}:{frames[i]['line']} ({frames[i]['name']})" if "file" in frames[i]
                    else frames[i]["name"] for i in sample)


def prof_totals(path):
    totals = Counter()
    for line in path.read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        if not stack.startswith(("No data available", "No runtime data available")):
            totals[stack] += int(count)
    return totals


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("speedscope")
    script = root / "job.py"
    script.write_text(JOB)
    out = root / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(root / "no-config")))
    assert result.returncode == 0, result.stderr
    return out


def test_export_is_valid_and_adds_up_to_the_prof_files(report):
    frames, profiles = check_structure(json.loads((report / "performance.speedscope.json").read_text()))
    runtime = [p for p in profiles if p["unit"] == "milliseconds"]
    memory = [p for p in profiles if p["unit"] == "bytes"]
    assert len(memory) == 1 and profiles[-1] is memory[0]
    assert memory[0]["name"].startswith("Peak tracked memory usage (")

    # Stack by stack, the threads' samples add up to performance.prof and the memory profile is
    # peak-memory.prof.
    runtime_totals = Counter()
    for profile in runtime:
        assert profile["endValue"] == sum(profile["weights"])
        for sample, weight in zip(profile["samples"], profile["weights"]):
            assert weight % MS_PER_SAMPLE == 0
            runtime_totals[folded(frames, sample)] += weight // MS_PER_SAMPLE
    assert runtime_totals == prof_totals(report / "performance.prof")
    memory_totals = Counter()
    for sample, weight in zip(memory[0]["samples"], memory[0]["weights"]):
        memory_totals[folded(frames, sample)] += weight
    assert memory_totals == prof_totals(report / "peak-memory.prof")
    assert sum(memory_totals.values()) >= 80_000_000


def test_each_thread_is_a_profile_with_cpu_and_waiting_told_apart(report):
    frames, profiles = check_structure(json.loads((report / "performance.speedscope.json").read_text()))
    runtime = [p for p in profiles if p["unit"] == "milliseconds"]
    names = [p["name"] for p in runtime]
    assert len(names) == len(set(names)) >= 2, names

    def time_in(profile, function, state):
        return sum(w for s, w in zip(profile["samples"], profile["weights"])
                   if frames[s[-1]]["name"] == state and any(frames[i]["name"] == function for i in s))

    # The spinner's time is on the CPU in spin(); the main thread waits in join() meanwhile.
    spinner = max(runtime, key=lambda p: time_in(p, "spin", CPU))
    assert time_in(spinner, "spin", CPU) >= 0.3 * sum(spinner["weights"])
    main = max(runtime, key=lambda p: time_in(p, "join", WAITING))
    assert main is not spinner
    assert time_in(main, "join", WAITING) >= 10 * MS_PER_SAMPLE
    for profile in runtime:
        assert {frames[s[-1]]["name"] for s in profile["samples"]} <= {CPU, WAITING, "\u29d7 Uninterruptible wait \u29d7",
                                                                       "? Other ?"}
    # The biggest block at the peak was allocated in allocate().
    memory = profiles[-1]
    top = max(zip(memory["samples"], memory["weights"]), key=lambda pair: pair[1])[0]
    assert frames[top[-1]]["name"] == "allocate"
