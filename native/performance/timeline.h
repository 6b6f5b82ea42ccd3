// Per-thread timelines of bounded length that still span the whole job evenly.
//
// Every timeline of one JobSamples holds the same number of entries, and entry k of each one stands
// for the same `period` consecutive time slices. When a period is summarised by a random pick,
// every timeline starts from the same generator state, so all of them pick the same time slice and
// the stacked timelines of the report line up at real instants.
#pragma once

#include <pcg_random.hpp>

#include <absl/hash/hash.h>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "performance/thread_status.h"

namespace kestrivan::performance {

// Filler values of an item type: before its timeline existed, and while its key went unsampled.
// Specialised per item type with static `unstarted()` and `dead()`.
template <class I>
struct LifecycleDefault;

template <>
struct LifecycleDefault<ThreadStatusCounts> {
  static ThreadStatusCounts unstarted() noexcept { return {}; }
  static ThreadStatusCounts dead() noexcept { return {}; }
};

template <class I>
concept TimelineItem = std::movable<I> && std::default_initializable<I> && requires {
  { LifecycleDefault<I>::unstarted() } -> std::convertible_to<I>;
  { LifecycleDefault<I>::dead() } -> std::convertible_to<I>;
};

// Summarising steps copy the generator once per timeline, so it must be cheap to copy, and the
// bounded pick below relies on a full 64-bit output range.
template <class R>
concept TimelineGenerator = std::uniform_random_bit_generator<R> && std::copyable<R> &&
                            std::same_as<typename R::result_type, uint64_t> && (R::min() == 0) &&
                            (R::max() == std::numeric_limits<uint64_t>::max());

using TimelineRng = pcg64_fast;

// A generator seeded from the kernel's entropy source.
TimelineRng seeded_timeline_rng();

// A uniform index in [0, bound), bound > 0; rejection keeps it free of modulo bias.
template <TimelineGenerator R>
uint64_t uniform_below(R& rng, uint64_t bound) {
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const uint64_t r = rng();
    if (r >= threshold) return r % bound;
  }
}

// Keeps one item of the run, chosen uniformly at random, and leaves a default value in its place.
template <class I>
struct RandomChoice {
  template <TimelineGenerator R>
  I summarize(std::span<I> items, R& rng) const {
    if (items.empty()) [[unlikely]]
      panic("This should never fail because period is never zero");
    return std::exchange(items[uniform_below(rng, items.size())], I{});
  }
};

ThreadStatusCounts mean_thread_status_counts(std::span<const ThreadStatusCounts> items);

// Averages the counts per status; needs no randomness.
struct MeanThreadStatusCount {
  template <class R>
  ThreadStatusCounts summarize(std::span<ThreadStatusCounts> items, R& /*rng*/) const {
    return mean_thread_status_counts(items);
  }
};

namespace detail {
// u32 arithmetic of the counters; overflow is an internal error naming `what`.
uint32_t checked_add(uint32_t a, uint32_t b, const char* what);
uint32_t checked_mul(uint32_t a, uint32_t b, const char* what);
[[noreturn]] void fail_timeline_length(uint64_t covered, uint32_t past_timeslices);
}  // namespace detail

// One timeline under reduction. The counters live in the owning JobSamples and are passed in.
template <TimelineItem I, class SUM>
class Samples {
 public:
  // A timeline first seen after `past_timeslices` slices: its whole past is unstarted filler, so it
  // is exactly as long as the timelines that were there before it.
  Samples(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) {
    KV_ASSERT(period > 0);
    KV_ASSERT(past_timeslices / period <= allowed_samples);
    queued_samples_.reserve(past_timeslices % period);
    for (uint32_t i = 0; i < past_timeslices % period; ++i) queued_samples_.push_back(LifecycleDefault<I>::unstarted());
    chosen_samples_.reserve(past_timeslices / period);
    for (uint32_t i = 0; i < past_timeslices / period; ++i) chosen_samples_.push_back(LifecycleDefault<I>::unstarted());
    validate(allowed_samples, past_timeslices, period);
  }

  // Returns the new queue length.
  std::size_t add_sample_for_time_slice(I item) {
    queued_samples_.push_back(std::move(item));
    return queued_samples_.size();
  }

  template <class R>
  void choose_from_queued(R& rng) {
    chosen_samples_.push_back(summarizer_.summarize(std::span<I>(queued_samples_), rng));
    queued_samples_.clear();
  }

  // Merges neighbouring pairs of chosen items; entry i then covers what entries 2i and 2i+1 did.
  template <class R>
  void double_period(R& rng) {
    const std::size_t half = chosen_samples_.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
      // Entry i is written only after entries 2i and 2i+1 (both >= i) have been read.
      I merged = summarizer_.summarize(std::span<I>(chosen_samples_.data() + 2 * i, 2), rng);
      chosen_samples_[i] = std::move(merged);
    }
    chosen_samples_.erase(chosen_samples_.begin() + static_cast<std::ptrdiff_t>(half), chosen_samples_.end());
  }

  void validate(uint32_t allowed_samples, uint32_t past_timeslices, uint32_t period) const {
    if (!(queued_samples_.size() <= period)) panic("assertion failed: self.queued_samples.len() <= period as usize");
    if (!(chosen_samples_.size() <= allowed_samples))
      panic("assertion failed: self.chosen_samples.len() <= allowed_samples as usize");
    const uint32_t covered = detail::checked_add(
        detail::checked_mul(static_cast<uint32_t>(chosen_samples_.size()), period, "chosen samples times period"),
        static_cast<uint32_t>(queued_samples_.size()), "covered time slices");
    if (covered != past_timeslices) detail::fail_timeline_length(covered, past_timeslices);
  }

  const std::vector<I>& queued_samples() const noexcept { return queued_samples_; }
  const std::vector<I>& chosen_samples() const noexcept { return chosen_samples_; }
  std::vector<I> take_chosen_samples() && { return std::move(chosen_samples_); }

 private:
  std::vector<I> queued_samples_;  // the current, unfinished period, oldest first
  std::vector<I> chosen_samples_;  // one item per finished period, oldest first
  [[no_unique_address]] SUM summarizer_{};
};

// The finished timelines: chosen items only, all of the same length.
template <class K, class I, class Hash = absl::Hash<K>>
struct Timeline {
  tsl::ordered_map<K, std::vector<I>, Hash> timelines;
  uint32_t period = 1;

  // The number of time slices the timelines cover.
  uint64_t number_of_timeslices() const noexcept {
    if (timelines.empty()) return 0;
    const uint64_t length = timelines.begin()->second.size();
    uint64_t out;
    if (__builtin_mul_overflow(length, uint64_t{period}, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
  }
};

template <class K, TimelineItem I, class SUM, TimelineGenerator Rng = TimelineRng, class Hash = absl::Hash<K>>
class JobSamples {
 public:
  using Timelines = tsl::ordered_map<K, Samples<I, SUM>, Hash>;

  explicit JobSamples(uint32_t allowed_samples) : JobSamples(allowed_samples, seeded_timeline_rng()) {}

  // With an odd bound a doubling would drop the last entry and lose a period, so only even ones
  // are accepted.
  JobSamples(uint32_t allowed_samples, Rng rng) : rng_(std::move(rng)), allowed_samples_(allowed_samples) {
    KV_ASSERT(allowed_samples > 0 && allowed_samples % 2 == 0);
  }

  // One call per time slice, also when nothing was sampled; at most one item per key.
  void add_time_slice(std::vector<std::pair<K, I>> samples) {
    std::vector<K> seen;
    seen.reserve(samples.size());
    std::size_t last_queue_length = 0;
    for (auto& [key, item] : samples) {
      seen.push_back(key);
      auto it = timelines_.find(key);
      if (it == timelines_.end())
        it = timelines_.try_emplace(key, allowed_samples_, past_timeslices_, period_).first;
      last_queue_length = it.value().add_sample_for_time_slice(std::move(item));
    }
    for (auto it = timelines_.begin(); it != timelines_.end(); ++it) {
      if (std::find(seen.begin(), seen.end(), it->first) == seen.end())
        last_queue_length = it.value().add_sample_for_time_slice(LifecycleDefault<I>::dead());
    }

    // Every timeline summarises from the same generator state; that keeps the picks aligned.
    Rng work = rng_;
    if (last_queue_length == period_) {
      for (auto it = timelines_.begin(); it != timelines_.end(); ++it) {
        work = rng_;
        it.value().choose_from_queued(work);
      }
    }
    rng_ = work;

    past_timeslices_ = detail::checked_add(past_timeslices_, 1, "time slice counter");
    if (past_timeslices_ == detail::checked_mul(allowed_samples_, period_, "timeline capacity")) {
      period_ = detail::checked_mul(period_, 2, "timeline period");
      for (auto it = timelines_.begin(); it != timelines_.end(); ++it) {
        work = rng_;
        it.value().double_period(work);
      }
    }
    rng_ = work;

    validate();
  }

  void validate() const {
    for (const auto& [key, samples] : timelines_) samples.validate(allowed_samples_, past_timeslices_, period_);
  }

  // The unfinished last period is dropped.
  Timeline<K, I, Hash> finish() && {
    validate();
    Timeline<K, I, Hash> out;
    out.period = period_;
    out.timelines.reserve(timelines_.size());
    for (auto it = timelines_.begin(); it != timelines_.end(); ++it)
      out.timelines.emplace(it->first, std::move(it.value()).take_chosen_samples());
    return out;
  }

  uint32_t allowed_samples() const noexcept { return allowed_samples_; }
  uint32_t past_timeslices() const noexcept { return past_timeslices_; }
  uint32_t period() const noexcept { return period_; }
  const Timelines& timelines() const noexcept { return timelines_; }
  const Rng& rng() const noexcept { return rng_; }

 private:
  Rng rng_;
  Timelines timelines_;
  uint32_t allowed_samples_;
  uint32_t past_timeslices_ = 0;
  uint32_t period_ = 1;  // never 0; only ever doubles
};

}  // namespace kestrivan::performance
