#pragma once

#include <cstdint>
#include <vector>

namespace kestrivan {

// A copy of a code object's location table (CPython 3.11 format) and its first line.
struct Linetable {
  std::vector<uint8_t> table;
  int32_t function_line_number = 0;
  friend bool operator==(const Linetable&, const Linetable&) = default;
};

// Two keyed 64-bit hashes of a call stack, with different keys.
struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;
  friend constexpr bool operator==(CallstackFingerprint, CallstackFingerprint) noexcept = default;
};

}  // namespace kestrivan
