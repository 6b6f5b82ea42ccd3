/*
 * Out-of-line helpers of the timeline reduction: the entropy-seeded generator, the per-status mean
 * that merges native-thread counts, and 32-bit counter arithmetic that panics on overflow instead
 * of wrapping.
 */
#include "performance/timeline.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

namespace kestrivan::performance {

TimelineRng seeded_timeline_rng() {
  pcg_extras::pcg128_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes at the offset already filled;
  // an interrupted call is retried, and any other error panics.
  while (filled < sizeof(seed)) {
    const ssize_t n = getrandom(bytes + filled, sizeof(seed) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic(fmt::format("cannot read the system's entropy source (errno {})", errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return TimelineRng(seed);
}

ThreadStatusCounts mean_thread_status_counts(std::span<const ThreadStatusCounts> items) {
  KV_ASSERT(!items.empty());
  const auto n = static_cast<float>(items.size());
  ThreadStatusCounts out;
  for (std::size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    float sum = 0;
    for (const auto& item : items) sum += item.counts[s];
    // Averaged as floats: two slices with 2 and 3 running threads merge to 2.5.
    out.counts[s] = sum / n;
  }
  return out;
}

namespace detail {

uint32_t checked_add(uint32_t a, uint32_t b, const char* what) {
  uint32_t out;
  // A wrapped counter would silently break the timeline length check, so overflow stops the
  // process.
  if (__builtin_add_overflow(a, b, &out)) panic(fmt::format("{} overflows 32 bits ({} + {})", what, a, b));
  return out;
}

uint32_t checked_mul(uint32_t a, uint32_t b, const char* what) {
  uint32_t out;
  if (__builtin_mul_overflow(a, b, &out)) panic(fmt::format("{} overflows 32 bits ({} * {})", what, a, b));
  return out;
}

void fail_timeline_length(uint64_t covered, uint32_t past_timeslices) {
  panic(fmt::format(
      "assertion failed: chosen_samples.len() * period + queued_samples.len() == past_timeslices "
      "(left: {}, right: {})",
      covered, past_timeslices));
}

}  // namespace detail

}  // namespace kestrivan::performance
