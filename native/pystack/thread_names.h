// Python thread names (threading.Thread.name), for the timelines of the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::pystack {

// Called from pthread_create: when the calling thread holds the interpreter lock and runs
// threading's Thread.start, the name of the thread being started. Reads the frame's `self` and its
// `_name` attribute; runs no Python code for a plain Thread.
std::optional<std::string> starting_thread_name();

// The names of the Python threads alive now, by kernel id (threading's own table), taking the
// interpreter lock. Empty when the interpreter is gone or threading was never imported.
std::vector<std::pair<uint64_t, std::string>> live_thread_names();

}  // namespace kestrivan::pystack
