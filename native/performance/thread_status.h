// The sampler's vocabulary: which process and thread a sample belongs to, and what the thread was
// doing at that moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace kestrivan::performance {

// The OS process id of a sampled process. Distinct from the memory tracker's 32-bit ProcessUid.
struct ProcessUid {
  uint64_t value = 0;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) noexcept = default;
  template <class H>
  friend H AbslHashValue(H h, ProcessUid p) {
    return H::combine(std::move(h), p.value);
  }
};

// A kernel thread id, as gettid() returns it and as /proc/<pid>/task/<tid> names it.
struct ThreadId {
  uint64_t value = 0;
  friend constexpr auto operator<=>(ThreadId, ThreadId) noexcept = default;
  template <class H>
  friend H AbslHashValue(H h, ThreadId t) {
    return H::combine(std::move(h), t.value);
  }
};

// The order is the index order of every per-status array.
enum class ThreadStatus : uint8_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };
inline constexpr std::size_t THREAD_STATUS_COUNT = 4;

// How many threads were in each state. Floats, because timelines average them.
struct ThreadStatusCounts {
  std::array<float, THREAD_STATUS_COUNT> counts{};

  float& operator[](ThreadStatus s) noexcept { return counts[static_cast<std::size_t>(s)]; }
  float operator[](ThreadStatus s) const noexcept { return counts[static_cast<std::size_t>(s)]; }
  friend bool operator==(const ThreadStatusCounts&, const ThreadStatusCounts&) = default;
};

}  // namespace kestrivan::performance

template <>
struct std::hash<kestrivan::performance::ProcessUid> {
  std::size_t operator()(kestrivan::performance::ProcessUid p) const noexcept { return std::hash<uint64_t>{}(p.value); }
};
template <>
struct std::hash<kestrivan::performance::ThreadId> {
  std::size_t operator()(kestrivan::performance::ThreadId t) const noexcept { return std::hash<uint64_t>{}(t.value); }
};
