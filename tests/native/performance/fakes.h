// Stand-ins for the rest of the profiler: function names, the call-stack cleaner and a report
// file sink that keeps what it is given.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "performance/samples.h"

namespace kestrivan::performance::testing {

class FakeFunctions : public ReadFunctionLocations {
 public:
  struct Names {
    std::string function, filename, display_filename;
  };
  void add(uint64_t id, Names names) { names_[id] = std::move(names); }
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
    const auto it = names_.find(id.as_u64());
    if (it == names_.end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    return {it->second.function, it->second.filename, it->second.display_filename};
  }

 private:
  std::map<uint64_t, Names> names_;
};

inline CallstackCleaner identity_cleaner() {
  return [](const Callstack& c) { return c; };
}

// Call stack of resolved frames (function id, line), outermost first.
inline Callstack stack(std::vector<std::pair<uint64_t, uint32_t>> frames) {
  std::vector<CallSiteId> calls;
  for (const auto& [function, line] : frames) calls.push_back(CallSiteId::make(FunctionId::make(function), LineNumber{line}));
  return Callstack::from_vec(std::move(calls));
}

struct FileSink {
  std::vector<std::pair<std::string, std::string>> files;  // in write order
  std::string fail_on;                                     // a path whose write fails

  WriteFile writer() {
    return [this](std::string_view path, std::string_view bytes) -> Result<void> {
      if (path == fail_on) return fail("No space left on device (os error 28)");
      files.emplace_back(path, bytes);
      return {};
    };
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files) out.push_back(path);
    return out;
  }
  const std::string& at(std::string_view path) const {
    for (const auto& [p, bytes] : files)
      if (p == path) return bytes;
    throw std::out_of_range(std::string(path));
  }
};

inline size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace kestrivan::performance::testing
