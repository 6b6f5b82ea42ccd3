// Per-thread switch for memory recording, packed into one machine word so that the allocator's
// common path is a single thread-local read-modify-write.
//
// The word is a constinit, zero-initialised, initial-exec thread-local of trivial type: it exists
// before any constructor of ours runs (the loader calls malloc first), costs no TLS wrapper, and
// is never destroyed, so allocations during thread teardown still see a valid (NotTracking) state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrivan {

enum class ThreadStateTag : uint16_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };

// Layout: tag in bits 0-15, additional_no_tracking_counter in bits 16-31,
// bytes_until_sample in bits 32-63: how many more bytes of small allocations this thread makes
// before the next one is sampled.
class ThreadState {
 public:
  constexpr ThreadState() noexcept = default;
  static constexpr ThreadState from_word(uint64_t word) noexcept { return ThreadState(word); }
  static constexpr ThreadState not_tracking() noexcept { return ThreadState(0); }
  static constexpr ThreadState tracking(uint32_t bytes_until_sample) noexcept {
    return ThreadState(uint64_t{1} | (uint64_t{bytes_until_sample} << 32));
  }
  static constexpr ThreadState temporarily_not_tracking(uint32_t bytes_until_sample,
                                                        uint16_t additional_no_tracking_counter) noexcept {
    return ThreadState(uint64_t{2} | (uint64_t{additional_no_tracking_counter} << 16) |
                       (uint64_t{bytes_until_sample} << 32));
  }

  constexpr uint64_t word() const noexcept { return word_; }
  constexpr ThreadStateTag tag() const noexcept { return static_cast<ThreadStateTag>(word_ & 0xFFFF); }
  constexpr uint32_t bytes_until_sample() const noexcept { return static_cast<uint32_t>(word_ >> 32); }
  constexpr uint16_t additional_no_tracking_counter() const noexcept {
    return static_cast<uint16_t>(word_ >> 16);
  }
  constexpr bool operator==(const ThreadState&) const noexcept = default;

  // Transitions, pure so they can be tested without touching the thread-local.
  constexpr ThreadState after_prevent() const noexcept {
    switch (tag()) {
      case ThreadStateTag::Tracking:
        return temporarily_not_tracking(bytes_until_sample(), 0);
      case ThreadStateTag::TemporarilyNotTracking: {
        uint16_t n = additional_no_tracking_counter();
        return temporarily_not_tracking(bytes_until_sample(), n == UINT16_MAX ? n : uint16_t(n + 1));
      }
      default:
        return *this;
    }
  }
  constexpr ThreadState after_drop() const noexcept {
    if (tag() != ThreadStateTag::TemporarilyNotTracking) return *this;
    uint16_t n = additional_no_tracking_counter();
    if (n == 0) return tracking(bytes_until_sample());
    return temporarily_not_tracking(bytes_until_sample(), uint16_t(n - 1));
  }

  // "NotTracking", "Tracking { bytes_until_sample: 5 }", ...
  std::string debug() const;

 private:
  constexpr explicit ThreadState(uint64_t word) noexcept : word_(word) {}
  uint64_t word_ = 0;
};
static_assert(sizeof(ThreadState) == 8);

// Allocations of at least this size are always recorded, with their own size. Smaller ones are
// sampled at random points in the stream of their bytes, on average one per this many bytes per
// thread, so that every byte has the same chance of being a sample point whatever the order and
// size of the allocations around it.
inline constexpr size_t kSamplingInterval = size_t{1} << 20;

enum class Sampling : uint8_t {
  No,
  Exact,  // at least the interval: recorded with its own size; the countdown is left alone
  Small,  // the countdown ran out inside this allocation: recorded with a weight (sample_small)
};

struct SamplingDecision {
  ThreadState next;
  Sampling sampling;
};

// The part of the decision made on every allocation: one compare against the countdown.
constexpr SamplingDecision decide_sampling(ThreadState state, size_t size) noexcept {
  if (state.tag() != ThreadStateTag::Tracking) return {state, Sampling::No};
  if (size >= kSamplingInterval) return {state, Sampling::Exact};
  if (size < state.bytes_until_sample()) {
    return {ThreadState::tracking(state.bytes_until_sample() - static_cast<uint32_t>(size)), Sampling::No};
  }
  return {state, Sampling::Small};
}

// The bytes a small sampled allocation of `size` stands for: size / P(sampled), where
// P(sampled) = 1 - exp(-size / mean) for sample points spaced exponentially with that mean. A mean
// of 0 samples everything, each allocation standing for itself.
uint64_t small_sample_weight(size_t size, uint64_t mean) noexcept;
// An exponentially distributed countdown with the given mean from a uniform 64-bit draw; at least
// 1 byte when mean > 0, 0 for a mean of 0.
uint32_t exponential_countdown(uint64_t uniform, uint64_t mean) noexcept;

namespace detail {
extern constinit thread_local uint64_t THREAD_STATE [[gnu::tls_model("initial-exec")]];
}  // namespace detail

inline ThreadState current_thread_state() noexcept { return ThreadState::from_word(detail::THREAD_STATE); }
inline void set_current_thread_state(ThreadState state) noexcept { detail::THREAD_STATE = state.word(); }

inline bool should_track() noexcept { return current_thread_state().tag() == ThreadStateTag::Tracking; }

// Out of line: draws this thread's next countdown and returns the sample's weight.
uint64_t sample_small(size_t size) noexcept;

// The attributed size when this allocation is to be recorded.
[[gnu::always_inline]] inline std::optional<size_t> should_sample_allocation(size_t size) noexcept {
  const SamplingDecision d = decide_sampling(current_thread_state(), size);
  if (d.sampling == Sampling::No) [[likely]] {
    set_current_thread_state(d.next);
    return std::nullopt;
  }
  if (d.sampling == Sampling::Exact) return size;
  return sample_small(size);
}

// Test seam and testing switch: the mean distance between samples of small allocations, process
// wide (0: record every allocation). Takes effect at each thread's next countdown.
void set_sampling_mean(uint64_t mean) noexcept;
uint64_t sampling_mean() noexcept;

// NotTracking -> Tracking with a fresh countdown; any other state is an internal failure (panics).
// Seeds the thread's sampling: from PYTHONHASHSEED and the thread's start order when that is set
// (runs are reproducible), else from the operating system's random source.
void enable_tracking_on_thread_start();
// After fork: the forking thread starts over as NotTracking.
void reinitialize_THREAD_STATE() noexcept;

// Suspends recording on this thread while alive. Nested guards stack.
class [[nodiscard]] NoTracking {
 public:
  NoTracking(NoTracking&& other) noexcept : active_(other.active_) { other.active_ = false; }
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
  NoTracking& operator=(NoTracking&&) = delete;
  ~NoTracking() {
    if (active_) set_current_thread_state(current_thread_state().after_drop());
  }

  // Consumes the guard without resuming: recording stays off on this thread for good.
  static void forever(NoTracking guard) noexcept { guard.active_ = false; }

 private:
  friend NoTracking prevent_tracking() noexcept;
  NoTracking() noexcept = default;
  bool active_ = true;
};

inline NoTracking prevent_tracking() noexcept {
  set_current_thread_state(current_thread_state().after_prevent());
  return NoTracking();
}

}  // namespace kestrivan
