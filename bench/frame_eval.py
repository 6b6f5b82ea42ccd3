"""Frame-evaluation hook cost: plain python, a pass-through evaluator, and Kestrivan's hook.

    python bench/frame_eval.py [--repeat N]

The pass-through evaluator is a tiny extension module built here with g++: it installs, on the main
interpreter, an evaluation function that only calls the default one; that is the floor any hook
pays. Kestrivan runs as `kestrivan run --multiple-jobs` with no job started, so only its frame hook
and allocator are active (no sampler, no report). The workloads are recursion-heavy (fib) and a
mixed one (objects, dicts, strings, json); an empty program shows the fixed start-up cost, which
the "net" ratio takes out of both sides: (kestrivan - its empty run) / (pass-through - its empty run).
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

PASSTHROUGH = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* pass_through(PyThreadState* tstate, struct _PyInterpreterFrame* frame, int throwflag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}

static PyObject* install(PyObject*, PyObject*) {
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), pass_through);
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"install", install, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "kv_passthrough_eval", nullptr, -1, methods,
                             nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_kv_passthrough_eval() { return PyModule_Create(&module); }
"""

# Runs a script as __main__ after installing the pass-through evaluator; sys.argv as for the script.
LAUNCH = (
    "import runpy, sys; sys.path.insert(0, {dir!r}); import kv_passthrough_eval; kv_passthrough_eval.install(); "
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
    args = parser.parse_args()

    module = build("kv_passthrough_eval", PASSTHROUGH, shared=True, python=True)
    env = clean_env()
    profiled_env = {**env, "KESTRIVAN_NO_REPORT": "1"}
    launch = LAUNCH.format(dir=str(module.parent))
    print(load())
    print(f"{'cpu' if args.cpu else 'wall'} seconds; cells: median [min..max] over {args.repeat} runs, "
          "ratios per interleaved round")
    print(f"{'workload':<12} {'plain s':>22} {'pass-through s':>22} {'kestrivan s':>22} "
          f"{'pass/plain':>24} {'kestrivan/pass':>24} {'net':>6}")
    empty: dict[str, float] = {}
    for name, script in CASES.items():
        times = interleaved({
            "plain": ([sys.executable, *script], env),
            "pass": ([sys.executable, "-c", launch, *script], env),
            "kestrivan": ([sys.executable, "-m", "kestrivan", "run", "--multiple-jobs", *script], profiled_env),
        }, args.repeat, measure=cpu_timed if args.cpu else timed)
        medians = {k: statistics.median(v) for k, v in times.items()}
        if not empty:
            empty = medians
            net = ""
        else:
            net = f"{(medians['kestrivan'] - empty['kestrivan']) / (medians['pass'] - empty['pass']):.3f}"
        print(f"{name:<12} {spread(times['plain']):>22} {spread(times['pass']):>22} {spread(times['kestrivan']):>22} "
              f"{spread(ratios(times['pass'], times['plain'])):>24} "
              f"{spread(ratios(times['kestrivan'], times['pass'])):>24} {net:>6}")
    print(load())


if __name__ == "__main__":
    main()
