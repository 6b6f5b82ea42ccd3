"""The parity table: small real programs, each run under plain python and under `kestrivan run`,
must give the same standard output, standard error (the profiler's own summary and log lines set
apart), exit status and terminating signal.

To add a case, add a `Case` to `CASES`: its files (the first is run unless `argv` says otherwise),
and, where needed, arguments, extra environment, a signal sent once the program prints "ready",
standard input, or files whose contents must match after the run.
"""

import dataclasses
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support import LIBRARY, clean_env, profiler_lines_removed


STACK_LIMITS = """
import resource, threading
print(resource.getrlimit(resource.RLIMIT_STACK), threading.stack_size())
"""


@dataclasses.dataclass
class Case:
    name: str
    files: dict
    argv: list = None  # default: the first file
    env: dict = dataclasses.field(default_factory=dict)
    # Sent by the test once the program has printed a line "ready".
    signal_when_ready: int = None
    # Files the program writes, compared after the run.
    compare_files: tuple = ()
    # Options for `kestrivan run`.
    options: tuple = ()
    # The exit status python gives (negative: the signal), where it shows that the case is meaningful.
    status: int = None
    # The program's standard input.
    input: str = None
    # The one capture mode whose parity the case shows (None: both).
    capture: str = None
    # Shared libraries built for the program: file name -> C source.
    native: dict = dataclasses.field(default_factory=dict)


DAEMON_SLEEPING = """
import threading, time
def heartbeat():
    while True:
        time.sleep(0.005)
threading.Thread(target=heartbeat, daemon=True).start()
time.sleep(0.1)
print("main done")
"""

DAEMON_STATES = """
import queue, threading, time
work = queue.Queue()
def consumer():
    while True:
        try:
            work.get(timeout=0.01)
        except queue.Empty:
            pass
def spinner():
    def deeper(n):
        return deeper(n - 1) if n else sum(i * i for i in range(10**9))
    deeper(20)
lock = threading.Lock()
lock.acquire()
def blocked():
    lock.acquire()
def generator_user():
    def numbers():
        while True:
            time.sleep(0.002)
            yield 1
    for _ in numbers():
        pass
for target in (consumer, spinner, blocked, generator_user):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
print("leaving with", threading.active_count() - 1, "daemon threads")
"""

# Daemon threads allocating in a native loop (the interpreter lock released) while finalization
# frees their thread states, and a finaliser fills the freed memory: their own stacks must not be
# read through the freed states.
CHURN_SOURCE = """
#include <stdlib.h>
#include <string.h>
static void* volatile sink;
void churn_forever(void) {
  for (;;) {
    char* p = malloc(2 << 20);
    memset(p, 1, 4096);
    sink = p;
    free(p);
  }
}
"""

DAEMON_ALLOCATING_AT_TEARDOWN = """
import ctypes, subprocess, threading
subprocess.run(["gcc", "-O1", "-shared", "-fPIC", "-o", "libchurn.so", "churn.c"], check=True)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
churn = ctypes.CDLL("./libchurn.so").churn_forever
class Spoiler:
    def __del__(self):
        for size in range(64, 2048, 16):
            for _ in range(8):
                ctypes.memset(libc.malloc(size), 0x41, size)
spoiler = Spoiler()
for _ in range(8):
    threading.Thread(target=churn, daemon=True).start()
print("leaving")
"""

CTRL_C_NESTED = """
import os, signal
def compute(n):
    if n == 0:
        os.kill(os.getpid(), signal.SIGINT)
        while True:
            pass
    return compute(n - 1)
print("start", flush=True)
compute(5)
"""

CTRL_C_IN_FINALLY = """
import os, signal, time
try:
    print("working", flush=True)
finally:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
"""

CTRL_C_HANDLED = """
import os, signal, sys
try:
    os.kill(os.getpid(), signal.SIGINT)
    import time; time.sleep(5)
except KeyboardInterrupt:
    print("interrupted, cleaning up")
    sys.exit(4)
"""

CTRL_C_FROM_OUTSIDE = """
import time
data = [bytearray(1000) for _ in range(5000)]
print("ready", flush=True)
time.sleep(60)
"""

DEEP_RECURSION = """
import sys
sys.setrecursionlimit(200000)
def down(n):
    return 0 if n == 0 else 1 + down(n - 1)
print(down(100000))
"""

RECURSION_LIMIT = """
import sys
def probe(n):
    try:
        return probe(n + 1)
    except RecursionError:
        return n
print("depth reached", probe(1))
def forever(n):
    return forever(n + 1)
forever(0)
"""

SMALL_THREAD_STACK = """
import sys, threading
sys.setrecursionlimit(100000)
def deep(n):
    return 0 if n == 0 else 1 + deep(n - 1)
def body():
    try:
        print("thread result", deep(300))
        deep(50000)
        print("deep thread recursion returned")
    except RecursionError:
        print("RecursionError in the thread")
threading.stack_size(256 * 1024)
t = threading.Thread(target=body)
t.start()
t.join()
print("main survives")
"""

GREENLETS = """
import greenlet
def depth(n, g):
    if n == 0:
        return g.switch()
    return depth(n - 1, g)
def producer():
    for i in range(200):
        consumer_greenlet.switch(i)
    consumer_greenlet.switch(None)
def consumer():
    total = 0
    while True:
        value = depth(50, producer_greenlet)
        if value is None:
            return total
        total += value
producer_greenlet = greenlet.greenlet(producer)
consumer_greenlet = greenlet.greenlet(consumer)
producer_greenlet.switch()
print("total", consumer_greenlet.switch() if not consumer_greenlet.dead else "done")
def fails():
    raise ValueError("inside a greenlet")
greenlet.greenlet(fails).switch()
"""

SUBPROCESS_ENVIRONMENT = """
import os, subprocess, sys
def interesting(environment):
    return sorted((k, v) for k, v in environment.items() if "KESTRIVAN" in k or k == "LD_PRELOAD")
print("os.environ:", interesting(os.environ))
child = (
    "import os\\n"
    "maps = open('/proc/self/maps').read()\\n"
    "print('child preloaded:', 'kestrivan' in maps, sorted(k for k in os.environ if 'KESTRIVAN' in k))"
)
subprocess.run([sys.executable, "-c", child], env=dict(os.environ, EXTRA="1"), check=True)
subprocess.run(["bash", "-c", 'echo "bash sees LD_PRELOAD=[$LD_PRELOAD]"'], env=dict(os.environ), check=True)
"""

FRAMES = """
import inspect, sys, traceback, warnings
def inner():
    traceback.print_stack()
    print([frame.function for frame in inspect.stack()])
    warnings.warn("attributed to the caller's caller", stacklevel=3)
    warnings.warn("attributed past the module", stacklevel=10)
inner()
print(sorted(globals()), list(globals())[:7])
print(__annotations__, __builtins__, type(__loader__).__name__)
f = sys._getframe()
print(f.f_back)
"""

MODULE_WITH_EXCEPTION = {
    "pkg/__init__.py": "",
    "pkg/tool.py": """
        import sys
        print(sys.argv, __name__, __spec__.name)
        def fail():
            raise LookupError("from a module run with -m")
        fail()
    """,
}

EXEC_OTHER_PROGRAM = """
import os, sys
print("before exec", flush=True)
os.execv(sys.executable, [sys.executable, "-c", "import os, sys; print('replaced', sys.argv, 'LD_PRELOAD' in os.environ)"])
"""

DESCRIPTORS_AND_CLOSED_STDERR = """
import os, sys
print("first free descriptor", os.open(os.devnull, os.O_RDONLY))
print("low descriptors", sorted(int(fd) for fd in os.listdir("/proc/self/fd") if int(fd) < 100)[:4])
os.close(2)
log = open("program.log", "w")
print("log on descriptor", log.fileno())
sys.stderr = log
print("into the log", file=sys.stderr, flush=True)
"""

CODE_EXTRA_USER = """
import ctypes
nulls = []
FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
@FREE
def free_extra(pointer):
    if not pointer:
        nulls.append(1)
request = ctypes.pythonapi._PyEval_RequestCodeExtraIndex
request.argtypes = [FREE]
request.restype = ctypes.c_ssize_t
index = request(free_extra)
for i in range(200):
    namespace = {}
    exec(compile(f"def f{i}(x):\\n    return x + {i}\\n", "<generated>", "exec"), namespace)
    namespace[f"f{i}"](1)
    del namespace
import gc; gc.collect()
print("free function saw null", len(nulls), "times")
"""

THREAD_EXCEPTION = """
import threading
def work():
    raise RuntimeError("in a thread")
t = threading.Thread(target=work, name="worker")
t.start()
t.join()
print("main continues")
"""

COMMAND = """
import inspect, sys
print(sys.argv, repr(sys.path[0]), __name__, list(globals()), type(__loader__).__name__)
print([frame.function for frame in inspect.stack()])
def fail():
    raise ValueError("from -c")
fail()
"""

STANDARD_INPUT_PROGRAM = """
import sys, traceback
print(sys.argv, repr(sys.path[0]), __name__, list(globals()), __file__, __loader__.__name__)
traceback.print_stack()
print("rest of input:", repr(sys.stdin.read()))
raise KeyError("from -")
"""

FORK_WHILE_ENVIRONMENT_CHANGES = """
import ctypes, os, threading, time
libc = ctypes.CDLL(None)
stop = threading.Event()

def environment_writer():
    # Native code changing the environment without the GIL: libc's environment lock is held at
    # many of the forks below.
    while not stop.is_set():
        libc.setenv(b"KV_PARITY_FILLER", b"x", 1)

threading.Thread(target=environment_writer, daemon=True).start()
hung = []
for i in range(30):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    deadline = time.monotonic() + 30
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            hung.append(i)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.002)
stop.set()
print("children hung:", hung)
"""

SUBPROCESS_WITH_PREEXEC = """
import subprocess, sys, time
# A preexec_fn makes subprocess run the before-fork hooks; the child execs after the pause.
result = subprocess.run([sys.executable, "-c", "import sys; print('child', sys.argv[1:])", "x"],
                        capture_output=True, text=True, preexec_fn=lambda: time.sleep(0.3))
print(result.returncode, result.stdout, result.stderr, end="")
"""

# What the program's own symbol lookups find in the process: nothing of the libraries the profiler
# needs only when the job ends (HTTP with its TLS and directory-service dependencies, tar reading).
GLOBAL_SYMBOLS = """
import ctypes
process = ctypes.CDLL(None)
for name in ("curl_easy_init", "archive_read_new", "gnutls_global_init", "ldap_initialize"):
    print(name, hasattr(process, name))
"""

# What a forked child inherits beyond copies of the standard streams, while the parent runs 300
# threads (more than the profiler may keep stat files for): the same descriptors as under plain
# python, none of the profiler's.
FORKED_CHILD_DESCRIPTORS = """
import os, threading, time
release = threading.Event()
threads = [threading.Thread(target=release.wait) for _ in range(300)]
for thread in threads:
    thread.start()
time.sleep(0.3)  # a few sampler ticks see every thread

def descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            info = os.fstat(int(name))
        except OSError:
            continue  # the listing's own
        found[int(name)] = (info.st_dev, info.st_ino)
    return found

streams = {(info.st_dev, info.st_ino) for info in map(os.fstat, (0, 1, 2))}
parent = descriptors()
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    child = descriptors()
    inherited = sorted(fd for fd, identity in child.items()
                       if parent.get(fd) == identity and identity not in streams)
    os.write(writer, f"{inherited}\\n".encode())
    os._exit(0)
os.close(writer)
with os.fdopen(reader) as answer:
    print("the child inherited", answer.read().strip())
os.waitpid(pid, 0)
release.set()
for thread in threads:
    thread.join()
"""

# Closing every descriptor but the standard streams first thing, then forking children that
# allocate: the program notices nothing (the report and the children are checked in
# test_descriptors.py).
CLOSES_DESCRIPTORS_AT_START = """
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
print([os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children])
# The profiler's own descriptors, made again after the program closed them, sit in the high range.
print("low descriptors:", sorted(fd for fd in map(int, os.listdir("/proc/self/fd")) if fd < 512))
"""

# Libraries whose code the profiler carries (statically, hidden): the program must find none of
# what they define. absl's raw_hash_set is not among them: Debian ships no archive of it that can
# go into a shared object, so the library still needs it (see cmake/KestrivanDeps.cmake).
CARRIED_LIBRARIES = ("zstd", "sodium", "fmt", "tomlplusplus", "highwayhash",
                     "absl_hash", "absl_city", "absl_low_level_hash", "absl_throw_delegate")
RUNTIME_LIBRARIES = ("stdc++", "gcc_s", "c", "m")


def defined_symbols(library: str) -> set:
    """The dynamic symbols the system's shared build of `library` defines (versions stripped)."""
    import ctypes.util

    listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    soname = ctypes.util.find_library(library)
    path = next(line.rpartition(" => ")[2] for line in listing.splitlines()
                if line.strip().startswith(soname + " ") and "x86-64" in line)
    nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].partition("@")[0] for line in nm.splitlines() if line.strip()}


def carried_symbols() -> str:
    runtime = set().union(*(defined_symbols(name) for name in RUNTIME_LIBRARIES))
    carried = set().union(*(defined_symbols(name) for name in CARRIED_LIBRARIES)) - runtime
    return "\n".join(sorted(carried)) + "\n"


DEPENDENCY_SYMBOLS = """
import ctypes
process = ctypes.CDLL(None)
names = open("names.txt").read().split()
print(len(names) > 1000, [name for name in names if hasattr(process, name)])
"""

# A program's own build of zstd, loaded as Python loads extensions (RTLD_LOCAL), whose internal
# call goes through the global scope first: it must still reach its own definition.
BUNDLED_ZSTD_SOURCE = """
unsigned ZSTD_versionNumber(void) { return 42; }
unsigned bundled_version(void) { return ZSTD_versionNumber(); }
"""
BUNDLED_ZSTD = """
import ctypes, os
bundled = ctypes.CDLL(os.path.abspath("libbundled.so"))
print(bundled.bundled_version(), bundled.ZSTD_versionNumber())
"""


CASES = [
    Case("daemon_thread_sleeping_at_exit", {"main.py": DAEMON_SLEEPING}),
    Case("daemon_threads_in_several_states_at_exit", {"main.py": DAEMON_STATES}),
    Case("daemon_threads_allocating_while_finalization_frees_their_states",
         {"main.py": DAEMON_ALLOCATING_AT_TEARDOWN, "churn.c": CHURN_SOURCE}, status=0),
    Case("ctrl_c_deep_in_a_call", {"main.py": CTRL_C_NESTED}, status=-signal.SIGINT),
    Case("ctrl_c_in_finally", {"main.py": CTRL_C_IN_FINALLY}, status=-signal.SIGINT),
    Case("ctrl_c_handled", {"main.py": CTRL_C_HANDLED}, status=4),
    Case("ctrl_c_from_outside", {"main.py": CTRL_C_FROM_OUTSIDE}, signal_when_ready=signal.SIGINT,
         status=-signal.SIGINT),
    Case("sigterm_from_outside", {"main.py": CTRL_C_FROM_OUTSIDE}, signal_when_ready=signal.SIGTERM,
         status=-signal.SIGTERM),
    Case("sys_exit_code", {"main.py": "import sys; print('bye'); sys.exit(3)"}, status=3),
    Case("sys_exit_message", {"main.py": "import sys; sys.exit('fatal: nothing to do')"}),
    Case("sys_exit_none", {"main.py": "import sys; sys.exit()"}),
    Case("uncaught_chained_exception", {"main.py": "try:\n    {}['k']\nexcept KeyError as e:\n    raise RuntimeError('x') from e\n"}),
    Case("uncaught_exception_in_thread", {"main.py": THREAD_EXCEPTION}),
    Case("os_exit", {"main.py": "import os, sys\nprint('buffered', end='')\nsys.stdout.flush()\nos._exit(7)\n"}, status=7),
    Case("deep_recursion", {"main.py": DEEP_RECURSION}),
    Case("recursion_error_beyond_the_limit", {"main.py": RECURSION_LIMIT}, status=1),
    Case("greenlets", {"main.py": GREENLETS}),
    Case("subprocess_with_copied_environment", {"main.py": SUBPROCESS_ENVIRONMENT}),
    Case("fork_while_native_code_changes_the_environment", {"main.py": FORK_WHILE_ENVIRONMENT_CHANGES}),
    Case("subprocess_with_preexec_fn", {"main.py": SUBPROCESS_WITH_PREEXEC}),
    Case("subprocess_keeps_other_preloads", {"main.py": SUBPROCESS_ENVIRONMENT}, env={"LD_PRELOAD": "libm.so.6"}),
    Case("launcher_settings_do_not_leak", {"main.py": SUBPROCESS_ENVIRONMENT},
         env={"KESTRIVAN_JOB_ID": "set-by-the-user"}, options=("--job-id", "nightly", "--no-report")),
    Case("frames_tracebacks_and_warnings", {"main.py": FRAMES}),
    Case("module_with_exception", MODULE_WITH_EXCEPTION, argv=["-m", "pkg.tool", "arg"], status=1),
    Case("exec_of_another_program", {"main.py": EXEC_OTHER_PROGRAM}),
    Case("descriptors_and_closed_stderr", {"main.py": DESCRIPTORS_AND_CLOSED_STDERR},
         compare_files=("program.log",)),
    Case("code_extra_of_another_user", {"main.py": CODE_EXTRA_USER}),
    Case("symbols_the_program_looks_up", {"main.py": GLOBAL_SYMBOLS}),
    Case("forked_child_descriptors", {"main.py": FORKED_CHILD_DESCRIPTORS}),
    Case("closes_every_descriptor_at_start", {"main.py": CLOSES_DESCRIPTORS_AT_START}),
    Case("symbols_of_the_profilers_dependencies", {"main.py": DEPENDENCY_SYMBOLS, "names.txt": carried_symbols()}),
    Case("bundled_zstd_answers_its_own_version", {"main.py": BUNDLED_ZSTD},
         native={"libbundled.so": BUNDLED_ZSTD_SOURCE}),
    # The frame hook needs more C stack per call, for which the launcher raises the main thread's
    # limit (documented); reading frames needs none.
    Case("stack_limits_the_program_is_given", {"main.py": STACK_LIMITS}, capture="frames"),
    Case("command_with_arguments", {}, argv=["-c", COMMAND, "first", "-x"], status=1),
    Case("command_joined_to_its_option", {}, argv=["-cimport sys; print(sys.argv); sys.exit(5)", "arg"], status=5),
    Case("command_with_syntax_error", {}, argv=["-c", "x = (1,"], status=1),
    Case("program_from_standard_input", {}, argv=["-", "first", "-x"], input=STANDARD_INPUT_PROGRAM, status=1),
    # Nothing listens on port 1: the report is not uploaded, and the program notices nothing of it.
    Case("report_service_unreachable", {"main.py": "import sys; print('done'); sys.exit(3)"}, status=3,
         env={"KESTRIVAN_SERVER": "http://127.0.0.1:1", "KESTRIVAN_ACCESS_KEY": "k", "KESTRIVAN_ACCESS_SECRET": "s",
              "KESTRIVAN_UPLOAD_TIMEOUT": "2"}),
]


def wait_until_asleep(pid: int) -> None:
    """Until the main thread sleeps in `time.sleep` (clock_nanosleep), so that a signal lands in
    the same statement in both runs; gives up after a minute."""
    import time

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if Path(f"/proc/{pid}/syscall").read_text().split()[0] == "230":
                return
        except (OSError, IndexError):
            pass
        time.sleep(0.01)


def run_case(case: Case, directory: Path, command: list) -> tuple:
    for relative, source in case.files.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))
    argv = case.argv or [next(iter(case.files))]
    directory.mkdir(parents=True, exist_ok=True)
    for name, source in case.native.items():
        (directory / name).with_suffix(".c").write_text(source)
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", str(directory / name),
                        str((directory / name).with_suffix(".c"))], check=True)
    env = clean_env(**case.env)
    process = subprocess.Popen(
        [*command, *argv], cwd=directory, env=env,
        stdin=subprocess.DEVNULL if case.input is None else subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    first = ""
    if case.signal_when_ready is not None:
        first = process.stdout.readline()
        assert first == "ready\n", first
        wait_until_asleep(process.pid)
        process.send_signal(case.signal_when_ready)
    try:
        stdout, stderr = process.communicate(case.input, timeout=300)
    except subprocess.TimeoutExpired:
        process.kill()
        raise
    files = {name: (directory / name).read_text() for name in case.compare_files}
    return first + stdout, stderr, process.returncode, files


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_parity(case, tmp_path, stack_capture):
    if case.capture not in (None, stack_capture):
        pytest.skip(f"holds where stacks are captured by {case.capture}")
    plain = run_case(case, tmp_path / "plain", [sys.executable])
    profiled = run_case(case, tmp_path / "profiled", [sys.executable, "-m", "kestrivan", "run", *case.options])
    plain_out, plain_err, plain_status, plain_files = plain
    out, err, status, files = profiled
    # The programs ran in different folders: compare them as if they had run in the same one.
    out = out.replace(str(tmp_path / "profiled"), str(tmp_path / "plain"))
    err = err.replace(str(tmp_path / "profiled"), str(tmp_path / "plain"))
    assert (out, profiler_lines_removed(err), status, files) == (plain_out, plain_err, plain_status, plain_files)
    if case.status is not None:
        assert plain_status == case.status
    assert "terminate called" not in err


def test_library_is_really_preloaded_in_profiled_runs(tmp_path):
    # The parity above is only worth something if the profiled runs really ran under the library.
    program = tmp_path / "maps.py"
    program.write_text("print('kestrivan' in open('/proc/self/maps').read())\n")
    result = subprocess.run([sys.executable, "-m", "kestrivan", "run", "--no-report", str(program)],
                            capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=120)
    assert result.stdout == "True\n", result.stderr
    assert os.path.exists(LIBRARY)
