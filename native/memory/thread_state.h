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
// unsampled_allocated_bytes in bits 32-63.
class ThreadState {
 public:
  constexpr ThreadState() noexcept = default;
  static constexpr ThreadState from_word(uint64_t word) noexcept { return ThreadState(word); }
  static constexpr ThreadState not_tracking() noexcept { return ThreadState(0); }
  static constexpr ThreadState tracking(uint32_t unsampled_allocated_bytes) noexcept {
    return ThreadState(uint64_t{1} | (uint64_t{unsampled_allocated_bytes} << 32));
  }
  static constexpr ThreadState temporarily_not_tracking(uint32_t unsampled_allocated_bytes,
                                                        uint16_t additional_no_tracking_counter) noexcept {
    return ThreadState(uint64_t{2} | (uint64_t{additional_no_tracking_counter} << 16) |
                       (uint64_t{unsampled_allocated_bytes} << 32));
  }

  constexpr uint64_t word() const noexcept { return word_; }
  constexpr ThreadStateTag tag() const noexcept { return static_cast<ThreadStateTag>(word_ & 0xFFFF); }
  constexpr uint32_t unsampled_allocated_bytes() const noexcept { return static_cast<uint32_t>(word_ >> 32); }
  constexpr uint16_t additional_no_tracking_counter() const noexcept {
    return static_cast<uint16_t>(word_ >> 16);
  }
  constexpr bool operator==(const ThreadState&) const noexcept = default;

  // Transitions, pure so they can be tested without touching the thread-local.
  constexpr ThreadState after_prevent() const noexcept {
    switch (tag()) {
      case ThreadStateTag::Tracking:
        return temporarily_not_tracking(unsampled_allocated_bytes(), 0);
      case ThreadStateTag::TemporarilyNotTracking: {
        uint16_t n = additional_no_tracking_counter();
        return temporarily_not_tracking(unsampled_allocated_bytes(), n == UINT16_MAX ? n : uint16_t(n + 1));
      }
      default:
        return *this;
    }
  }
  constexpr ThreadState after_drop() const noexcept {
    if (tag() != ThreadStateTag::TemporarilyNotTracking) return *this;
    uint16_t n = additional_no_tracking_counter();
    if (n == 0) return tracking(unsampled_allocated_bytes());
    return temporarily_not_tracking(unsampled_allocated_bytes(), uint16_t(n - 1));
  }

  // "NotTracking", "Tracking { unsampled_allocated_bytes: 5 }", ...
  std::string debug() const;

 private:
  constexpr explicit ThreadState(uint64_t word) noexcept : word_(word) {}
  uint64_t word_ = 0;
};
static_assert(sizeof(ThreadState) == 8);

// Per-thread bytes between two sampled allocations.
inline constexpr size_t kSamplingInterval = size_t{1} << 20;

struct SamplingDecision {
  ThreadState next;
  std::optional<size_t> attributed_size;  // present when the allocation is sampled
};

// The allocation that brings the running count of unrecorded bytes to the interval or beyond is
// sampled and carries the whole count. Deterministic on purpose: no randomness on this path.
constexpr SamplingDecision decide_sampling(ThreadState state, size_t size) noexcept {
  if (state.tag() != ThreadStateTag::Tracking) return {state, std::nullopt};
  size_t total = size_t{state.unsampled_allocated_bytes()} + size;
  if (total < size) total = SIZE_MAX;  // a request near SIZE_MAX fails anyway; keep it sampled
  if (total >= kSamplingInterval) return {ThreadState::tracking(0), total};
  return {ThreadState::tracking(static_cast<uint32_t>(total)), std::nullopt};
}

namespace detail {
extern constinit thread_local uint64_t THREAD_STATE [[gnu::tls_model("initial-exec")]];
}  // namespace detail

inline ThreadState current_thread_state() noexcept { return ThreadState::from_word(detail::THREAD_STATE); }
inline void set_current_thread_state(ThreadState state) noexcept { detail::THREAD_STATE = state.word(); }

inline bool should_track() noexcept { return current_thread_state().tag() == ThreadStateTag::Tracking; }

inline std::optional<size_t> should_sample_allocation(size_t size) noexcept {
  SamplingDecision d = decide_sampling(current_thread_state(), size);
  set_current_thread_state(d.next);
  return d.attributed_size;
}

// NotTracking -> Tracking with 0 bytes; any other state is an internal failure (panics).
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
