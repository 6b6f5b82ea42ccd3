#include "memtrack/linetable.h"

#include <limits>

namespace kestrivan {

namespace {

// Entry kinds of the 3.11 location table (bits 3-6 of an entry's first byte).
constexpr int kNoLocation = 15;
constexpr int kLongForm = 14;
constexpr int kNoColumns = 13;
constexpr int kOneLineFirst = 10;  // 10, 11, 12: the line moves by 0, 1, 2
constexpr int kOneLineLast = 12;

bool skip(size_t& pos, size_t count) noexcept { return !__builtin_add_overflow(pos, count, &pos); }

}  // namespace

std::optional<uint64_t> read_varint(std::span<const uint8_t> table, size_t& pos) noexcept {
  if (pos >= table.size()) return std::nullopt;
  uint8_t byte = table[pos++];
  uint64_t value = byte & 63;
  unsigned shift = 0;
  while (byte & 64) {
    if (pos >= table.size()) return std::nullopt;
    byte = table[pos++];
    shift += 6;
    if (shift >= 64) return std::nullopt;
    const uint64_t part = byte & 63;
    // Bits shifted past the top of the word are an overflow too, not silently dropped.
    if (((part << shift) >> shift) != part) return std::nullopt;
    if (__builtin_add_overflow(value, part << shift, &value)) return std::nullopt;
  }
  return value;
}

std::optional<int64_t> read_signed_varint(std::span<const uint8_t> table, size_t& pos) noexcept {
  std::optional<uint64_t> unsigned_value = read_varint(table, pos);
  if (!unsigned_value) return std::nullopt;
  const auto magnitude = static_cast<int64_t>(*unsigned_value >> 1);
  return (*unsigned_value & 1) ? -magnitude : magnitude;
}

std::optional<int32_t> Linetable::get_line_number(int32_t offset) const noexcept {
  const std::span<const uint8_t> bytes(table);
  int32_t line = function_line_number;
  int32_t end = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t first = bytes[pos++];
    const int32_t code_bytes = 2 * ((first & 7) + 1);
    if (__builtin_add_overflow(end, code_bytes, &end)) return std::nullopt;

    const int kind = (first >> 3) & 15;
    int64_t delta = 0;
    if (kind == kNoLocation) {
      // Keeps the line reached so far: a caller wants some line, not "none".
    } else if (kind == kLongForm) {
      std::optional<int64_t> line_delta = read_signed_varint(bytes, pos);
      if (!line_delta) return std::nullopt;
      for (int i = 0; i < 3; ++i) {  // end-line delta, start column, end column
        if (!read_varint(bytes, pos)) return std::nullopt;
      }
      delta = *line_delta;
    } else if (kind == kNoColumns) {
      std::optional<int64_t> line_delta = read_signed_varint(bytes, pos);
      if (!line_delta) return std::nullopt;
      delta = *line_delta;
    } else if (kind >= kOneLineFirst && kind <= kOneLineLast) {
      delta = kind - kOneLineFirst;
      if (!skip(pos, 2)) return std::nullopt;
    } else {
      if (!skip(pos, 1)) return std::nullopt;
    }

    // A delta no 32-bit line could move by only comes from a corrupt table.
    if (delta < std::numeric_limits<int32_t>::min() || delta > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    if (__builtin_add_overflow(line, static_cast<int32_t>(delta), &line)) return std::nullopt;
    if (end >= offset) return line;
  }
  return line;
}

}  // namespace kestrivan
