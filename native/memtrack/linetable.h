#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "memtrack/hash.h"

namespace kestrivan {

// A copy of a code object's location table (CPython 3.11 format) and its first line.
struct Linetable {
  std::vector<uint8_t> table;
  int32_t function_line_number = 0;

  // The source line of the instruction at `offset` bytes; absent when the table is malformed.
  std::optional<int32_t> get_line_number(int32_t offset) const noexcept;

  friend bool operator==(const Linetable&, const Linetable&) = default;
};

// The location table's integer encodings: six value bits per byte, least significant group first,
// bit 6 set on every byte but the last. They advance `pos` past what they read; a value that runs
// off the table or does not fit gives absent.
std::optional<uint64_t> read_varint(std::span<const uint8_t> table, size_t& pos) noexcept;
// Sign in the lowest bit of the unsigned form.
std::optional<int64_t> read_signed_varint(std::span<const uint8_t> table, size_t& pos) noexcept;

// Two keyed 64-bit hashes of a call stack, with different keys.
struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;
  friend constexpr bool operator==(CallstackFingerprint, CallstackFingerprint) noexcept = default;
};

inline void hash_append(KeyedHasher& h, CallstackFingerprint fingerprint) noexcept {
  h.write_u64(fingerprint.hash1);
  h.write_u64(fingerprint.hash2);
}

}  // namespace kestrivan

template <>
struct fmt::formatter<kestrivan::Linetable> : fmt::formatter<std::string_view> {
  auto format(const kestrivan::Linetable& linetable, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Linetable {{ table: [{}], function_line_number: {} }}",
                          fmt::join(linetable.table, ", "), linetable.function_line_number);
  }
};
template <>
struct fmt::formatter<kestrivan::CallstackFingerprint> : fmt::formatter<std::string_view> {
  auto format(kestrivan::CallstackFingerprint fp, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "CallstackFingerprint {{ hash1: {}, hash2: {} }}", fp.hash1, fp.hash2);
  }
};
