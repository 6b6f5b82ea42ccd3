#include "memory/thread_state.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <type_traits>

#include "core/env.h"
#include "core/panic.h"
#include "core/thread_hooks.h"
#include "memtrack/hash.h"

namespace kestrivan {

namespace detail {
constinit thread_local uint64_t THREAD_STATE [[gnu::tls_model("initial-exec")]] = 0;
static_assert(std::is_trivially_destructible_v<decltype(THREAD_STATE)>);
}  // namespace detail

namespace {

// This thread's generator for sample points (splitmix64: one add and a mix per draw). Zero until
// the thread starts tracking.
constinit thread_local uint64_t SAMPLING_RNG [[gnu::tls_model("initial-exec")]] = 0;

constinit std::atomic<uint64_t> SAMPLING_MEAN{kSamplingInterval};
// Threads are seeded from the process seed and the order in which they start tracking.
constinit std::atomic<uint64_t> PROCESS_SEED{0};
constinit std::atomic<bool> PROCESS_SEEDED{false};
constinit std::atomic<uint64_t> THREADS_SEEDED{0};

constexpr uint64_t mix64(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t next_uniform() noexcept {
  SAMPLING_RNG += 0x9e3779b97f4a7c15ull;
  return mix64(SAMPLING_RNG);
}

void seed_process_once() {
  if (PROCESS_SEEDED.load(std::memory_order_acquire)) return;
  const std::optional<HashKeys>& fixed = HASH_SEED.get();
  const uint64_t seed = fixed ? mix64((*fixed)[0] ^ 0x6b65737472697661ull) : random_hash_keys()[0];
  if (env_switch("KESTRIVAN_SAMPLE_EVERY_ALLOCATION", "1")) set_sampling_mean(0);
  PROCESS_SEED.store(seed, std::memory_order_relaxed);
  PROCESS_SEEDED.store(true, std::memory_order_release);
}

uint32_t next_countdown() noexcept { return exponential_countdown(next_uniform(), sampling_mean()); }

}  // namespace

uint64_t small_sample_weight(size_t size, uint64_t mean) noexcept {
  if (mean == 0) return size;
  if (size == 0) return mean;
  const double x = static_cast<double>(size) / static_cast<double>(mean);
  return static_cast<uint64_t>(std::llround(static_cast<double>(size) / -std::expm1(-x)));
}

uint32_t exponential_countdown(uint64_t uniform, uint64_t mean) noexcept {
  if (mean == 0) return 0;
  // u in (0, 1]: log(u) is finite.
  const double u = static_cast<double>((uniform >> 11) + 1) * 0x1.0p-53;
  const double bytes = -std::log(u) * static_cast<double>(mean);
  if (!(bytes >= 1.0)) return 1;
  if (bytes >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(bytes);
}

uint64_t sample_small(size_t size) noexcept {
  // Sample points are memoryless: the next one lies an exponential distance past this block.
  set_current_thread_state(ThreadState::tracking(next_countdown()));
  return small_sample_weight(size, sampling_mean());
}

void set_sampling_mean(uint64_t mean) noexcept { SAMPLING_MEAN.store(mean, std::memory_order_relaxed); }
uint64_t sampling_mean() noexcept { return SAMPLING_MEAN.load(std::memory_order_relaxed); }

std::string ThreadState::debug() const {
  switch (tag()) {
    case ThreadStateTag::NotTracking:
      return "NotTracking";
    case ThreadStateTag::Tracking:
      return fmt::format("Tracking {{ bytes_until_sample: {} }}", bytes_until_sample());
    case ThreadStateTag::TemporarilyNotTracking:
      return fmt::format(
          "TemporarilyNotTracking {{ bytes_until_sample: {}, additional_no_tracking_counter: {} }}",
          bytes_until_sample(), additional_no_tracking_counter());
  }
  return fmt::format("ThreadState({:#x})", word_);
}

void enable_tracking_on_thread_start() {
  KV_ASSERT(current_thread_state().tag() == ThreadStateTag::NotTracking);
  seed_process_once();
  const uint64_t order = THREADS_SEEDED.fetch_add(1, std::memory_order_relaxed);
  SAMPLING_RNG = mix64(PROCESS_SEED.load(std::memory_order_relaxed) ^ mix64(order + 1));
  set_current_thread_state(ThreadState::tracking(next_countdown()));
}

void reinitialize_THREAD_STATE() noexcept {
  set_current_thread_state(ThreadState::not_tracking());
  // A forked child would otherwise repeat its parent's sample points.
  PROCESS_SEED.store(mix64(PROCESS_SEED.load(std::memory_order_relaxed) ^ static_cast<uint64_t>(::getpid())),
                     std::memory_order_relaxed);
}

namespace {
// Lets interpreter-free code elsewhere make its threads never record. Storing a pointer is safe
// at load time, before or after the first allocation.
[[gnu::used]] const bool SUSPEND_HOOK_INSTALLED = [] {
  set_suspend_tracking_forever([]() noexcept { NoTracking::forever(prevent_tracking()); });
  return true;
}();
}  // namespace

}  // namespace kestrivan
