// The process-wide sending side of the memory state thread. Every thread that has something to
// record (the allocator, function and call-stack registration, the job API) builds a command and
// pushes it into one FIFO channel; the state thread alone does the bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/broken.h"
#include "core/channel.h"
#include "core/lazy.h"
#include "memory/commands.h"
#include "memory/thread_state.h"

namespace kestrivan {

struct Configuration;

// How the sender learns the calling thread's call stack. The Python-facing code installs the real
// source (which also announces new call stacks first); until then allocations are attributed to
// the empty call stack.
using CallstackFingerprintSource = CallstackFingerprint (*)(const NoTracking& guard);
void set_callstack_fingerprint_source(CallstackFingerprintSource source) noexcept;

// Runs `wait(context)` with the interpreter lock released, for waits on the state thread, which
// needs that lock to answer. Installed by the Python-facing code; until then waits run as they are.
using InterpreterReleasingWait = void (*)(void (*wait)(void*), void* context);
void set_interpreter_releasing_wait(InterpreterReleasingWait wait) noexcept;

class SendToStateThread {
 public:
  struct NotStarted {};
  struct Connected {
    Sender<TrackingCommandEnum> sender;
    // False once a state thread of this process has gone (its receiver is dropped with it).
    std::shared_ptr<std::atomic<bool>> receiver_alive;
  };
  struct Stopped {};
  using StateThread = std::variant<NotStarted, Connected, Stopped>;

  explicit SendToStateThread(ProfilingBroken& broken) noexcept : broken_(broken) {}

  void start_thread(Configuration& configuration);
  Sender<TrackingCommandEnum> get_sender();
  bool is_tracking();

  void add_allocation(const NoTracking& guard, uint64_t address, uint64_t size) noexcept;
  void remove_allocation(const NoTracking& guard, uint64_t address) noexcept;
  void add_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  void remove_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  // Runs `remap(context)` (an mremap) and queues its result, all under the sender's lock: a range
  // the move frees cannot be mapped and recorded by another thread ahead of this remap. `error`
  // receives errno as the remap left it.
  void* remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size, uint64_t new_size,
                   void* (*remap)(void*), void* context, int& error) noexcept;
  void register_function(const NoTracking& guard, FunctionId id, std::string filename, std::string function,
                         Linetable linetable) noexcept;
  void register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint, Callstack callstack) noexcept;
  void reset(const NoTracking& guard) noexcept;
  // Waits at most `wait` for the report; the job's own time budget decides it.
  void dump(const NoTracking& guard, std::shared_ptr<CurrentJob> current_job, std::chrono::milliseconds wait);
  std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);

  void shutdown() noexcept;
  void abort_profiling() noexcept;

  // Test seams: connect to a channel the caller drains, and look at the state.
  void connect_for_testing(Sender<TrackingCommandEnum> sender, std::shared_ptr<std::atomic<bool>> receiver_alive);
  const char* state_name();

 private:
  bool try_send(TrackingCommandEnum command) noexcept;
  template <class T>
  bool wait_for_recv(Receiver<T>& reply, uint64_t timeout_ms, std::optional<T>& out);
  void send_located(const NoTracking& guard, bool mmap, uint64_t address, uint64_t size) noexcept;

  std::mutex mutex_;
  StateThread state_;
  ProfilingBroken& broken_;
};

SendToStateThread make_update_state() noexcept;
uint32_t read_pid() noexcept;

// Both start afresh in a forked child.
KV_DECLARE_SAFE_LAZY(SendToStateThread, UPDATE_STATE);
KV_DECLARE_SAFE_LAZY(uint32_t, PID);

}  // namespace kestrivan
