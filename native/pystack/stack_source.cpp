/*
 * Supplies call stacks from one of two interchangeable sources behind the StackSource interface:
 * one walks the interpreter's frame chains, the other reads the per-thread ThreadStack copies kept
 * by the frame hook. Both are constant-initialized singletons, and an atomic pointer names the
 * active one. The pointer starts at the frame source and is switched by choose_stack_source.
 * stack_source() reads it with acquire ordering, pairing with the release store, so readers always
 * see a fully built object.
 */
#include "pystack/stack_source.h"

#include <atomic>

#include "core/panic.h"
#include "memtrack/fingerprint.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/function_ids.h"
#include "pystack/memory_reader.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"

namespace kestrivan::pystack {

namespace {

// The frames capture's innermost call site names the frame's function, by the identity the hook
// mode would give it, at the interpreter's current line.
void assert_frames_capture_correct(_PyInterpreterFrame* frame) noexcept {
  // The guard lives for the whole check because own_frames_callstack requires one.
  NoTracking guard = prevent_tracking();
  std::optional<Callstack> captured;
  // Any exception from the capture leaves `captured` empty, which the next assert treats as a
  // failure, so nothing escapes this noexcept function.
  try {
    captured = own_frames_callstack(guard);
  } catch (...) {
  }
  KV_ASSERT(captured.has_value() && !captured->calls.empty());
  // Calls run outermost first, so back() is the innermost call.
  const CallSiteId& innermost = captured->calls.back();
  PyCodeObject* code = frame->f_code;
  const char* filename = PyUnicode_AsUTF8(code->co_filename);
  const char* name = PyUnicode_AsUTF8(code->co_name);
  KV_ASSERT(filename != nullptr && name != nullptr);
  KV_ASSERT(innermost.function == compute_function_id(filename, name, code->co_firstlineno));
  // The capture stores a bytecode offset rather than a line. It is resolved through the code's
  // line table and compared with the interpreter's own line for the current frame.
  const auto* offset = std::get_if<BytecodeIndex>(&innermost.line_number);
  KV_ASSERT(offset != nullptr);
  std::optional<int32_t> line = linetable_from_code(code).get_line_number(offset->value);
  KV_ASSERT(line.has_value());
  KV_ASSERT(*line == PyFrame_GetLineNumber(PyEval_GetFrame()));
}

// Stacks read from the interpreter's own frame chains.
class FrameStacks final : public StackSource {
 public:
  // The constexpr constructor is what lets the instances below be constinit.
  constexpr FrameStacks() = default;
  std::optional<Callstack> own_callstack(const NoTracking& guard) const override { return own_frames_callstack(guard); }
  std::optional<CallstackFingerprint> own_fingerprint(const NoTracking& guard, FingerprintOf fingerprint_of) const override {
    return own_frames_fingerprint(guard, fingerprint_of);
  }
  int32_t own_depth() const noexcept override { return own_frames_depth(); }
  std::vector<std::pair<performance::ThreadId, Callstack>> all_threads() const override { return sample_frames_callstacks(); }
  void assert_frame_correct(_PyInterpreterFrame* frame) const override { assert_frames_capture_correct(frame); }
};

// Stacks the frame hook keeps, one per thread, as calls happen.
class HookStacks final : public StackSource {
 public:
  constexpr HookStacks() = default;
  // Absent for a thread that never created a ThreadStack.
  std::optional<Callstack> own_callstack(const NoTracking&) const override {
    ThreadStack* stack = current_thread_stack_if_any();
    return stack != nullptr ? stack->get_own_callstack() : std::nullopt;
  }
  // Always absent: this source has no shortcut, so a fingerprint comes only from a built stack.
  std::optional<CallstackFingerprint> own_fingerprint(const NoTracking&, FingerprintOf) const override { return std::nullopt; }
  int32_t own_depth() const noexcept override {
    ThreadStack* stack = current_thread_stack_if_any();
    // A thread with a stack but no entries reports 0, not -1.
    return stack != nullptr ? stack->depth() : -1;
  }
  std::vector<std::pair<performance::ThreadId, Callstack>> all_threads() const override {
    // Reads each thread's stack through the shared registry under its mutex.
    return ALL_THREAD_FRAMES->get_callstacks();
  }
  void assert_frame_correct(_PyInterpreterFrame* frame) const override {
    ThreadStack* stack = current_thread_stack_if_any();
    std::optional<FunctionId> tracked = stack != nullptr ? stack->current_function_id() : std::nullopt;
    // When both sides are nullopt, the comparison still passes.
    KV_ASSERT(get_code_object_function_id(frame->f_code) == tracked);
    auto reader = MemoryReader::open();
    // Without a reader the live offset cannot be read, so the check ends the process with the
    // reader's error.
    if (!reader) panic(reader.error().full());
    std::optional<int32_t> line = linetable_from_code(frame->f_code).get_line_number(stack->get_current_bytecode_index(*reader));
    KV_ASSERT(line.has_value());
    KV_ASSERT(*line == PyFrame_GetLineNumber(PyEval_GetFrame()));
  }
};

// Constant initialization makes these objects and SOURCE valid before any dynamic initializer
// runs, whatever the thread or order.
constinit const FrameStacks FRAME_STACKS;
constinit const HookStacks HOOK_STACKS;
constinit std::atomic<const StackSource*> SOURCE{&FRAME_STACKS};

}  // namespace

const StackSource& stack_source() noexcept { return *SOURCE.load(std::memory_order_acquire); }

void choose_stack_source(StackCapture capture) noexcept {
  // The cast gives both branches of the conditional one pointer type.
  SOURCE.store(capture == StackCapture::Hook ? static_cast<const StackSource*>(&HOOK_STACKS) : &FRAME_STACKS,
               std::memory_order_release);
}

// Compares object addresses, since each source is a single instance.
bool capturing_frames() noexcept { return &stack_source() == &FRAME_STACKS; }

}  // namespace kestrivan::pystack
