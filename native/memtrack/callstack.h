// The small value types with which every part of the profiler names a place in the Python program.
#pragma once

#include <cstring>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "memtrack/hash.h"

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

// The resolved line. Renderers resolve call stacks first, so a bytecode offset here is a bug.
uint32_t get_line_number(const LineNumberInfo& info);

struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number;

  static CallSiteId make(FunctionId function, LineNumberInfo line_number) noexcept { return {function, line_number}; }
  friend bool operator==(const CallSiteId&, const CallSiteId&) = default;
};

// Where a function lives, as the report shows it. The views stay valid as long as the lookup does.
struct FunctionLocation {
  std::string_view function;
  std::string_view filename;          // the path the source can be read from
  std::string_view display_filename;  // what the report shows
};

// Read side of the function registry; every id never registered maps to "UNKNOWN" three times.
class ReadFunctionLocations {
 public:
  virtual ~ReadFunctionLocations() = default;
  virtual FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const = 0;
};

// Fetches source lines for rendering. The Python-facing code installs the providers (they need the
// interpreter lock and the interpreter's line cache); until then every line is empty. A file
// provider, when installed, is preferred: it hands over every line of a file at once.
using SourceLineProvider = std::string (*)(std::string_view filename, uint32_t line);
void set_source_line_provider(SourceLineProvider provider) noexcept;
using SourceFileProvider = std::vector<std::string> (*)(std::string_view filename);
void set_source_file_provider(SourceFileProvider provider) noexcept;

// Source lines for one rendering pass, each file (or, with only a line provider, each line)
// fetched once: every fetch takes the interpreter lock, which a running program may hold for
// milliseconds. Not thread-safe.
class LineCacher {
 public:
  LineCacher();
  ~LineCacher();
  LineCacher(const LineCacher&) = delete;
  LineCacher& operator=(const LineCacher&) = delete;

  // Never fails: an unknown line, a missing file or a Python error all give "".
  std::string get_source_line(std::string_view filename, uint32_t line) const;

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

struct Callstack {
  std::vector<CallSiteId> calls;  // outermost first
  std::optional<std::pair<uint32_t, uint32_t>> cached_callstack_id;

  static Callstack make() { return {}; }
  static Callstack from_vec(std::vector<CallSiteId> calls) { return {std::move(calls), std::nullopt}; }
  std::vector<CallSiteId> to_vec() const { return calls; }

  // Frame labels joined by `separator`; the stack must be resolved.
  std::string as_string(bool with_source_lines, const ReadFunctionLocations& locations, std::string_view separator,
                        const LineCacher& line_cacher) const;

  // The cache slot takes no part in equality.
  friend bool operator==(const Callstack& a, const Callstack& b) { return a.calls == b.calls; }
};

// Text of the stack without frames.
inline constexpr std::string_view kNoPythonStack = "[No Python stack]";

// One resolved frame's label as `Callstack::as_string` writes it, appended to `out`.
void append_frame_label(std::string& out, const CallSiteId& site, bool with_source_lines,
                        const ReadFunctionLocations& locations, const LineCacher& line_cacher);

using CallstackId = uint32_t;

// A profiled process inside the memory tracker: its OS process id.
struct ProcessUid {
  uint32_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) noexcept = default;
};

// Hash input. A call stack feeds its length and then, per frame, the function id, the line
// variant's index as a machine word and its 32-bit payload; the cache slot is left out, as in ==.
inline void hash_append(KeyedHasher& h, FunctionId id) noexcept { h.write_u64(id.as_u64()); }
// One frame's input, each value handed to `put`.
template <class Put>
void put_hash_input(const CallSiteId& site, Put&& put) noexcept {
  put(site.function.as_u64());
  put(static_cast<uint64_t>(site.line_number.index()));
  if (const auto* line = std::get_if<LineNumber>(&site.line_number)) {
    put(line->value);
  } else {
    put(std::get<BytecodeIndex>(site.line_number).value);
  }
}
inline void hash_append(KeyedHasher& h, const CallSiteId& site) noexcept {
  put_hash_input(site, [&h](auto value) noexcept { h.write_bytes(&value, sizeof value); });
}
// The same bytes gathered into a buffer: a write is a call into the hash, and stacks are hashed on
// every sampled allocation and sampler tick. Appending pieces or their concatenation gives the
// same hash.
inline void hash_append(KeyedHasher& h, const Callstack& stack) noexcept {
  unsigned char buffer[480];
  size_t used = 0;
  auto put = [&](auto value) noexcept {
    if (used + sizeof value > sizeof buffer) {
      h.write_bytes(buffer, used);
      used = 0;
    }
    std::memcpy(buffer + used, &value, sizeof value);
    used += sizeof value;
  };
  put(static_cast<uint64_t>(stack.calls.size()));
  for (const CallSiteId& site : stack.calls) put_hash_input(site, put);
  if (used != 0) h.write_bytes(buffer, used);
}
inline void hash_append(KeyedHasher& h, ProcessUid pid) noexcept { h.write_u32(pid.value); }

}  // namespace kestrivan

// Debug texts, in the record notation used across the profiler's diagnostics.
template <>
struct fmt::formatter<kestrivan::FunctionId> : fmt::formatter<std::string_view> {
  auto format(kestrivan::FunctionId id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "FunctionId({})", id.as_u64());
  }
};
template <>
struct fmt::formatter<kestrivan::ProcessUid> : fmt::formatter<std::string_view> {
  auto format(kestrivan::ProcessUid pid, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ProcessUid({})", pid.value);
  }
};
template <>
struct fmt::formatter<kestrivan::LineNumberInfo> : fmt::formatter<std::string_view> {
  auto format(const kestrivan::LineNumberInfo& info, format_context& ctx) const {
    if (const auto* line = std::get_if<kestrivan::LineNumber>(&info)) {
      return fmt::format_to(ctx.out(), "LineNumber({})", line->value);
    }
    return fmt::format_to(ctx.out(), "BytecodeIndex({})", std::get<kestrivan::BytecodeIndex>(info).value);
  }
};
template <>
struct fmt::formatter<kestrivan::CallSiteId> : fmt::formatter<std::string_view> {
  auto format(const kestrivan::CallSiteId& site, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "CallSiteId {{ function: {}, line_number: {} }}", site.function,
                          site.line_number);
  }
};
template <>
struct fmt::formatter<kestrivan::Callstack> : fmt::formatter<std::string_view> {
  auto format(const kestrivan::Callstack& stack, format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "Callstack {{ calls: [{}]", fmt::join(stack.calls, ", "));
    if (stack.cached_callstack_id) {
      return fmt::format_to(out, ", cached_callstack_id: Some(({}, {})) }}", stack.cached_callstack_id->first,
                            stack.cached_callstack_id->second);
    }
    return fmt::format_to(out, ", cached_callstack_id: None }}");
  }
};
