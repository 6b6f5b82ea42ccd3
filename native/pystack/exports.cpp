// Symbols exported by name, for tests and diagnostics of the call-stack tracking from Python.
#include <optional>

#include "core/panic.h"
#include "memory/thread_state.h"
#include "memtrack/fingerprint.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/function_ids.h"
#include "pystack/stack_source.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"

using namespace kestrivan;
using namespace kestrivan::pystack;

#define KESTRIVAN_EXPORT extern "C" [[gnu::visibility("default")]]

// The line the calling thread's innermost Python frame is at, or -1. Needs the interpreter lock;
// without it there is no frame of this thread to look at.
KESTRIVAN_EXPORT int32_t kestrivan_get_current_line_number() noexcept {
  if (!Py_IsInitialized() || !PyGILState_Check()) return -1;
  _PyInterpreterFrame* frame = get_current_python_frame();
  if (frame == nullptr) return -1;
  auto offset = static_cast<int32_t>(get_bytecode_index(frame));
  return linetable_from_code(frame->f_code).get_line_number(offset).value_or(-1);
}

// hash1 ^ hash2 of the calling thread's call-stack fingerprint. Needs no interpreter lock.
KESTRIVAN_EXPORT uint64_t kestrivan_get_callstack_fingerprint() noexcept {
  NoTracking guard = prevent_tracking();
  CallstackFingerprint fingerprint = get_current_thread_callstack_fingerprint(guard);
  return fingerprint.hash1 ^ fingerprint.hash2;
}

// Fails an internal assertion (ending the process) unless the thread's ThreadStack agrees with the
// interpreter on the innermost function and its current line.
KESTRIVAN_EXPORT void kestrivan_assert_frame_correct() noexcept {
  _PyInterpreterFrame* frame = get_current_python_frame();
  KV_ASSERT(frame != nullptr);
  stack_source().assert_frame_correct(frame);
}

// How many frames the calling thread's ThreadStack holds; -1 when it has none.
KESTRIVAN_EXPORT int32_t kestrivan_get_tracked_depth() noexcept {
  return stack_source().own_depth();
}
