// The report: memory flamegraphs, the runtime files and the page, in that order, into a file sink.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiver.h"
#include "archive/unpack.h"
#include "core/error.h"
#include "memtrack/callstack.h"
#include "performance/samples.h"

namespace kestrivan {

namespace performance {
class PerformanceTracker;
}
struct TrackerState;

using performance::WriteFile;

inline constexpr std::string_view kNoMemoryDataLine = "No data available, perhaps the job used too little memory 1";

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);
// "Peak tracked memory usage (1.5 MiB)".
std::string memory_title(size_t peak_bytes);
// RFC 3339 in UTC with the given precision, or "error-getting-time".
std::string rfc3339(std::chrono::system_clock::time_point time);

// The call stacks at the peak as the graphs show them (cleaned), with their bytes.
using ShownMemoryStacks = std::vector<std::pair<Callstack, size_t>>;

Result<ShownMemoryStacks> write_memory_profiling(TrackerState& state, const WriteFile& write_file);
// Writes the report into the archive. With `offline_page`, returns what the local copy gets on top:
// a page that needs no network, and the front-end files it loads instead.
Result<std::vector<archive::LocalFile>> write_report(TrackerState& state, performance::PerformanceTracker& performance,
                                                     archive::Archiver& archiver, const std::string& job_id,
                                                     std::chrono::system_clock::time_point job_started,
                                                     bool offline_page);

}  // namespace kestrivan
