// Per-call-stack counts ready to be drawn, with what rendering them needs: the function names and
// the cleaner that turns a recorded stack into the one shown.
#pragma once

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "memtrack/callstack.h"
#include "memtrack/flamegraph_input.h"

namespace kestrivan {

// For stacks that were cleaned before they were counted.
struct AlreadyCleaned {
  Callstack cleanup(const Callstack& callstack) const { return callstack; }
};

// Data: a map Callstack -> count. Functions: a ReadFunctionLocations. Cleaner: has
// cleanup(const Callstack&) -> Callstack, the stack as it should be shown.
template <class Data, class Functions, class Cleaner>
class FlamegraphCallstacks {
 public:
  FlamegraphCallstacks(Data data, Functions functions, Cleaner cleaner)
      : data_(std::move(data)), functions_(std::move(functions)), cleaner_(std::move(cleaner)) {}

  // Folded-stack lines in the map's order: the frames joined by ";", a space, the count; stacks
  // that render alike share one line. With source lines each frame is followed by a frame
  // holding its code.
  std::vector<std::string> to_lines(bool with_source_lines) const {
    const LineCacher line_cacher;
    std::vector<std::string> lines;
    lines.reserve(data_.size());
    for (const auto& [callstack, count] : data_) {
      const Callstack cleaned = cleaner_.cleanup(callstack);
      std::string line = cleaned.as_string(with_source_lines, functions_, ";", line_cacher);
      fmt::format_to(std::back_inserter(line), " {}", count);
      lines.push_back(std::move(line));
    }
    return merge_equal_stacks(std::move(lines));
  }

  const Data& data() const noexcept { return data_; }
  const Functions& functions() const noexcept { return functions_; }
  const Cleaner& cleaner() const noexcept { return cleaner_; }

 private:
  Data data_;
  Functions functions_;
  Cleaner cleaner_;
};

}  // namespace kestrivan
