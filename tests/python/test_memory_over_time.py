"""The report's chart of tracked memory over time: real programs whose memory moves in a known way,
read back from the chart's data file, against the summary's peak and the timelines' time axis."""

import json
import re

import pytest

from support import clean_env, run_kestrivan

MiB = 1 << 20

RISE_FALL_RISE = """
import time

def grow(mib, steps):
    blocks = []
    for _ in range(steps):
        blocks.append(bytearray(mib << 20))
        time.sleep(0.06)
    return blocks

first = grow(10, 10)   # up to 100 MiB
time.sleep(0.3)
del first              # down to nothing
time.sleep(0.6)
second = grow(10, 6)   # up again, to 60 MiB
time.sleep(0.5)
print("done")
"""

# The parent stays small; a forked child holds 80 MiB for a while and lets it go before it exits.
CHILD_HOLDS = """
import os, time

time.sleep(0.4)
pid = os.fork()
if pid == 0:
    block = bytearray(80 << 20)
    time.sleep(0.6)
    del block
    time.sleep(0.3)
    os._exit(0)
os.waitpid(pid, 0)
time.sleep(0.5)
print("done")
"""

SUMMARY_PEAK = re.compile(r"=kestrivan= Job .* peak tracked memory ([0-9.]+) MiB")


def profile(write, tmp_path, source):
    script = write("job.py", source)
    out = tmp_path / "report"
    result = run_kestrivan(["run", "--output-path", str(out), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config")), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "done\n"
    data = json.loads((out / "memory-over-time.json").read_text())
    return out, result, data


def mib_series(data):
    return [b / MiB for b in data["bytes"]]


def check_consistent(out, result, data):
    """The chart's peak is the summary's and the flamegraph's, and its time axis the timelines'."""
    series = data["bytes"]
    assert data["ms_per_entry"] == 47  # short job: one tick per entry
    assert data["total_ms"] == 47 * len(series)
    assert max(series) == data["peak_bytes"] == series[data["peak_index"]]
    assert series.index(max(series)) == data["peak_index"]
    summary = SUMMARY_PEAK.search(result.stderr)
    assert summary, result.stderr
    assert f"{data['peak_bytes'] // 1024 / 1024:.1f}" == summary[1]
    assert f"Peak tracked memory usage ({summary[1]} MiB)" in (out / "peak-memory.svg").read_text()
    svg = (out / "memory-over-time.svg").read_text()
    assert f"Peak {data['peak_bytes'] / MiB:.1f} MiB at " in svg
    # The last label of the chart's axis is the last label of the timelines' axis.
    axis = (out / "performance" / "timeline_axis.svg").read_text()
    last_axis_label = re.findall(r"<text [^>]*>\n ([^\n]+)\n</text>", axis)[-1]
    assert f'text-anchor="end" dominant-baseline="hanging">{last_axis_label}</text>' in svg


def test_memory_that_rises_falls_and_rises_again_shows_that_shape(write, tmp_path):
    out, result, data = profile(write, tmp_path, RISE_FALL_RISE)
    series = mib_series(data)
    assert len(series) >= 30, series  # about 2.5 s of ticks
    assert series[0] < 20, series

    top = data["peak_index"]
    assert 100 <= series[top] < 110, series
    # The first rise is gradual: steps on the way up, below the top.
    assert len([m for m in series[:top] if 25 <= m <= 85]) >= 3, series
    # Then down to nothing, then up again to the lower second level, where it ends.
    trough = next(i for i in range(top, len(series)) if series[i] < 15)
    assert len([m for m in series[trough:] if m < 15]) >= 5, series
    second = max(series[trough:])
    assert 60 <= second < 70, series
    assert series[-1] == pytest.approx(second, abs=1), series
    check_consistent(out, result, data)


def test_a_forked_childs_memory_counts_in_the_total_like_in_the_peak(write, tmp_path):
    out, result, data = profile(write, tmp_path, CHILD_HOLDS)
    series = mib_series(data)
    top = data["peak_index"]
    assert 80 <= series[top] < 85, series
    assert max(series[:top], default=0) < 15, series
    # Freed by the child before it ended: the total falls back.
    assert len([m for m in series[top:] if m < 15]) >= 5, series
    check_consistent(out, result, data)
