// Every Python thread's own copy of its call stack, kept by the frame hook so that other threads
// can read it without the interpreter lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/lazy.h"
#include "memtrack/callstack.h"
#include "performance/thread_status.h"
#include "pystack/memory_reader.h"

struct _PyInterpreterFrame;

namespace kestrivan::pystack {

struct StackEntry {
  std::atomic<uint64_t> function_id{UINT64_MAX};
  // The frame's bytecode offset when it made its call; for the innermost frame a placeholder.
  std::atomic<int32_t> position{0};
};

// Written only by its own thread (holding the interpreter lock), read by any thread. Deeper stacks
// than kCapacity are truncated, never grown, so pushing never allocates.
class ThreadStack {
 public:
  static constexpr size_t kCapacity = 2000;

  ThreadStack() = default;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  // True when `frame` is the first frame on an empty stack.
  bool push(const _PyInterpreterFrame* frame, const _PyInterpreterFrame* caller, FunctionId id) noexcept;
  // True when the stack is now empty. `frame` is the frame that returns.
  bool pop(const _PyInterpreterFrame* frame, const _PyInterpreterFrame* caller) noexcept;

  // Outermost first; the positions are bytecode offsets still to be resolved. Absent when empty.
  std::optional<Callstack> get_callstack(const MemoryReader& reader) const;
  // The same, called by the stack's own thread. Absent also when the innermost frame has to be
  // read through the shared reader and that cannot be opened.
  std::optional<Callstack> get_own_callstack() const;
  // The live offset of the innermost frame; 0 when it cannot be read.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const noexcept;
  std::optional<FunctionId> current_function_id() const noexcept;
  uint16_t depth() const noexcept { return depth_.load(std::memory_order_acquire); }

  // After fork: the frames running at the fork are forgotten, later ones are tracked normally.
  void reset() noexcept;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

 private:
  void point_top_at(const _PyInterpreterFrame* frame) noexcept;
  // Makes the stack the chain that ends at `innermost` (null: empty); returns its depth.
  size_t rebuild(const _PyInterpreterFrame* innermost) noexcept;
  // `read_word` gets the address of the innermost frame's instruction pointer.
  template <class ReadWord>
  std::optional<Callstack> collect(ReadWord&& read_word) const;
  template <class ReadWord>
  int32_t current_bytecode_index(ReadWord&& read_word) const noexcept;

  std::atomic<const void*> top_instruction_pointer_{nullptr};  // &prev_instr of the innermost frame
  std::atomic<int64_t> top_code_start_{0};
  std::array<StackEntry, kCapacity> entries_{};
  // The interpreter frame of each entry, for the owning thread only: a frame that is not where
  // the stack says means the thread's current frame was changed under the hook (a greenlet
  // switch), and the stack is rebuilt from the interpreter's own frame chain.
  std::array<const _PyInterpreterFrame*, kCapacity> frames_{};
  // Set by a fork's reset: the frames running at the fork stay untracked, as they were dropped.
  bool forgotten_ = false;
  std::atomic<uint16_t> depth_{0};
  std::atomic<uint32_t> refs_{1};
};

// A counted reference to a ThreadStack, shared between its thread and the registry.
class StackRef {
 public:
  explicit StackRef(ThreadStack& stack) noexcept : stack_(&stack) { stack_->retain(); }
  StackRef(const StackRef& other) noexcept : stack_(other.stack_) {
    if (stack_) stack_->retain();
  }
  StackRef(StackRef&& other) noexcept : stack_(std::exchange(other.stack_, nullptr)) {}
  StackRef& operator=(StackRef other) noexcept {
    std::swap(stack_, other.stack_);
    return *this;
  }
  ~StackRef() {
    if (stack_) stack_->release();
  }
  ThreadStack& operator*() const noexcept { return *stack_; }
  ThreadStack* operator->() const noexcept { return stack_; }

 private:
  ThreadStack* stack_;
};

// The calling thread's stack, created on first use.
// The calling thread's stack if it has one.
ThreadStack* current_thread_stack_if_any() noexcept;
// After fork: empties the forking thread's stack in place.
void reinitialize_THREAD_STACK() noexcept;

// The threads currently inside Python code, each with its stack.
class CurrentPythonFrames {
 public:
  void register_current_thread(StackRef stack);
  void unregister_current_thread();
  // One entry per registered thread, in (roughly) registration order; a thread caught just as it
  // leaves Python gets an empty call stack.
  std::vector<std::pair<performance::ThreadId, Callstack>> get_callstacks();

 private:
  std::mutex mutex_;
  tsl::ordered_map<performance::ThreadId, StackRef> threads_;
};

KV_DECLARE_SAFE_LAZY(CurrentPythonFrames, ALL_THREAD_FRAMES);

}  // namespace kestrivan::pystack
