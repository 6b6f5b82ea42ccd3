#include "pystack/main_program.h"

#include <dlfcn.h>

#include "pystack/python_internals.h"

namespace kestrivan::pystack {

PyObject* run_as_main(PyObject* /*module*/, PyObject* const* args, long nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "run_as_main takes (code, globals) or (callable, args)");
    return nullptr;
  }
  PyObject* target = args[0];
  PyObject* second = args[1];
  const bool is_code = PyCode_Check(target);
  if (is_code ? !PyDict_Check(second) : !PyTuple_Check(second)) {
    PyErr_SetString(PyExc_TypeError, "run_as_main takes (code, globals) or (callable, args)");
    return nullptr;
  }
  PyThreadState* tstate = PyThreadState_Get();
  _PyCFrame* cframe = tstate->cframe;
  // The frame a new evaluation links to as its caller: with none, the program's outermost frame
  // has no f_back, as under plain python, and so tracebacks, `inspect.stack()` and warnings'
  // stacklevel end at the program.
  _PyInterpreterFrame* launcher = cframe->current_frame;
  // The depth the launcher already uses (its frames and this call) is given back for the run.
  const int used = tstate->recursion_limit - tstate->recursion_remaining;
  cframe->current_frame = nullptr;
  tstate->recursion_remaining += used;
  PyObject* result = is_code ? PyEval_EvalCode(target, second, second) : PyObject_Call(target, second, nullptr);
  tstate->recursion_remaining -= used;
  cframe->current_frame = launcher;
  return result;
}

// Not part of the interpreter's API, but exported by it; without it there is nothing to keep.
KeepUnhandledInterrupt::KeepUnhandledInterrupt() noexcept
    : flag_(static_cast<int*>(dlsym(RTLD_DEFAULT, "_Py_UnhandledKeyboardInterrupt"))),
      value_(flag_ != nullptr ? *flag_ : 0) {}

KeepUnhandledInterrupt::~KeepUnhandledInterrupt() {
  if (flag_ != nullptr) *flag_ = value_;
}

}  // namespace kestrivan::pystack
