// Symbols exported by name, for tests and diagnostics of the call-stack tracking from Python.
#include <optional>

#include "core/panic.h"
#include "memory/thread_state.h"
#include "memtrack/fingerprint.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/frame_walk.h"
#include "pystack/function_ids.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"

using namespace kestrivan;
using namespace kestrivan::pystack;

#define KESTRIVAN_EXPORT extern "C" [[gnu::visibility("default")]]

namespace {

// The frames capture's innermost call site names the frame's function, by the identity the hook
// mode would give it, at the interpreter's current line.
void assert_frames_capture_correct(_PyInterpreterFrame* frame) noexcept {
  NoTracking guard = prevent_tracking();
  std::optional<Callstack> captured;
  try {
    captured = own_frames_callstack(guard);
  } catch (...) {
  }
  KV_ASSERT(captured.has_value() && !captured->calls.empty());
  const CallSiteId& innermost = captured->calls.back();
  PyCodeObject* code = frame->f_code;
  const char* filename = PyUnicode_AsUTF8(code->co_filename);
  const char* name = PyUnicode_AsUTF8(code->co_name);
  KV_ASSERT(filename != nullptr && name != nullptr);
  KV_ASSERT(innermost.function == compute_function_id(filename, name, code->co_firstlineno));
  const auto* offset = std::get_if<BytecodeIndex>(&innermost.line_number);
  KV_ASSERT(offset != nullptr);
  std::optional<int32_t> line = linetable_from_code(code).get_line_number(offset->value);
  KV_ASSERT(line.has_value());
  KV_ASSERT(*line == PyFrame_GetLineNumber(PyEval_GetFrame()));
}

}  // namespace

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
  if (capturing_frames()) {
    assert_frames_capture_correct(frame);
    return;
  }
  ThreadStack* stack = current_thread_stack_if_any();
  std::optional<FunctionId> tracked = stack != nullptr ? stack->current_function_id() : std::nullopt;
  KV_ASSERT(get_code_object_function_id(frame->f_code) == tracked);
  auto reader = MemoryReader::open();
  if (!reader) panic(reader.error().full());
  std::optional<int32_t> line = linetable_from_code(frame->f_code).get_line_number(stack->get_current_bytecode_index(*reader));
  KV_ASSERT(line.has_value());
  KV_ASSERT(*line == PyFrame_GetLineNumber(PyEval_GetFrame()));
}

// How many frames the calling thread's ThreadStack holds; -1 when it has none.
KESTRIVAN_EXPORT int32_t kestrivan_get_tracked_depth() noexcept {
  if (capturing_frames()) return own_frames_depth();
  ThreadStack* stack = current_thread_stack_if_any();
  return stack != nullptr ? stack->depth() : -1;
}
