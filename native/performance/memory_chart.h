// The report's chart of the job's tracked memory total over time, on the thread timelines' time
// axis, with its peak marked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "performance/samples.h"

namespace kestrivan::performance {

inline constexpr std::string_view kMemoryOverTimeSvgFile = "memory-over-time.svg";
inline constexpr std::string_view kMemoryOverTimeJsonFile = "memory-over-time.json";

class MemoryOverTimeChart {
 public:
  // `peak_bytes` is the job's peak as the tracker has it at report time, the figure the summary
  // and the memory flamegraphs give. The series misses a peak reached after its last entry (in the
  // unfinished last period, or after the last tick); the last entry then shows it, so the chart's
  // highest point is always that peak.
  MemoryOverTimeChart(MemorySeries series, uint64_t peak_bytes);

  uint64_t ms_per_entry() const noexcept { return ms_per_entry_; }
  uint64_t total_ms() const noexcept;
  // The first entry holding the peak; none without entries or when nothing was tracked.
  std::optional<std::size_t> peak_index() const noexcept { return peak_index_; }
  const std::vector<uint64_t>& bytes() const noexcept { return bytes_; }

  Result<std::string> to_svg() const;
  Result<std::string> to_json() const;

 private:
  std::vector<uint64_t> bytes_;
  uint64_t ms_per_entry_ = 0;
  uint64_t peak_bytes_ = 0;
  std::optional<std::size_t> peak_index_;
};

// Writes memory-over-time.svg and memory-over-time.json.
Result<void> dump_memory_over_time(const MemoryOverTimeChart& chart, const WriteFile& write_file);

}  // namespace kestrivan::performance
