#include "pystack/accessors.h"

#include "pystack/python_internals.h"

#include <atomic>

namespace kestrivan::pystack {

_PyInterpreterFrame* get_current_python_frame() noexcept {
  PyFrameObject* frame = PyEval_GetFrame();
  return frame == nullptr ? nullptr : frame->f_frame;
}

int64_t get_python_code_index() noexcept { return _PyEval_RequestCodeExtraIndex(nullptr); }

void* PyCode_GetExtraFast(PyObject* code, int64_t index) noexcept {
  void* extra = nullptr;
  // The interpreter bounds the index only from above.
  if (index < 0) return nullptr;
  if (_PyCode_GetExtra(code, static_cast<Py_ssize_t>(index), &extra) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return extra;
}

PyObject* loaded_module_attribute(const char* module, const char* attribute) noexcept {
  PyObject* name = PyUnicode_FromString(module);
  PyObject* loaded = name != nullptr ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* value = loaded != nullptr ? PyObject_GetAttrString(loaded, attribute) : nullptr;
  Py_XDECREF(loaded);
  if (value == nullptr) PyErr_Clear();
  return value;
}

OwnThreadState own_thread_state() noexcept {
  OwnThreadState own;
  own.holder = reinterpret_cast<uintptr_t>(_PyThreadState_UncheckedGet());
  // The holder is read before finalization is asked about: a state that finalization freed, with
  // its address reused by a later holder, is then seen together with the finalization.
  std::atomic_thread_fence(std::memory_order_acquire);
  own.finalizing = _Py_IsFinalizing() != 0;
  own.mine = reinterpret_cast<uintptr_t>(PyGILState_GetThisThreadState());
  return own;
}

uintptr_t main_interpreter() noexcept { return reinterpret_cast<uintptr_t>(PyInterpreterState_Main()); }

uintptr_t first_thread_state(uintptr_t interp) noexcept {
  return reinterpret_cast<uintptr_t>(PyInterpreterState_ThreadHead(reinterpret_cast<PyInterpreterState*>(interp)));
}

unsigned long own_thread_ident() noexcept { return PyThread_get_thread_ident(); }

int c_code_check_python_version(int major, int minor) noexcept {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION ? 1 : 0;
}

}  // namespace kestrivan::pystack
