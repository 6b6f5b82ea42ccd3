// The small value types with which every part of the profiler names a place in the Python program.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kestrivan {

// One Python function (code object), or one kind of natively started thread.
class FunctionId {
 public:
  constexpr FunctionId() noexcept = default;
  static constexpr FunctionId make(uint64_t value) noexcept { return FunctionId(value); }
  constexpr uint64_t as_u64() const noexcept { return value_; }
  friend constexpr bool operator==(FunctionId, FunctionId) noexcept = default;

 private:
  constexpr explicit FunctionId(uint64_t value) noexcept : value_(value) {}
  uint64_t value_ = 0;
};

// A resolved 1-based line (0: unknown), or a bytecode offset still to be resolved.
struct LineNumber {
  uint32_t value;
  friend constexpr bool operator==(LineNumber, LineNumber) noexcept = default;
};
struct BytecodeIndex {
  int32_t value;
  friend constexpr bool operator==(BytecodeIndex, BytecodeIndex) noexcept = default;
};
using LineNumberInfo = std::variant<LineNumber, BytecodeIndex>;

struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number;
  friend bool operator==(const CallSiteId&, const CallSiteId&) = default;
};

struct Callstack {
  std::vector<CallSiteId> calls;  // outermost first
  std::optional<std::pair<uint32_t, uint32_t>> cached_callstack_id;

  // The cache slot takes no part in equality.
  friend bool operator==(const Callstack& a, const Callstack& b) { return a.calls == b.calls; }
};

using CallstackId = uint32_t;

// A profiled process inside the memory tracker: its OS process id.
struct ProcessUid {
  uint32_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) noexcept = default;
};

}  // namespace kestrivan
