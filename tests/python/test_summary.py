"""The end-of-job summary names the call stacks that mattered: those holding the most memory at
the peak and those most often on the CPU, read from a program whose answer is known."""

import re

from support import clean_env, profiler_lines_removed, run_kestrivan, run_python

MiB = 1 << 20

KNOWN = """
import os, sys, time

def hold_memory():
    return bytearray(120 * 1024 * 1024)

def child_hold():
    return bytearray(60 * 1024 * 1024)

def spin():
    end = time.process_time() + 1.5
    n = 0
    while time.process_time() < end:
        n += 1
    return n

kept = hold_memory()
pid = os.fork()
if pid == 0:
    block = child_hold()
    time.sleep(0.5)
    del block
    os._exit(0)
os.waitpid(pid, 0)
spin()
print("done", len(kept))
"""

HEADER_MEMORY = "=kestrivan= Call stacks holding the most memory at the peak:"
HEADER_CPU = re.compile(r"=kestrivan= Call stacks most often on the CPU \(of (\d+) CPU samples\):")
# "=kestrivan=   120.0 MiB  63.1%  hold_memory (/tmp/.../prog.py:5)"
MEMORY_LINE = re.compile(r"=kestrivan= +([0-9.]+) MiB +([0-9.]+)%  (\S+) \((.+):(\d+)\)$")
CPU_LINE = re.compile(r"=kestrivan= +([0-9.]+)%  (\S+) \((.+):(\d+)\)$")
CALLER_LINE = re.compile(r"=kestrivan= +<- (\S+) \((.+):(\d+)\)$")


def sections(stderr):
    """The top-stack blocks of the summary: header -> [(head line, [caller lines])]."""
    blocks, current = {}, None
    for line in stderr.splitlines():
        if line == HEADER_MEMORY or HEADER_CPU.match(line):
            current = blocks.setdefault("memory" if line == HEADER_MEMORY else "cpu", [])
        elif current is not None and CALLER_LINE.match(line):
            current[-1][1].append(CALLER_LINE.match(line).groups())
        elif current is not None and (MEMORY_LINE.match(line) or CPU_LINE.match(line)):
            current.append((line, []))
        else:
            current = None
    return blocks


def run_known(write, tmp_path, **env):
    script = write("prog.py", KNOWN)
    result = run_kestrivan(["run", "--output-path", str(tmp_path / "out"), str(script)],
                           env=clean_env(XDG_CONFIG_HOME=str(tmp_path / "no-config"), **env), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return script, result


def test_the_summary_names_the_functions_that_allocated_and_that_spun(write, tmp_path):
    script, result = run_known(write, tmp_path)
    # The program's own output is untouched, byte for byte.
    plain = run_python([str(script)], env=clean_env(), timeout=300)
    assert result.stdout == plain.stdout == f"done {120 * MiB}\n"
    assert profiler_lines_removed(result.stderr) == plain.stderr == ""
    # Printed once, by the parent, after the rest of the summary.
    assert result.stderr.count("=kestrivan= Job ") == result.stderr.count(HEADER_MEMORY) == 1, result.stderr
    assert result.stderr.index("=kestrivan= Job ") < result.stderr.index(HEADER_MEMORY)

    blocks = sections(result.stderr)
    memory, cpu = blocks["memory"], blocks["cpu"]
    assert 1 <= len(memory) <= 3 and 1 <= len(cpu) <= 3, result.stderr
    source = script.read_text().splitlines()

    # The largest holder at the peak is the parent's 120 MiB, then the child's 60 MiB.
    mib, share, function, path, line = MEMORY_LINE.match(memory[0][0]).groups()
    assert function == "hold_memory" and path == str(script), memory[0]
    assert "bytearray(120" in source[int(line) - 1]
    assert abs(float(mib) - 120) <= 1, memory[0]
    peak = float(re.search(r"peak tracked memory ([0-9.]+) MiB", result.stderr).group(1))
    assert abs(float(share) - 100 * 120 / peak) <= 0.2, (share, peak)
    assert memory[0][1][0][0] == "<module>", memory[0]
    mib, _, function, _, _ = MEMORY_LINE.match(memory[1][0]).groups()
    assert function == "child_hold" and abs(float(mib) - 60) <= 1, memory[1]

    # The stack most often on the CPU is the spinning loop, called from the module.
    share, function, path, line = CPU_LINE.match(cpu[0][0]).groups()
    assert function == "spin" and path == str(script), cpu[0]
    assert cpu[0][1] and cpu[0][1][0][0] == "<module>", cpu[0]
    assert float(share) >= 30, cpu


def test_a_short_summary_leaves_the_call_stacks_out(write, tmp_path):
    _, result = run_known(write, tmp_path, KESTRIVAN_SUMMARY="short")
    assert re.search(r"peak tracked memory [0-9.]+ MiB", result.stderr), result.stderr
    assert "Call stacks" not in result.stderr and " <- " not in result.stderr, result.stderr
    assert (tmp_path / "out" / "index.html").is_file()
