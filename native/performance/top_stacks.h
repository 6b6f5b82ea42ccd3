// The few call stacks that mattered most, for the job's summary on the terminal: those holding
// the most memory at the peak and those seen on the CPU most often.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "performance/samples.h"

namespace kestrivan::performance {

inline constexpr size_t kTopStacks = 3;
inline constexpr size_t kTopStackFrames = 3;

struct TopFrame {
  std::string function;
  std::string file;
  uint32_t line = 0;
  friend bool operator==(const TopFrame&, const TopFrame&) = default;
};

struct TopStack {
  uint64_t amount = 0;  // bytes, or samples
  double share = 0;     // of the total given, 0 to 1
  std::vector<TopFrame> frames;  // innermost first; empty for a thread with no Python stack
};

// The `count` largest of `amounts` after cleaning, stacks that clean to the same frames counted as
// one; each with its `frames` innermost frames and its share of `total`. Ties keep the order of
// `amounts`.
std::vector<TopStack> top_stacks(std::span<const std::pair<Callstack, uint64_t>> amounts, uint64_t total,
                                 const ReadFunctionLocations& functions, const CallstackCleaner& cleaner,
                                 size_t count = kTopStacks, size_t frames = kTopStackFrames);

// The stacks of the runtime samples taken on the CPU, with their numbers of samples.
std::vector<std::pair<Callstack, uint64_t>> on_cpu_samples(const FlamegraphCounts& counts);

}  // namespace kestrivan::performance
