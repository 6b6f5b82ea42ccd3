// Push and pop, kept inline for the frame hook: they run twice on every Python call.
// Included only by files that include the interpreter's frame layout.
#pragma once

#include <algorithm>

#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"

namespace kestrivan::pystack {

extern constinit thread_local ThreadStack* THREAD_STACK [[gnu::tls_model("initial-exec")]];
[[gnu::cold, gnu::noinline]] ThreadStack& create_thread_stack();

inline ThreadStack& current_thread_stack() {
  if (ThreadStack* stack = THREAD_STACK) [[likely]] {
    return *stack;
  }
  return create_thread_stack();
}

inline int64_t code_start(const _PyInterpreterFrame* frame) noexcept {
  auto address = reinterpret_cast<uintptr_t>(frame->f_code->co_code_adaptive);
  return address > static_cast<uintptr_t>(INT64_MAX) ? 0 : static_cast<int64_t>(address);
}

inline void ThreadStack::point_top_at(const _PyInterpreterFrame* frame) noexcept {
  top_instruction_pointer_.store(&frame->prev_instr, std::memory_order_relaxed);
  top_code_start_.store(code_start(frame), std::memory_order_relaxed);
}

inline bool ThreadStack::push(const _PyInterpreterFrame* frame, const _PyInterpreterFrame* caller, FunctionId id) noexcept {
  int32_t first_line = std::max(frame->f_code->co_firstlineno, 0);
  size_t d = depth_.load(std::memory_order_relaxed);
  const bool was_empty = d == 0;
  // d - 1 wraps for an empty stack: then frames this stack does not know may be under the new
  // one (the thread's frames from before the hook was installed, or those of a greenlet that
  // another greenlet's last frame left behind).
  if (__builtin_expect(d - 1 < kCapacity ? frames_[d - 1] != caller
                                         : was_empty && caller != nullptr && !forgotten_, 0)) {
    d = rebuild(caller);
  }
  if (d > 0 && caller != nullptr && d - 1 < kCapacity) {
    entries_[d - 1].position.store(static_cast<int32_t>(get_bytecode_index(caller)), std::memory_order_relaxed);
  }
  if (d < kCapacity) {
    entries_[d].function_id.store(id.as_u64(), std::memory_order_relaxed);
    entries_[d].position.store(first_line, std::memory_order_relaxed);
    frames_[d] = frame;
  }
  point_top_at(frame);
  depth_.store(static_cast<uint16_t>(std::min<size_t>(d + 1, UINT16_MAX)), std::memory_order_release);
  return was_empty;
}

inline bool ThreadStack::pop(const _PyInterpreterFrame* frame, const _PyInterpreterFrame* caller) noexcept {
  uint16_t d = depth_.load(std::memory_order_relaxed);
  const size_t top = size_t{d} - 1;  // wraps for an empty stack
  if (__builtin_expect(top < kCapacity && frames_[top] != frame, 0)) return rebuild(caller) == 0;
  if (d > 1 && caller != nullptr) point_top_at(caller);
  depth_.store(d == 0 ? 0 : static_cast<uint16_t>(d - 1), std::memory_order_release);
  return d == 1;
}

}  // namespace kestrivan::pystack
