"""Call-stack tracking end to end: real programs under the launcher ask the library, through its
exported functions, what it believes the current line and call stack are, and compare that with
what the interpreter itself says."""

import json
import re

import pytest

from support import clean_env, run_kestrivan

PRELUDE = """
import ctypes, json, os, sys, threading
from kestrivan import _library

# PyDLL keeps the interpreter lock across the call, which the line-number functions need.
lib = ctypes.PyDLL(_library.library_path())
lib.kestrivan_get_current_line_number.restype = ctypes.c_int32
lib.kestrivan_get_callstack_fingerprint.restype = ctypes.c_uint64
line = lib.kestrivan_get_current_line_number
fingerprint = lib.kestrivan_get_callstack_fingerprint
assert_frame_correct = lib.kestrivan_assert_frame_correct
results = {}

def record(name, got, expected):
    results.setdefault(name, []).append([got, expected])
"""

LINE_NUMBERS = PRELUDE + """
def outer():
    record("nested", line(), sys._getframe().f_lineno); assert_frame_correct()
    middle()
    record("nested", line(), sys._getframe().f_lineno); assert_frame_correct()

def middle():
    inner()
    record("nested", line(), sys._getframe().f_lineno); assert_frame_correct()

def inner():
    record("nested", line(), sys._getframe().f_lineno); assert_frame_correct()

outer()

def gen():
    for i in range(3):
        record("generator", line(), sys._getframe().f_lineno); assert_frame_correct()
        yield i
        record("generator", line(), sys._getframe().f_lineno); assert_frame_correct()

g = gen()
for _ in g:
    # Between resumptions the generator is on no stack.
    record("generator", line(), sys._getframe().f_lineno); assert_frame_correct()

def raises(depth):
    if depth == 0:
        raise ValueError("deep")
    raises(depth - 1)

def catches():
    try:
        raises(5)
    except ValueError:
        record("exception", line(), sys._getframe().f_lineno); assert_frame_correct()
    record("exception", line(), sys._getframe().f_lineno); assert_frame_correct()

catches()
record("exception", line(), sys._getframe().f_lineno); assert_frame_correct()

def thread_body(n):
    for _ in range(200):
        record("threads", line(), sys._getframe().f_lineno); assert_frame_correct()
    if n:
        thread_body(n - 1)

threads = [threading.Thread(target=thread_body, args=(2,)) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
record("threads", line(), sys._getframe().f_lineno); assert_frame_correct()

sys.setrecursionlimit(10000)
def recurse(depth):
    if depth == 0:
        # Beyond the tracked depth the interpreter's frame still gives the line.
        record("deep recursion", line(), sys._getframe().f_lineno)
        return
    recurse(depth - 1)
    if depth == 1:
        record("deep recursion", line(), sys._getframe().f_lineno)

recurse(3000)
record("deep recursion", line(), sys._getframe().f_lineno); assert_frame_correct()

for i in range(3):
    record("loop", line(), sys._getframe().f_lineno); assert_frame_correct()

def guarded():
    try:
        record("try/finally", line(), sys._getframe().f_lineno); assert_frame_correct()
        raise KeyError("x")
    except KeyError:
        record("try/finally", line(), sys._getframe().f_lineno); assert_frame_correct()
    finally:
        record("try/finally", line(), sys._getframe().f_lineno); assert_frame_correct()

guarded()

class Context:
    def __enter__(self):
        record("with", line(), sys._getframe().f_lineno); assert_frame_correct()
        return self
    def __exit__(self, *exc):
        record("with", line(), sys._getframe().f_lineno); assert_frame_correct()

with Context():
    record("with", line(), sys._getframe().f_lineno); assert_frame_correct()

import asyncio

async def leaf():
    await asyncio.sleep(0)
    record("async", line(), sys._getframe().f_lineno); assert_frame_correct()

async def branch():
    record("async", line(), sys._getframe().f_lineno); assert_frame_correct()
    await asyncio.gather(leaf(), leaf())
    record("async", line(), sys._getframe().f_lineno); assert_frame_correct()

asyncio.run(branch())

[(record("comprehension", line(), sys._getframe().f_lineno), assert_frame_correct()) for _ in range(2)]
{k: (record("comprehension", line(), sys._getframe().f_lineno), assert_frame_correct()) for k in range(2)}

probe = lambda: (record("lambda", line(), sys._getframe().f_lineno), assert_frame_correct())
probe()

def decorate(function):
    def wrapper(*args):
        record("decorator", line(), sys._getframe().f_lineno); assert_frame_correct()
        return function(*args)
    return wrapper

@decorate
def decorated():
    record("decorator", line(), sys._getframe().f_lineno); assert_frame_correct()

decorated()

class Body:
    record("class body", line(), sys._getframe().f_lineno); assert_frame_correct()
    value = 1
    record("class body", line(), sys._getframe().f_lineno); assert_frame_correct()

# CDLL lets go of the interpreter lock for the call: no frame of this thread can be looked at.
unlocked = ctypes.CDLL(_library.library_path()).kestrivan_get_current_line_number
unlocked.restype = ctypes.c_int32
record("without the interpreter lock", unlocked(), -1)

print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def line_numbers(tmp_path_factory):
    script = tmp_path_factory.mktemp("lines") / "lines.py"
    script.write_text(LINE_NUMBERS)
    result = run_kestrivan(["run", "--no-report", str(script)])
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("scenario, count", [
    ("nested", 4), ("generator", 9), ("exception", 3), ("threads", 4 * 3 * 200 + 1), ("deep recursion", 3),
    ("without the interpreter lock", 1), ("loop", 3), ("try/finally", 3), ("with", 3), ("async", 4),
    ("comprehension", 4), ("lambda", 1), ("decorator", 2), ("class body", 2),
])
def test_current_line_matches_interpreter(line_numbers, scenario, count):
    pairs = line_numbers[scenario]
    assert len(pairs) == count
    assert [got for got, _ in pairs] == [expected for _, expected in pairs]


FINGERPRINTS = PRELUDE + """
def at_two_lines():
    a = fingerprint()
    b = fingerprint()
    return a, b

def caller_one():
    return at_two_lines()

def caller_two():
    return at_two_lines()

def two_call_sites():
    first = at_two_lines()
    second = at_two_lines()
    return first[0], second[0]

same_place = [caller_one() for _ in range(3)]
results["same stack"] = [list(p) for p in same_place]
results["other caller"] = list(caller_two())
results["two call sites"] = list(two_call_sites())

sys.setrecursionlimit(10000)
def at_depth(depth):
    if depth == 0:
        return fingerprint()
    return at_depth(depth - 1)

# Only the outermost 2000 frames are kept, so stacks that differ only deeper than that agree.
results["depths"] = {d: at_depth(d) for d in (1500, 1600, 2100, 2200)}
results["after recursion"] = [at_two_lines()[0] for _ in range(2)]

box = {}
t = threading.Thread(target=lambda: box.setdefault("thread", caller_one()))
t.start(); t.join()
results["thread"] = list(box["thread"])
print(json.dumps(results))
"""


def test_fingerprints_follow_the_call_stack(write):
    result = run_kestrivan(["run", "--no-report", str(write("fp.py", FINGERPRINTS))])
    assert result.returncode == 0, result.stderr
    r = json.loads(result.stdout.splitlines()[-1])
    first = r["same stack"][0]
    assert r["same stack"] == [first] * 3
    assert first[0] != first[1], "different lines give different fingerprints"
    assert len(set(first) | set(r["other caller"])) == 4, "a different caller gives different fingerprints"
    a, b = r["two call sites"]
    assert a != b, "the caller's position is part of the stack"
    depths = r["depths"]
    assert depths["1500"] != depths["1600"]
    assert depths["2100"] == depths["2200"]
    assert r["after recursion"][0] == r["after recursion"][1] and r["after recursion"][0] not in first
    # The thread's stack starts at its own entry point, not at the main module.
    assert set(r["thread"]).isdisjoint(first)


FORK = PRELUDE + """
def nested():
    record("child", line(), sys._getframe().f_lineno); assert_frame_correct()
    return fingerprint()

nested()
pid = os.fork()
if pid == 0:
    # New functions first seen after the fork and the ones seen before both keep working.
    def new_in_child():
        return nested()
    fingerprints = [new_in_child() for _ in range(2)]
    ok = fingerprints[0] == fingerprints[1] and all(a == b for a, b in results["child"])
    os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
print(json.dumps({"status": status}))
"""


def test_forked_child_keeps_tracking(write):
    result = run_kestrivan(["run", "--no-report", str(write("fork.py", FORK))])
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {"status": 0}


BROKEN = PRELUDE + """
import time

def two_lines():
    a = fingerprint()
    b = fingerprint()
    return a, b, line(), sys._getframe().f_lineno

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

# The hook is taken out from another thread; wait until new calls are no longer tracked.
deadline = time.monotonic() + 10
while True:
    a, b, got, expected = two_lines()
    if a == b or time.monotonic() > deadline:
        break
    time.sleep(0.01)
print(json.dumps({"untracked": a == b, "line": [got, expected], "fib": fib(20)}))
"""


def test_programs_run_on_after_the_hook_is_removed(write, stack_capture):
    if stack_capture == "frames":
        pytest.skip("reading frames installs no hook to remove")
    result = run_kestrivan(["run", "--no-report", str(write("broken.py", BROKEN))],
                           env=clean_env(KESTRIVAN_FAILPOINT="python_eval_wrapper"))
    assert result.returncode == 0, result.stderr
    assert "Failpoint injected: python_eval_wrapper" in result.stderr
    r = json.loads(result.stdout.splitlines()[-1])
    assert r == {"untracked": True, "line": [r["line"][1]] * 2, "fib": 6765}


def test_function_ids_are_stable_across_processes_and_distinct_across_files(write):
    # Each marker allocates, with every allocation recorded: its stack, and so the function, is
    # announced whichever way stacks are captured.
    write("other.py", "def marker():\n    return [2] * 1000\n")
    script = write("ids.py", "import other\ndef marker():\n    return [1] * 1000\nmarker(); other.marker()\n")
    pattern = re.compile(r'RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "([^"]*)", function: "marker"')
    runs = []
    for _ in range(2):
        result = run_kestrivan(["run", "--no-report", "--trace", str(script)],
                               env=clean_env(KESTRIVAN_SAMPLE_EVERY_ALLOCATION="1"))
        assert result.returncode == 0, result.stderr
        runs.append({filename: int(i) for i, filename in pattern.findall(result.stdout)})
    assert runs[0] == runs[1]
    assert len(runs[0]) == 2 and len(set(runs[0].values())) == 2


def test_a_trace_without_a_report_keeps_the_job_s_tail(write):
    # The job ends with 200,000 traced commands still to print and a function just announced; the
    # process has little left to do after the job, so nothing else gives the trace time.
    script = write("tail.py", "for i in range(100_000):\n    x = [i] * 100\n"
                              "def last_function():\n    return [0] * 1000\nlast_function()\n")
    result = run_kestrivan(["run", "--no-report", "--trace", str(script)],
                           env=clean_env(KESTRIVAN_SAMPLE_EVERY_ALLOCATION="1"))
    assert result.returncode == 0, result.stderr
    assert 'function: "last_function"' in result.stdout
    assert result.stdout.count("COMMAND: AddAllocationCommand") >= 100_000


GREENLETS = PRELUDE + """
import greenlet
lib.kestrivan_get_tracked_depth.restype = ctypes.c_int32

def check(name):
    # The tracked stack is the interpreter's own frame chain, whatever greenlet runs.
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    record(name, lib.kestrivan_get_tracked_depth(), depth)
    record(name + " line", line(), sys._getframe().f_lineno); assert_frame_correct()

def descend(n, name, other):
    if n == 0:
        check(name)
        value = other.switch(name) if other is not None else None
        check(name)
        return value
    result = descend(n - 1, name, other)
    check(name)
    return result

def worker(tag):
    for _ in range(3):
        descend(7, "worker", main_greenlet)
    return "worker done"

main_greenlet = greenlet.getcurrent()
g = greenlet.greenlet(worker)
g.switch("start")
for _ in range(3):
    descend(3, "main", g)
check("main")
try:
    greenlet.greenlet(lambda: descend(4, "failing", None) + 1 / 0).switch()
except ZeroDivisionError:
    check("main")
print(json.dumps(results))
"""


def test_greenlet_switches_keep_each_stack(write):
    result = run_kestrivan(["run", "--no-report", str(write("greenlets.py", GREENLETS))])
    assert result.returncode == 0, result.stderr
    results = json.loads(result.stdout.splitlines()[-1])
    assert set(results) == {"main", "main line", "worker", "worker line", "failing", "failing line"}
    for name, pairs in results.items():
        assert all(got == expected for got, expected in pairs), (name, pairs)
