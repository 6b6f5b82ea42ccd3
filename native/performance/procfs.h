// Scheduler states of a process's threads, read from /proc.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <string_view>

#include "performance/thread_status.h"

namespace kestrivan::performance {

using ThreadStatuses = absl::flat_hash_map<ThreadId, ThreadStatus>;

// The kernel's one-letter scheduler state as the sampler reports it.
ThreadStatus thread_status_from_state(char state) noexcept;

// The state letter of one `stat` line ("pid (comm) S ppid ..."). The command name may hold spaces,
// parentheses and any other byte, so the state is found after the last ')'. nullopt when the line
// has no such field.
std::optional<char> parse_stat_state(std::string_view stat_line) noexcept;

// Every thread of `pid` with its state, the process's own state under `pid` itself. nullopt when
// the process cannot be read (gone, or /proc unavailable); threads that end while being read are
// left out, and a thread whose state cannot be parsed counts as Other. `proc_root` is for tests.
std::optional<ThreadStatuses> get_thread_statuses(ProcessUid pid, const std::string& proc_root = "/proc");

}  // namespace kestrivan::performance
