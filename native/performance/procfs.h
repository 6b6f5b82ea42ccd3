// Scheduler states of a process's threads, read from /proc.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "performance/thread_status.h"

namespace kestrivan::performance {

using ThreadStatuses = absl::flat_hash_map<ThreadId, ThreadStatus>;

// The kernel's one-letter scheduler state as the sampler reports it.
ThreadStatus thread_status_from_state(char state) noexcept;

// A thread's CPU time so far, in clock ticks (utime + stime, the 14th and 15th fields of its stat
// line); nullopt when the line has no such fields.
std::optional<uint64_t> parse_stat_cpu_ticks(std::string_view stat_line) noexcept;

// What "on the CPU" means in a sample: a runnable thread (state R) counts as on the CPU only for
// the share of the last tick it actually ran. The shares are turned into whole samples by error
// diffusion, per thread: each tick adds the share the thread ran to its credit, and a sample in
// state R is Running while the credit holds half a sample or more (taking one off), Waiting (for
// a CPU) otherwise. Over a run the Running samples then add up to the CPU time the thread got,
// while only samples that caught it runnable are shown on the CPU. Other states keep their
// status.
class CpuShare {
 public:
  // `cpu_ticks` from parse_stat_cpu_ticks, `now_ns` a monotonic time of the read.
  ThreadStatus sample(char state, std::optional<uint64_t> cpu_ticks, int64_t now_ns) noexcept;

 private:
  // Bounds the credit of a thread that ran without ever being caught runnable, so that it does
  // not flood later samples.
  static constexpr double kMaxCredit = 2.0;
  uint64_t cpu_ticks_ = 0;
  int64_t read_at_ns_ = -1;  // none yet
  double credit_ = 0;
};

// The state letter of one `stat` line ("pid (comm) S ppid ..."). The command name may hold spaces,
// parentheses and any other byte, so the state is found after the last ')'. nullopt when the line
// has no such field.
std::optional<char> parse_stat_state(std::string_view stat_line) noexcept;
// The thread count of a process's `stat` line (its 20th field); nullopt when it has none.
std::optional<uint64_t> parse_stat_thread_count(std::string_view stat_line) noexcept;

// Every thread of `pid` with its state, the process's own state under `pid` itself. nullopt when
// the process cannot be read (gone, or /proc unavailable); threads that end while being read are
// left out, and a thread whose state cannot be parsed counts as Other. `proc_root` is for tests.
std::optional<ThreadStatuses> get_thread_statuses(ProcessUid pid, const std::string& proc_root = "/proc");

// `get_thread_statuses` for a sampler that asks every tick. Opening each thread's stat file was
// most of a tick's cost, so the files of threads seen before stay open (close-on-exec) and are
// re-read from offset 0, which makes the kernel generate them afresh. At most `max_open`, and at
// most a small share of the soft descriptor limit, stay open, high and registered as the
// library's (so that a forked child closes them); the other threads' files are opened every read.
//
// A descriptor can be closed and its number reused behind the reader's back (a program closing
// every descriptor it did not open itself, say): a re-read counts only when it starts with the
// thread's own "tid (", and a descriptor is closed only when the kernel says its thread is gone
// (ESRCH) and it is still open on the file it was opened as; anything else is forgotten without
// being closed, so the reader never closes a descriptor that is not its own.
class ThreadStatusReader {
 public:
  explicit ThreadStatusReader(std::string proc_root = "/proc", std::size_t max_open = 256);
  ~ThreadStatusReader();
  ThreadStatusReader(const ThreadStatusReader&) = delete;
  ThreadStatusReader& operator=(const ThreadStatusReader&) = delete;

  std::optional<ThreadStatuses> read(ProcessUid pid);
  // Descriptors currently kept open.
  std::size_t open_files() const;

 private:
  void forget_all();

  const std::string proc_root_;
  const std::size_t max_open_;
  mutable std::mutex mutex_;
  uint64_t pid_ = 0;
  std::string process_stat_path_;  // of pid_, under proc_root_
  std::string task_path_;
  struct OpenStat {
    int fd;
    uint64_t listed_in;  // the last read whose task listing had the thread
    CpuShare cpu;
  };
  absl::flat_hash_map<uint64_t, OpenStat> open_;  // by thread id
  int process_fd_ = -1;
  uint64_t reads_ = 0;
  // How many threads the last listing of the task directory found, when it was complete.
  std::optional<uint64_t> listed_threads_;
};

}  // namespace kestrivan::performance
