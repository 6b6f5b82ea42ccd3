#include "pystack/frame_hook.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/failpoint.h"
#include "core/panic.h"
#include "core/util.h"
#include "memory/thread_state.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/frame_walk.h"
#include "pystack/interpreter_layout.h"
#include "pystack/stack_source.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"
#include "pystack/thread_stack_inline.h"

namespace kestrivan::pystack {

namespace {

// A new code object: give it its identity. The frame may be a throw into a generator, with an
// exception already set, so the interpreter's error state is kept as it was. A failure leaves the
// frame with an identity that is never registered (shown as unknown). Thread cancellation passes.
FunctionId register_code_object(PyCodeObject* code) {
  uint64_t id = UINT64_MAX;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    failpoint("python_eval_wrapper");
    NoTracking guard = prevent_tracking();
    id = set_code_object_function_id(guard, code).as_u64();
  } catch (abi::__forced_unwind&) {
    PyErr_Restore(type, value, traceback);
    throw;
  } catch (...) {
  }
  PyErr_Restore(type, value, traceback);
  return FunctionId::make(id);
}

// The lowest address the hook lets its thread's C stack reach before a Python call is refused
// with RecursionError: below it, the interpreter and the C code it calls could run off the end of
// the stack. 0 until the thread's stack is known, which disables the check.
constinit thread_local uintptr_t STACK_LIMIT [[gnu::tls_model("initial-exec")]] = 0;
// The lowest address of the thread's own stack, and whether it has been looked up.
constinit thread_local uintptr_t STACK_LOW [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local bool STACK_KNOWN [[gnu::tls_model("initial-exec")]] = false;

// What the C code under the innermost Python frame may still need: an eighth of the stack, at
// least 32 KiB and at most 256 KiB.
constexpr size_t stack_margin(size_t stack_size) noexcept {
  return std::clamp<size_t>(stack_size / 8, size_t{32} << 10, size_t{256} << 10);
}

// Once per thread, on its first Python frame.
void learn_stack_bounds() noexcept {
  STACK_KNOWN = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > stack_margin(size)) {
    STACK_LOW = reinterpret_cast<uintptr_t>(low);
    STACK_LIMIT = STACK_LOW + stack_margin(size);
  }
  pthread_attr_destroy(&attr);
}

// The frame would start below the thread's limit. A stack pointer below the thread's own stack
// belongs to a stack that a coroutine library switched to: not ours to judge.
bool refuse_call_for_stack(uintptr_t stack_pointer) noexcept {
  if (stack_pointer < STACK_LOW) return false;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return true;
}

// Pops the frame's entry; the last pop takes the thread out of the registry.
inline void pop_frame(ThreadStack& stack, const _PyInterpreterFrame* frame, const _PyInterpreterFrame* caller) noexcept {
  if (stack.pop(frame, caller)) {
    cold([]() noexcept {
      NoTracking guard = prevent_tracking();
      ALL_THREAD_FRAMES->unregister_current_thread();
    });
  }
}

// The stack pointer, read without making the function keep a frame pointer.
inline uintptr_t stack_pointer() noexcept {
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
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
FunctionId prepare_frame_for_tracing(_PyInterpreterFrame* frame) {
  PyCodeObject* code = frame->f_code;
  auto index = static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed));
  void* slot = kDirectExtra ? read_extra_directly(code, index) : PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code), index);
  if (slot != nullptr) [[likely]] {
    return FunctionId::make(reinterpret_cast<uintptr_t>(slot) - 1);
  }
  return cold([code] { return register_code_object(code); });
}

// Not noexcept: at exit the interpreter ends a daemon thread that still runs Python code with
// pthread_exit, whose forced unwinding must pass through here (popping the frame on its way).
template <bool kDirectExtra>
PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  // Every Python call costs C stack under the hook; CPython's own depth limit does not know that.
  const uintptr_t sp = stack_pointer();
  if (sp < STACK_LIMIT) [[unlikely]] {
    if (cold([sp] { return refuse_call_for_stack(sp); })) return nullptr;
  }
  FunctionId id = prepare_frame_for_tracing<kDirectExtra>(frame);
  // Read before evaluation links the new frame in: this is the frame that made the call.
  _PyInterpreterFrame* caller = tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
  ThreadStack& stack = current_thread_stack();
  if (stack.push(frame, caller, id)) {
    cold([&stack]() noexcept {
      NoTracking guard = prevent_tracking();
      ALL_THREAD_FRAMES->register_current_thread(StackRef(stack));
      if (!STACK_KNOWN) learn_stack_bounds();
    });
  }
  PyObject* result;
  try {
    result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  } catch (...) {
    pop_frame(stack, frame, caller);
    throw;
  }
  pop_frame(stack, frame, caller);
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
  // Chosen once: a forked child keeps its parent's mode, whatever the program did to the variable.
  static constinit std::atomic<bool> chosen{false};
  if (!chosen.exchange(true)) choose_stack_source(stack_capture_from_environment());
  // Stacks are read from the interpreter's own frames: the interpreter keeps its inlined calls, and
  // no code object gets a slot of ours. The frames are decoded by layout facts of this build, which
  // must hold in the running interpreter before any walk trusts them.
  if (capturing_frames()) {
    if (auto checked = check_interpreter_layout(); !checked) panic("Startup check failed: " + checked.error().full());
    return;
  }
  // The slot exists before the hook can see any frame (a finaliser may run Python code as soon as
  // the hook is in).
  PYCODE_INDEX.store(get_python_code_index(), std::memory_order_relaxed);
  PyCodeObject* code = PyCode_NewEmpty("test", "func", 1);
  KV_ASSERT(code != nullptr);
  auto release = drop_guard(code, [](PyCodeObject* c) { Py_DECREF(c); });
  bool direct = extra_layout_observed(code, static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed)));
  EXTRA_LAYOUT_KNOWN.store(direct, std::memory_order_relaxed);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), direct ? &eval_wrapper<true> : &eval_wrapper<false>);

  NoTracking guard = prevent_tracking();
  FunctionId set = set_code_object_function_id(guard, code);
  if (get_code_object_function_id(code) != std::optional(set)) {
    panic("Setting/getting code object function IDs failed, please file a bug.");
  }
}

void schedule_reinstall_default_eval_function() noexcept {
  if (!Py_IsInitialized() || capturing_frames()) return;
  try {
    std::thread(&restore_default_eval_function).detach();
  } catch (...) {
    // No thread could be started: the hook stays, and keeps working.
  }
}

}  // namespace kestrivan::pystack
