/*
 * Turns each event a tracked thread reports into a command on the one channel the memory state
 * thread reads. Those events are allocations, mappings, function and call-stack registrations,
 * resets, dumps and size queries. The channel's lifecycle lives in a mutex-guarded state that
 * moves from NotStarted to Connected to Stopped. start_thread connects once, either to the child's
 * IPC sender or to a new channel drained by a detached thread, and every later send goes through
 * try_send under the same mutex. Commands that carry a call-stack fingerprint compute it first,
 * which may itself queue a registration ahead of them. Queries wait for their reply with the
 * interpreter lock released and give up on timeout or when the receiving thread has gone; a failed
 * send ends profiling through abort_profiling.
 */
#include "memory/api.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/configuration.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/util.h"
#include "memory/state_thread.h"
#include "memory/totals.h"
#include "memtrack/fingerprint.h"

namespace kestrivan {

namespace {

// Log target for the errors this file reports.
constexpr const char* kTarget = "kestrivan::memory::api";
constexpr const char* kSupportAddress = "support@kestrivan.dev";

// Hooks installed at run time; a null pointer selects the fallback in the helpers below. The
// release stores in the setters pair with these acquire loads, so a thread that sees a hook also
// sees the writes made before it was stored.
constinit std::atomic<CallstackFingerprintSource> FINGERPRINT_SOURCE{nullptr};
constinit std::atomic<InterpreterReleasingWait> RELEASING_WAIT{nullptr};

// With no installed source, each call builds the empty call stack and queues its registration
// before returning. The add command that follows in the FIFO then finds the fingerprint known, and
// the state thread accepts repeated registrations as long as they map to the same id.
CallstackFingerprint current_fingerprint(const NoTracking& guard, SendToStateThread& sender) {
  if (CallstackFingerprintSource source = FINGERPRINT_SOURCE.load(std::memory_order_acquire)) return source(guard);
  // No stack source yet: everything lands on the empty call stack, announced ahead of its use.
  Callstack empty = Callstack::make();
  CallstackFingerprint fingerprint = callstack_fingerprint(empty);
  sender.register_callstack(guard, fingerprint, std::move(empty));
  return fingerprint;
}

// With no releasing hook installed, the wait runs on the calling thread as it is.
void run_releasing_interpreter(void (*wait)(void*), void* context) {
  if (InterpreterReleasingWait releasing = RELEASING_WAIT.load(std::memory_order_acquire)) {
    releasing(wait, context);
  } else {
    wait(context);
  }
}

}  // namespace

void set_callstack_fingerprint_source(CallstackFingerprintSource source) noexcept {
  FINGERPRINT_SOURCE.store(source, std::memory_order_release);
}
void set_interpreter_releasing_wait(InterpreterReleasingWait wait) noexcept {
  RELEASING_WAIT.store(wait, std::memory_order_release);
}

// Each instance reports failures into the shared PROFILING_BROKEN flag, which send_located checks
// before every add.
SendToStateThread make_update_state() noexcept { return SendToStateThread(PROFILING_BROKEN); }
uint32_t read_pid() noexcept { return static_cast<uint32_t>(::getpid()); }

KV_DEFINE_SAFE_LAZY(SendToStateThread, UPDATE_STATE, &make_update_state)
KV_DEFINE_SAFE_LAZY(uint32_t, PID, &read_pid)

void SendToStateThread::start_thread(Configuration& configuration) {
  // Only the first call from NotStarted does anything; after a start or a stop, later calls return
  // at once.
  std::unique_lock lock(mutex_);
  if (!std::holds_alternative<NotStarted>(state_)) return;
  // In a child process no thread is spawned: commands go straight into the sender the
  // configuration hands over. If there is none left to take, a message goes to stderr and the
  // state stays NotStarted, so every later send is dropped as untracked.
  if (ChildProcessMode* child = configuration.child()) {
    // The child's IPC thread drains this channel towards the parent.
    if (std::optional<Sender<TrackingCommandEnum>> sender = child->take_tracking_sender()) {
      state_ = Connected{std::move(*sender), std::make_shared<std::atomic<bool>>(true)};
    } else {
      std::string message = fmt::format(
          "=Kestrivan= No IPC sender; this is a bug in memory profiling startup, email {}\n", kSupportAddress);
      std::fwrite(message.data(), 1, message.size(), stderr);
    }
    return;
  }
  auto [sender, receiver] = channel<TrackingCommandEnum>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // The state is Connected before the thread exists, so commands sent while the thread is being
  // created are queued rather than dropped.
  state_ = Connected{std::move(sender), alive};
  // Thread creation goes through the interposed pthread_create, which may send to this very
  // sender: never hold its mutex there.
  lock.unlock();
  // Copied out so the thread holds no reference to the configuration.
  const bool trace = configuration.trace;
  std::thread([receiver = std::move(receiver), alive, trace]() mutable {
    // Senders learn the thread is gone however it ends, its forced unwind included.
    auto gone = drop_guard(alive.get(), [](std::atomic<bool>* flag) { flag->store(false, std::memory_order_release); });
    try {
      run_parent_state_thread(std::move(receiver), trace);
    } catch (abi::__forced_unwind&) {
      // A report being written asked for the interpreter lock after finalization began, and the
      // interpreter ends such threads with pthread_exit: that unwind must go on.
      throw;
    } catch (...) {
      // A panic has already marked profiling broken; the next send sees the receiver gone.
    }
  }).detach();
}

// Hands out a copy of the connected sender. In any other state it returns the sender of a new
// channel whose receiver is discarded at once, so callers need no state check.
Sender<TrackingCommandEnum> SendToStateThread::get_sender() {
  {
    std::lock_guard lock(mutex_);
    if (auto* connected = std::get_if<Connected>(&state_)) return connected->sender;
  }
  return channel<TrackingCommandEnum>().first;
}

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<Connected>(state_);
}

const char* SendToStateThread::state_name() {
  std::lock_guard lock(mutex_);
  static constexpr const char* kNames[] = {"NotStarted", "Connected", "Stopped"};
  // The names follow the order of StateThread's alternatives, so index() picks the matching one.
  return kNames[state_.index()];
}

// Replaces the state whatever it was, Stopped included, unlike start_thread.
void SendToStateThread::connect_for_testing(Sender<TrackingCommandEnum> sender,
                                            std::shared_ptr<std::atomic<bool>> receiver_alive) {
  std::lock_guard lock(mutex_);
  state_ = Connected{std::move(sender), std::move(receiver_alive)};
}

// Returns true when the command was queued, or dropped because tracking is off; returns false when
// sending threw or failed, and a failed send also stops profiling.
bool SendToStateThread::try_send(TrackingCommandEnum command) noexcept {
  std::optional<TrackingCommandEnum> unsent;
  try {
    std::lock_guard lock(mutex_);
    auto* connected = std::get_if<Connected>(&state_);
    if (!connected) return true;  // before start or after stop: dropped on purpose
    failpoint("api_try_send");
    // What the caller waits for, and a reset, go at once; the rest may wait for the next batch.
    const bool eager = std::holds_alternative<DumpCommand>(command) ||
                       std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command) ||
                       std::holds_alternative<ResetCommand>(command);
    // send and send_lazily give the command back when it could not be sent, so a value in unsent
    // means failure.
    unsent = eager ? connected->sender.send(std::move(command)) : connected->sender.send_lazily(std::move(command));
  } catch (...) {
    return false;
  }
  // The lock is released by this point, which matters because abort_profiling takes the same
  // mutex.
  if (!unsent) return true;
  KV_ERROR(kTarget, "Sending to kestrivan state thread failed {}, stopping tracking.",
           "SendError { .. }");
  abort_profiling();
  return false;
}

// Once profiling is marked broken, the add is dropped, and abort_profiling moves the state to
// Stopped and turns tracking off for this thread.
void SendToStateThread::send_located(const NoTracking& guard, bool mmap, uint64_t address, uint64_t size) noexcept {
  if (broken_.is_broken()) {
    abort_profiling();
    return;
  }
  try {
    const ProcessUid pid{PID.get()};
    // Taken before the add is queued: with the fallback source the empty call stack's registration
    // enters the channel first, and the state thread drops any add whose fingerprint it does not
    // yet know.
    const CallstackFingerprint fingerprint = current_fingerprint(guard, *this);
    if (mmap) {
      try_send(AddMmapCommand{pid, fingerprint, address, size});
    } else {
      try_send(AddAllocationCommand{pid, fingerprint, address, size});
    }
  } catch (...) {
  }
}

void SendToStateThread::add_allocation(const NoTracking& guard, uint64_t address, uint64_t size) noexcept {
  send_located(guard, false, address, size);
}

void SendToStateThread::add_mmap(const NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  send_located(guard, true, address, length);
}

// The fingerprint is computed before the lock is taken, because the fallback source calls
// register_callstack, which locks this same non-recursive mutex.
void* SendToStateThread::remap_mmap(const NoTracking& guard, uint64_t old_address, uint64_t old_size,
                                     uint64_t new_size, void* (*remap)(void*), void* context, int& error) noexcept {
  std::optional<CallstackFingerprint> fingerprint;
  if (!broken_.is_broken()) {
    try {
      fingerprint = current_fingerprint(guard, *this);
    } catch (...) {
    }
  }
  std::unique_lock lock(mutex_);
  void* result = remap(context);
  // Read right after the remap, before anything else here can change errno.
  error = errno;
  auto* connected = std::get_if<Connected>(&state_);
  // The remap result is always returned; it is only queued when the remap succeeded, a fingerprint
  // was obtained and tracking is connected.
  if (result == MAP_FAILED || !fingerprint || !connected) return result;
  try {
    if (!connected->sender.send_lazily(RemapMmapCommand{ProcessUid{PID.get()}, *fingerprint, old_address, old_size,
                                                        reinterpret_cast<uintptr_t>(result), new_size})) {
      return result;
    }
  } catch (...) {
    return result;
  }
  // Unlocked first because abort_profiling takes this mutex itself.
  lock.unlock();
  KV_ERROR(kTarget, "Sending to kestrivan state thread failed {}, stopping tracking.", "SendError { .. }");
  abort_profiling();
  return result;
}

// Frees carry no fingerprint, so unlike the adds they skip both the broken-flag check and the
// stack lookup.
void SendToStateThread::remove_allocation(const NoTracking&, uint64_t address) noexcept {
  try {
    try_send(RemoveAllocationCommand{ProcessUid{PID.get()}, address});
  } catch (...) {
  }
}

void SendToStateThread::remove_mmap(const NoTracking&, uint64_t address, uint64_t length) noexcept {
  try {
    try_send(RemoveMmapCommand{ProcessUid{PID.get()}, address, length});
  } catch (...) {
  }
}

void SendToStateThread::register_function(const NoTracking&, FunctionId id, std::string filename,
                                          std::string function, Linetable linetable) noexcept {
  try {
    try_send(RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
  } catch (...) {
  }
}

void SendToStateThread::register_callstack(const NoTracking&, CallstackFingerprint fingerprint,
                                           Callstack callstack) noexcept {
  try {
    try_send(RegisterCallstackCommand{fingerprint, std::move(callstack)});
  } catch (...) {
  }
}

// The total is told a reset is pending before the command is queued; the state thread publishes
// the reset once it has run it.
void SendToStateThread::reset(const NoTracking&) noexcept {
  MEMORY_TOTAL.note_reset_requested();
  try {
    try_send(ResetCommand{});
  } catch (...) {
  }
}

// Polls the reply in 10 ms slices until one of these happens: a value arrives, the reply channel
// disconnects, the state thread is found gone (which also aborts profiling), or the slices add up
// past timeout_ms. Returns true only when a value was stored in out. With a 10'000 ms timeout, the
// 1001st empty slice brings waited to 10010 and ends the wait.
template <class T>
bool SendToStateThread::wait_for_recv(Receiver<T>& reply, uint64_t timeout_ms, std::optional<T>& out) {
  failpoint("wait_for_recv");
  // Everything the wait needs travels in one struct, because the hook takes a plain function
  // pointer and a void context.
  struct Wait {
    SendToStateThread* self;
    Receiver<T>* reply;
    uint64_t timeout_ms;
    std::optional<T>* out;
    bool received = false;
  } wait{this, &reply, timeout_ms, &out};
  run_releasing_interpreter(
      [](void* context) {
        Wait& w = *static_cast<Wait*>(context);
        uint64_t waited = 0;
        for (;;) {
          bool receiver_gone = false;
          {
            // The lock is held only to read state_, never across recv_timeout, so senders are not
            // blocked while this thread waits.
            std::lock_guard lock(w.self->mutex_);
            if (auto* connected = std::get_if<Connected>(&w.self->state_)) {
              receiver_gone = !connected->receiver_alive->load(std::memory_order_acquire);
            }
          }
          if (receiver_gone) {
            w.self->abort_profiling();
            return;
          }
          auto value = w.reply->recv_timeout(std::chrono::milliseconds(10));
          if (value) {
            *w.out = std::move(*value);
            w.received = true;
            return;
          }
          if (value.error() == RecvError::Disconnected) return;
          // Saturating add, so a timeout near UINT64_MAX cannot wrap waited back to a small value.
          waited = waited > UINT64_MAX - 10 ? UINT64_MAX : waited + 10;
          if (waited > w.timeout_ms) return;
        }
      },
      &wait);
  return wait.received;
}

// The reply carries nothing; it only signals that the state thread finished the dump, and the
// outcome of the wait is ignored.
void SendToStateThread::dump(const NoTracking&, std::shared_ptr<CurrentJob> current_job, std::chrono::milliseconds wait) {
  failpoint("dump_svgs");
  auto [sender, receiver] = channel<Empty>();
  // Returns at once when the command could not be sent.
  if (!try_send(DumpCommand{std::move(current_job), std::move(sender)})) return;
  std::optional<Empty> reply;
  wait_for_recv(receiver, static_cast<uint64_t>(wait.count()), reply);
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking&) {
  auto [sender, receiver] = channel<AllocatedMemory>();
  if (!try_send(GetCurrentAllocatedMemoryCommand{std::move(sender)})) return std::nullopt;
  std::optional<AllocatedMemory> reply;
  // Waits ten seconds at most; a timeout, a disconnect or a gone state thread all yield nullopt.
  if (!wait_for_recv(receiver, 10'000, reply)) return std::nullopt;
  return reply;
}

void SendToStateThread::shutdown() noexcept {
  // Tracking stays off for this thread while the state is torn down.
  NoTracking guard = prevent_tracking();
  {
    // old belongs to the outer block, so the Connected sender it takes over is destroyed only
    // after the mutex is released.
    StateThread old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(state_, Stopped{});
    }
  }
  // In a child process, waits about one second at most (1000 sleeps of 1 ms) for the child's
  // ipc_finished flag to turn true.
  std::shared_ptr<std::atomic<bool>> ipc_finished;
  try {
    // Configuration lookups are guarded, so a missing or failing configuration just skips the
    // wait.
    if ((*CONFIGURATION).is_initialized()) {
      if (ChildProcessMode* child = CONFIGURATION.get().child()) ipc_finished = child->ipc_finished;
    }
  } catch (...) {
  }
  if (!ipc_finished) return;
  for (int i = 0; i < 1000 && !ipc_finished->load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The broken flag is set first, so send_located stops queuing adds. The Stopped state then makes
// try_send drop everything, and old is destroyed after the lock is released.
void SendToStateThread::abort_profiling() noexcept {
  broken_.set_broken();
  NoTracking::forever(prevent_tracking());
  StateThread old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(state_, Stopped{});
  }
}

}  // namespace kestrivan
