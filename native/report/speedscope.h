// The interchange export: the report's runtime and peak-memory stacks as one file in the
// speedscope viewer's JSON format (shared frames, sampled profiles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "memtrack/callstack.h"
#include "performance/sampler.h"

namespace kestrivan::report {

inline constexpr std::string_view kSpeedscopeFile = "performance.speedscope.json";

class SpeedscopeDocument {
 public:
  explicit SpeedscopeDocument(std::string name) : name_(std::move(name)) {}

  // The frame's index, added on first use. A frame without a file (a state marker) has no
  // location either.
  uint32_t frame(std::string_view name, std::string_view file = {}, uint32_t line = 0);
  // The frames of a stack as the report shows it (resolved and cleaned), outermost first; an empty
  // stack is the one frame the folded lines show for it.
  std::vector<uint32_t> stack_frames(const Callstack& shown, const ReadFunctionLocations& functions);

  // Samples are stacks of frame indices with one weight each, in `unit` ("milliseconds", "bytes").
  void add_sampled_profile(std::string name, std::string_view unit, std::vector<std::vector<uint32_t>> samples,
                           std::vector<uint64_t> weights);

  std::string to_json() const;

 private:
  struct Frame {
    std::string name;
    std::string file;
    uint32_t line = 0;
  };
  struct Profile {
    std::string name;
    std::string unit;
    std::vector<std::vector<uint32_t>> samples;
    std::vector<uint64_t> weights;
  };
  std::string name_;
  std::vector<Frame> frames_;
  absl::flat_hash_map<std::string, uint32_t> frame_index_;
  std::vector<Profile> profiles_;
};

// The runtime profiles, one per thread in `threads`' order: a sample per (call stack, state) the
// flamegraphs show, ending in the state's marker frame, weighted by its time slices in
// milliseconds. Stacks are cleaned with `cleaner` as in the report.
void add_runtime_profiles(SpeedscopeDocument& document, const std::vector<performance::ThreadSamples>& threads,
                          const ReadFunctionLocations& functions, const performance::CallstackCleaner& cleaner);

// The peak-memory profile: one sample per shown call stack, weighted by its bytes.
void add_memory_profile(SpeedscopeDocument& document, std::string name,
                        const std::vector<std::pair<Callstack, size_t>>& shown_stacks,
                        const ReadFunctionLocations& functions);

}  // namespace kestrivan::report
