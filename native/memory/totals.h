// The tracked memory total as the memory state thread last published it, for the runtime sampler:
// a tick reads a few atomics instead of queueing a query and waiting for the state thread, which
// may be busy with a long batch of commands. Header-only and free of the rest of the memory unit,
// so the sampler and its benchmark read exactly what the live job reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrivan {

class PublishedMemoryTotal {
 public:
  // State thread: the total after its latest command and the highest total since the last publish.
  void publish(uint64_t current, uint64_t highest) noexcept {
    current_.store(current, std::memory_order_relaxed);
    uint64_t seen = highest_.load(std::memory_order_relaxed);
    while (seen < highest && !highest_.compare_exchange_weak(seen, highest, std::memory_order_relaxed)) {
    }
  }

  // State thread, after running a reset: the figures start again from nothing.
  void publish_reset() noexcept {
    current_.store(0, std::memory_order_relaxed);
    highest_.store(0, std::memory_order_relaxed);
    resets_done_.fetch_add(1, std::memory_order_release);
  }

  // Sender, before queueing a reset: a job started after it must not read the previous job's
  // figures while the state thread has yet to reach that reset.
  uint64_t note_reset_requested() noexcept { return resets_requested_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t resets_requested() const noexcept { return resets_requested_.load(std::memory_order_relaxed); }

  // Sampler, once per tick: the highest total since its previous call (at least the current one),
  // or 0 while the reset of the job that expects `resets` has not been run yet. One reader only:
  // the call takes the highest total out.
  uint64_t take_highest_since_last(uint64_t resets) noexcept {
    if (resets_done_.load(std::memory_order_acquire) < resets) return 0;
    const uint64_t highest = highest_.exchange(0, std::memory_order_relaxed);
    const uint64_t current = current_.load(std::memory_order_relaxed);
    return highest > current ? highest : current;
  }

 private:
  std::atomic<uint64_t> current_{0};
  std::atomic<uint64_t> highest_{0};
  std::atomic<uint64_t> resets_done_{0};
  std::atomic<uint64_t> resets_requested_{0};
};

// The process's state thread publishes here; a forked child has no state thread and no sampler of
// its own, so its copy is never read.
inline constinit PublishedMemoryTotal MEMORY_TOTAL;

}  // namespace kestrivan
