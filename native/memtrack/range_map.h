// The live anonymous mappings of one process. Mappings are few and unmapping is rare next to heap
// traffic, so a flat array scanned linearly beats any interval structure here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "memtrack/checked_math.h"

namespace kestrivan {

// Half-open byte interval [start, end).
struct Range {
  uintptr_t start = 0;
  uintptr_t end = 0;

  static Range make(uintptr_t start, size_t length) {
    KV_ASSERT(length > 0);
    return Range{start, checked_add<uintptr_t>(start, length)};
  }

  size_t size() const noexcept { return end - start; }

  std::optional<Range> intersection(const Range& other) const noexcept {
    uintptr_t lo = std::max(start, other.start);
    uintptr_t hi = std::min(end, other.end);
    if (lo < hi) return Range{lo, hi};
    return std::nullopt;
  }

  friend bool operator==(const Range&, const Range&) = default;
};

// Ranges may overlap; each one counts on its own.
template <class V>
class RangeMap {
 public:
  // A length of 0 records nothing.
  void add(uintptr_t start, size_t length, V value) {
    if (length == 0) return;
    entries_.emplace_back(Range::make(start, length), std::move(value));
  }

  // Cuts [start, start + length) out of every stored range, keeping what lies outside it, and
  // returns (value, bytes cut) for each range touched, in storage order.
  std::vector<std::pair<V, size_t>> remove(uintptr_t start, size_t length) {
    std::vector<std::pair<V, size_t>> removed;
    if (length == 0) return removed;
    const Range cut = Range::make(start, length);
    std::vector<std::pair<Range, V>> kept;
    kept.reserve(entries_.size() + 1);
    for (auto& [range, value] : entries_) {
      auto overlap = range.intersection(cut);
      if (!overlap) {
        kept.emplace_back(range, std::move(value));
        continue;
      }
      removed.emplace_back(value, overlap->size());
      if (range.start < overlap->start) kept.emplace_back(Range{range.start, overlap->start}, value);
      if (overlap->end < range.end) kept.emplace_back(Range{overlap->end, range.end}, std::move(value));
    }
    entries_ = std::move(kept);
    return removed;
  }

  // Total bytes of all stored ranges, overlaps counted once per range.
  size_t size() const {
    size_t total = 0;
    for (const auto& entry : entries_) total = checked_add(total, entry.first.size());
    return total;
  }

  const std::vector<std::pair<Range, V>>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

 private:
  std::vector<std::pair<Range, V>> entries_;
};

}  // namespace kestrivan
