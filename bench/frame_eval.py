"""Frame-evaluation hook cost: plain python, a pass-through evaluator, and Kestrivan's hook.

    python bench/frame_eval.py [--repeat N]

The pass-through evaluator is a tiny extension module built here with g++: it installs, on the main
interpreter, an evaluation function that only calls the default one; that is the floor any hook
pays. Kestrivan runs as `kestrivan run --multiple-jobs` with no job started, so only its frame hook
and allocator are active (no sampler, no report). The workloads are recursion-heavy (fib) and a
mixed one (objects, dicts, strings, json); an empty program shows the fixed start-up cost, which
the "net" ratio takes out of both sides: (kestrivan - its empty run) / (pass-through - its empty run).

With --floors, two more evaluators show what any hook that acts after the frame returns must pay
on top of the pass-through (which the compiler turns into a jump): "call-through" calls the
default evaluator and returns, doing nothing else; "one-store" also keeps the smallest useful
per-thread stack (one store per call into a preallocated array reached through thread-local
storage, and the depth counted up and back down).
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from native_build import build  # noqa: E402
from run import WORKLOADS, clean_env, cpu_timed, interleaved, load, ratios, spread, timed  # noqa: E402

HERE = Path(__file__).resolve().parent

EVALUATOR = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cstdlib>

struct Stack {
  unsigned depth;
  void* entries[2000];
};
extern "C" {
__attribute__((tls_model("initial-exec"))) thread_local Stack* kv_bench_stack;
}

static PyObject* evaluate(PyThreadState* tstate, struct _PyInterpreterFrame* frame, int throwflag) {
  BODY
}

static PyObject* install(PyObject*, PyObject*) {
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), evaluate);
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"install", install, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "NAME", nullptr, -1, methods,
                             nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_NAME() { return PyModule_Create(&module); }
"""

EVALUATORS = {
    # The floor of any hook: compiled to a jump into the default evaluator.
    "kv_passthrough_eval": "return _PyEval_EvalFrameDefault(tstate, frame, throwflag);",
    # Returns through itself, as a hook that pops must.
    "kv_callthrough_eval": (
        "PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);\n"
        "  asm volatile(\"\" ::: \"memory\");\n  return result;"
    ),
    "kv_onestore_eval": (
        "Stack* s = kv_bench_stack;\n"
        "  if (s == nullptr) s = kv_bench_stack = static_cast<Stack*>(calloc(1, sizeof(Stack)));\n"
        "  unsigned d = s->depth;\n  if (d < 2000) s->entries[d] = frame;\n  s->depth = d + 1;\n"
        "  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);\n"
        "  s->depth = d;\n  return result;"
    ),
}


def build_evaluator(name: str) -> Path:
    return build(name, EVALUATOR.replace("BODY", EVALUATORS[name]).replace("NAME", name), shared=True, python=True)


# Runs a script as __main__ after installing the pass-through evaluator; sys.argv as for the script.
LAUNCH = (
    "import runpy, sys; sys.path.insert(0, {dir!r}); import {name}; {name}.install(); "
    "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"
)

CASES = {
    "empty": [str(WORKLOADS / "startup.py")],
    "fib(34)": [str(HERE / "frame_hook.py"), "34"],
    "mixed(400)": [str(WORKLOADS / "mixed.py"), "400"],
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cpu", action="store_true", help="user + system time instead of wall time")
    parser.add_argument("--floors", action="store_true", help="also time the call-through and one-store evaluators")
    args = parser.parse_args()

    extra = ["kv_callthrough_eval", "kv_onestore_eval"] if args.floors else []
    directory = build_evaluator("kv_passthrough_eval").parent
    for name in extra:
        build_evaluator(name)
    env = clean_env()
    profiled_env = {**env, "KESTRIVAN_NO_REPORT": "1"}

    def hooked(name: str, script: list[str]) -> tuple[list[str], dict[str, str]]:
        return [sys.executable, "-c", LAUNCH.format(dir=str(directory), name=name), *script], env

    print(load())
    print(f"{'cpu' if args.cpu else 'wall'} seconds; cells: median [min..max] over {args.repeat} runs, "
          "ratios per interleaved round")
    print(f"{'workload':<12} {'plain s':>22} {'pass-through s':>22} {'kestrivan s':>22} "
          f"{'pass/plain':>24} {'kestrivan/pass':>24} {'net':>6}")
    empty: dict[str, float] = {}
    floors: list[str] = []
    for name, script in CASES.items():
        times = interleaved({
            "plain": ([sys.executable, *script], env),
            "pass": hooked("kv_passthrough_eval", script),
            **{evaluator: hooked(evaluator, script) for evaluator in extra},
            "kestrivan": ([sys.executable, "-m", "kestrivan", "run", "--multiple-jobs", *script], profiled_env),
        }, args.repeat, measure=cpu_timed if args.cpu else timed)
        medians = {k: statistics.median(v) for k, v in times.items()}

        def net(variant: str) -> str:
            return f"{(medians[variant] - empty[variant]) / (medians['pass'] - empty['pass']):.3f}" if empty else ""

        print(f"{name:<12} {spread(times['plain']):>22} {spread(times['pass']):>22} {spread(times['kestrivan']):>22} "
              f"{spread(ratios(times['pass'], times['plain'])):>24} "
              f"{spread(ratios(times['kestrivan'], times['pass'])):>24} {net('kestrivan'):>6}")
        floors += [f"{name:<12} {evaluator:<20} {spread(times[evaluator]):>22} "
                   f"{spread(ratios(times[evaluator], times['pass'])):>24} {net(evaluator):>6}" for evaluator in extra]
        if not empty:
            empty = medians
    if floors:
        print(f"\n{'workload':<12} {'evaluator':<20} {'s':>22} {'/pass':>24} {'net':>6}")
        print("\n".join(floors))
    print(load())


if __name__ == "__main__":
    main()
