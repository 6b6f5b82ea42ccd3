// Where call stacks come from, chosen once at start-up: the interpreter's own frame chains, or the
// stacks the frame hook keeps. Callers ask the chosen source and never the mode.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/linetable.h"
#include "performance/thread_status.h"
#include "pystack/frame_walk.h"

struct _PyInterpreterFrame;

namespace kestrivan::pystack {

class StackSource {
 public:
  // The calling thread's call stack, outermost first; absent when the thread runs no Python code.
  virtual std::optional<Callstack> own_callstack(const NoTracking& guard) const = 0;
  // The fingerprint of the calling thread's stack where the source can tell it without building
  // the stack (`fingerprint_of` announces a stack it has not seen); absent otherwise.
  virtual std::optional<CallstackFingerprint> own_fingerprint(const NoTracking& guard, FingerprintOf fingerprint_of) const = 0;
  // How many frames the calling thread's stack holds; -1 when it has none.
  virtual int32_t own_depth() const noexcept = 0;
  // One entry per thread that runs Python code, oldest thread first.
  virtual std::vector<std::pair<performance::ThreadId, Callstack>> all_threads() const = 0;
  // Ends the process unless the calling thread's innermost call names `frame`'s function at the
  // interpreter's current line (a diagnostic for tests).
  virtual void assert_frame_correct(_PyInterpreterFrame* frame) const = 0;

 protected:
  constexpr StackSource() = default;
  ~StackSource() = default;
};

// The chosen source; the frame chains until the start-up chooses.
const StackSource& stack_source() noexcept;
// Chooses the source of `capture`, once, at start-up (KESTRIVAN_STACK_CAPTURE: `frames`, the
// default, or `hook`).
void choose_stack_source(StackCapture capture) noexcept;
// Whether the chosen source reads the interpreter's frame chains (nothing to install).
bool capturing_frames() noexcept;

}  // namespace kestrivan::pystack
