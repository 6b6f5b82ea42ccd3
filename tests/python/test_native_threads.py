"""Threads started by native code get the identity of the library that started them."""

import re
import subprocess

import pytest

from support import clean_env, run_kestrivan

HELPER_SOURCE = r"""
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static void* volatile sink;

static void* allocate(void* arg) {
  long rounds = (long)arg;
  for (long i = 0; i < rounds; ++i) {
    char* p = (char*)malloc(2 << 20);
    memset(p, 1, 2 << 20);
    sink = p;  // keeps the compiler from eliding the allocation
    free(p);
  }
  return (void*)rounds;
}

static void* exit_early(void* arg) {
  (void)arg;
  pthread_exit((void*)42);  // unwinds through whatever wraps the start routine
  return 0;
}

static void* wait_to_be_cancelled(void* arg) {
  (void)arg;
  for (;;) pthread_testcancel();
  return 0;
}

extern "C" long run_allocating_thread(long rounds) {
  pthread_t t;
  if (pthread_create(&t, 0, allocate, (void*)rounds) != 0) return -1;
  void* result;
  pthread_join(t, &result);
  return (long)result;
}

extern "C" long run_exiting_thread(void) {
  pthread_t t;
  if (pthread_create(&t, 0, exit_early, 0) != 0) return -1;
  void* result;
  pthread_join(t, &result);
  return (long)result;
}

extern "C" int run_cancelled_thread(void) {
  pthread_t t;
  if (pthread_create(&t, 0, wait_to_be_cancelled, 0) != 0) return -1;
  pthread_cancel(t);
  void* result;
  pthread_join(t, &result);
  return result == PTHREAD_CANCELED;
}
"""

PROGRAM = """
import ctypes, sys

def say(text):
    # One write per line: the state thread's trace lines share standard output.
    sys.stdout.write(text + "\\n")
    sys.stdout.flush()

lib = ctypes.CDLL(sys.argv[1])
say(f"allocating {lib.run_allocating_thread(ctypes.c_long(int(sys.argv[2])))}")
say(f"allocating-again {lib.run_allocating_thread(ctypes.c_long(0))}")
say(f"exited {lib.run_exiting_thread()}")
say(f"cancelled {lib.run_cancelled_thread()}")
"""

REGISTER = re.compile(
    r'^COMMAND: RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "([^"]*)", function: "non-python-thread"',
    re.M)
BIG_ALLOCATION = re.compile(r"^COMMAND: AddAllocationCommand .* size: (\d+) \}$", re.M)


@pytest.fixture(scope="module")
def helpers(tmp_path_factory):
    """The same helper under an ordinary name and under OpenBLAS-looking ones: the classic name and
    the one current numpy wheels use."""
    directory = tmp_path_factory.mktemp("helpers")
    source = directory / "helper.cpp"
    source.write_text(HELPER_SOURCE)
    built = {}
    for name in ("libthreadhelper.so", "libopenblas_fake.so", "libscipy_openblas64_-fake.so"):
        out = directory / name
        subprocess.run(["g++", "-O1", "-shared", "-fPIC", "-pthread", "-o", str(out), str(source)], check=True)
        built[name] = str(out)
    return built


def run_helper(write, library, rounds):
    script = write("native.py", PROGRAM)
    result = run_kestrivan(["run", "--no-report", "--trace", str(script), library, str(rounds)], env=clean_env(),
                           timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


def test_thread_is_attributed_to_the_library_that_started_it(helpers, write):
    library = helpers["libthreadhelper.so"]
    out = run_helper(write, library, 40)
    # The thread ran, and pthread_exit and cancellation unwound through the start-up shim.
    assert "allocating 40" in out and "allocating-again 0" in out
    assert "exited 42" in out and "cancelled 1" in out
    registrations = [(int(i), f) for i, f in REGISTER.findall(out) if f == library]
    # Four threads from one library: one identity, announced for each.
    assert len(registrations) == 4
    assert len({i for i, _ in registrations}) == 1
    # Each 2 MiB block brings the thread past the sampling interval, so each is recorded.
    assert sum(1 for size in BIG_ALLOCATION.findall(out) if int(size) >= 2 << 20) >= 40


@pytest.mark.parametrize("name", ["libopenblas_fake.so", "libscipy_openblas64_-fake.so"])
def test_openblas_threads_are_identified_but_never_record(helpers, write, name):
    library = helpers[name]
    out = run_helper(write, library, 40)
    assert "allocating 40" in out
    assert [f for _, f in REGISTER.findall(out)].count(library) == 4
    assert [size for size in BIG_ALLOCATION.findall(out) if int(size) >= 2 << 20] == []
