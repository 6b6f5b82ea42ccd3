#include "pystack/frame_hook.h"

#include <fmt/format.h>

#include <thread>

#include "core/failpoint.h"
#include "core/panic.h"
#include "core/util.h"
#include "memory/thread_state.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"
#include "pystack/thread_stack_inline.h"

namespace kestrivan::pystack {

namespace {

// A new code object: give it its identity. The frame may be a throw into a generator, with an
// exception already set, so the interpreter's error state is kept as it was. A failure leaves the
// frame with an identity that is never registered (shown as unknown).
FunctionId register_code_object(PyCodeObject* code) noexcept {
  uint64_t id = UINT64_MAX;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    failpoint("python_eval_wrapper");
    NoTracking guard = prevent_tracking();
    id = set_code_object_function_id(guard, code).as_u64();
  } catch (...) {
  }
  PyErr_Restore(type, value, traceback);
  return FunctionId::make(id);
}

// The slot array behind `co_extra`, as `_PyCode_SetExtra` leaves it: a count, then the slots. The
// interpreter does not publish this layout, so `extra_layout_observed` checks it on a live code
// object before the hook relies on it; otherwise every read goes through `_PyCode_GetExtra`.
void* read_extra_directly(const PyCodeObject* code, Py_ssize_t index) noexcept {
  const auto* extra = static_cast<const Py_ssize_t*>(code->co_extra);
  // Unsigned, so that an index never requested (-1) reads as empty too.
  if (extra == nullptr || static_cast<size_t>(index) >= static_cast<size_t>(extra[0])) return nullptr;
  return reinterpret_cast<void* const*>(extra + 1)[index];
}

// Two values written through the interpreter must both read back directly. The slot is left empty
// either way.
bool extra_layout_observed(PyCodeObject* code, Py_ssize_t index) noexcept {
  auto* object = reinterpret_cast<PyObject*>(code);
  bool same = true;
  for (uintptr_t value : {uintptr_t{0x5a5a5a5a1}, uintptr_t{0x3c3c3c3c7}}) {
    if (_PyCode_SetExtra(object, index, reinterpret_cast<void*>(value)) != 0) {
      PyErr_Clear();
      return false;
    }
    same = same && read_extra_directly(code, index) == reinterpret_cast<void*>(value) &&
           PyCode_GetExtraFast(object, index) == reinterpret_cast<void*>(value);
  }
  _PyCode_SetExtra(object, index, nullptr);
  return same;
}

template <bool kDirectExtra>
FunctionId prepare_frame_for_tracing(_PyInterpreterFrame* frame) noexcept {
  PyCodeObject* code = frame->f_code;
  auto index = static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed));
  void* slot = kDirectExtra ? read_extra_directly(code, index) : PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code), index);
  if (slot != nullptr) [[likely]] {
    return FunctionId::make(reinterpret_cast<uintptr_t>(slot) - 1);
  }
  return cold([code] { return register_code_object(code); });
}

template <bool kDirectExtra>
PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) noexcept {
  FunctionId id = prepare_frame_for_tracing<kDirectExtra>(frame);
  // Read before evaluation links the new frame in: this is the frame that made the call.
  _PyInterpreterFrame* caller = tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
  ThreadStack& stack = current_thread_stack();
  if (stack.push(frame, caller, id)) {
    cold([&stack] {
      NoTracking guard = prevent_tracking();
      ALL_THREAD_FRAMES->register_current_thread(StackRef(stack));
    });
  }
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  if (stack.pop(caller)) {
    cold([] {
      NoTracking guard = prevent_tracking();
      ALL_THREAD_FRAMES->unregister_current_thread();
    });
  }
  return result;
}

void restore_default_eval_function() noexcept {
  NoTracking::forever(prevent_tracking());
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), &_PyEval_EvalFrameDefault);
  PyGILState_Release(gil);
}

}  // namespace

void startup_environment_check() {
  int major = 0, minor = 0;
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
    PyObject* version = PySys_GetObject("version_info");  // borrowed
    if (version != nullptr && PyTuple_Check(version) && PyTuple_GET_SIZE(version) >= 2) {
      major = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(version, 0)));
      minor = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(version, 1)));
    }
    PyErr_Clear();
    if (PySys_GetObject("getobjects") != nullptr) {
      panic("Startup check failed: this interpreter is built with Py_TRACE_REFS, whose object layout "
            "Kestrivan does not support. Please file a bug!");
    }
  }
  if (major != 3 || minor != 11) {
    panic(fmt::format("Startup check failed: Kestrivan was built against Python 3.11, but the running "
                      "interpreter is Python {}.{}. Please file a bug!",
                      major, minor));
  }
  if (c_code_check_python_version(3, 11) != 1) {
    panic("Startup check failed: the native interpreter accessors were built against a different Python "
          "version than the running interpreter. Please file a bug!");
  }
}

void install_custom_eval_function() {
  KV_ASSERT(PyGILState_Check() == 1);
  // The slot exists before the hook can see any frame (a finaliser may run Python code as soon as
  // the hook is in).
  PYCODE_INDEX.store(get_python_code_index(), std::memory_order_relaxed);
  PyCodeObject* code = PyCode_NewEmpty("test", "func", 1);
  KV_ASSERT(code != nullptr);
  auto release = drop_guard(code, [](PyCodeObject* c) { Py_DECREF(c); });
  bool direct = extra_layout_observed(code, static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed)));
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), direct ? &eval_wrapper<true> : &eval_wrapper<false>);

  NoTracking guard = prevent_tracking();
  FunctionId set = set_code_object_function_id(guard, code);
  if (get_code_object_function_id(code) != std::optional(set)) {
    panic("Setting/getting code object function IDs failed, please file a bug.");
  }
}

void schedule_reinstall_default_eval_function() noexcept {
  if (!Py_IsInitialized()) return;
  try {
    std::thread(&restore_default_eval_function).detach();
  } catch (...) {
    // No thread could be started: the hook stays, and keeps working.
  }
}

}  // namespace kestrivan::pystack
