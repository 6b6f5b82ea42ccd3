// The parent/child command protocol over the framed channel.
//
// Child to parent: every memory-tracking command of the child, forwarded in order to the parent's
// memory state thread, so one tracker covers the whole process tree. Parent to child and back:
// once per sampling tick, the parent asks every connected child for a snapshot of its threads and
// waits at most 5 ms, counted from the start of the sweep, for the answers.
//
// Neither side ever waits unbounded on the other: a child that never answers costs one sweep
// window, a parent that vanished ends the child's forwarding, and connecting is time-limited.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "memory/commands.h"
#include "performance/process_sample.h"

namespace kestrivan::ipc {

inline constexpr const char* MEMORY_SOCKET = "memory.sock";
// How long a sweep waits for answers, from its start.
inline constexpr std::chrono::milliseconds kSweepWindow{5};

using performance::ProcessPerformanceSample;

// The parent side: a listening socket in the IPC directory and a thread with a single-threaded
// event loop that accepts children, feeds their commands to the state thread and runs sweeps.
class ChildProcessManager {
 public:
  // Binds "memory.sock" in `directory`; an error when the socket cannot be bound.
  static Result<std::unique_ptr<ChildProcessManager>> start(const std::filesystem::path& directory,
                                                            Sender<TrackingCommandEnum> state_sender);
  ~ChildProcessManager();

  // For the sampler, on its own thread: one sweep, run on the manager's event loop. Returns within
  // a bound even when the loop is busy or gone (then without answers).
  std::vector<ProcessPerformanceSample> run_command_in_children_blocking();

  // How many children are connected, for tests; runs on the event loop.
  size_t connected_children();

  // Whether the listening socket and the event loop's descriptors are still open on what they
  // were made as (the program may close them, and get their numbers back for files of its own),
  // and the loop still runs. A few fstat calls, for any thread.
  bool intact() const;
  // Gives the manager up for a new one: the loop is asked to stop, and every connected child is
  // told (its socket shut down, when still ours) so that it stops recording for nobody. Nothing is
  // closed or destroyed: the numbers may be the program's now. Returns how many children were
  // connected, whose data from now on is lost.
  size_t abandon();

  struct Impl;

 private:
  explicit ChildProcessManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct ChildIpcOptions {
  std::filesystem::path ipc_directory;
  // The child's tracking commands; closed (every sender gone) at the child's exit.
  Receiver<TrackingCommandEnum> commands;
  // Set once the connection work has ended, however it ended.
  std::shared_ptr<std::atomic<bool>> finished;
  // What the child answers a snapshot request with; runs on a pool thread.
  std::function<ProcessPerformanceSample()> snapshot;
  // Called when forwarding ended other than by the commands running out (the parent is gone, or
  // was never reached, or the program closed the descriptors the forwarding needs): nobody will
  // read what the child records from now on. Called once, from any thread.
  std::function<void()> on_forwarding_lost;
};

// Starts the child's IPC thread (detached). Its error, if any, goes to standard error.
void run_ipc_child(ChildIpcOptions options);

// The same work on the calling thread, returning when it ends; for tests.
void run_ipc_child_here(ChildIpcOptions options);

}  // namespace kestrivan::ipc
