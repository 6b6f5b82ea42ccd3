// What the sampler records: one process snapshot per tick, the per-thread timeline entries, and the
// per-(call stack, state) sample counts behind the runtime flamegraphs.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "performance/process_sample.h"
#include "performance/thread_status.h"
#include "performance/timeline.h"

namespace kestrivan::performance {

// The report's file sink: a relative "/"-separated path and the file's bytes.
using WriteFile = std::function<Result<void>(std::string_view path, std::string_view bytes)>;

// Turns a recorded call stack into the one shown: frames above the entry point dropped, bytecode
// offsets resolved to lines. Supplied by the memory state thread, which owns the line tables.
using CallstackCleaner = std::function<Callstack(const Callstack&)>;

using SharedCallstack = std::shared_ptr<const Callstack>;

// One timeline entry of one Python thread.
struct CallstackWithStatus {
  struct Unstarted {
    friend bool operator==(Unstarted, Unstarted) = default;
  };
  struct Sampled {
    SharedCallstack callstack;
    ThreadStatus status = ThreadStatus::Other;
    friend bool operator==(const Sampled& a, const Sampled& b) {
      return a.status == b.status && (a.callstack == b.callstack || (a.callstack && b.callstack && *a.callstack == *b.callstack));
    }
  };
  struct Dead {
    friend bool operator==(Dead, Dead) = default;
  };

  std::variant<Unstarted, Sampled, Dead> value;

  static CallstackWithStatus sampled(SharedCallstack callstack, ThreadStatus status) {
    return {Sampled{std::move(callstack), status}};
  }
  friend bool operator==(const CallstackWithStatus&, const CallstackWithStatus&) = default;
};

template <>
struct LifecycleDefault<CallstackWithStatus> {
  static CallstackWithStatus unstarted() noexcept { return {CallstackWithStatus::Unstarted{}}; }
  static CallstackWithStatus dead() noexcept { return {CallstackWithStatus::Dead{}}; }
};

using ThreadKey = std::pair<ProcessUid, ThreadId>;
using NativeKey = std::pair<ProcessUid, FunctionId>;

struct NativeKeyHash {
  std::size_t operator()(const NativeKey& key) const noexcept {
    return absl::Hash<std::pair<uint64_t, uint64_t>>{}({key.first.value, key.second.as_u64()});
  }
};

// The job's tracked memory total over one timeline entry: the highest it reached in that span, so
// that reducing the series never loses the peak.
struct TrackedBytes {
  uint64_t bytes = 0;
  friend bool operator==(TrackedBytes, TrackedBytes) = default;
};

template <>
struct LifecycleDefault<TrackedBytes> {
  static TrackedBytes unstarted() noexcept { return {}; }
  static TrackedBytes dead() noexcept { return {}; }
};

struct KeepHighest {
  template <class R>
  TrackedBytes summarize(std::span<TrackedBytes> items, R& /*rng*/) const {
    TrackedBytes highest;
    for (const TrackedBytes item : items) highest.bytes = std::max(highest.bytes, item.bytes);
    return highest;
  }
};

inline constexpr uint32_t kTimelineAllowedSamples = 1000;

using CallstackJobSamples = JobSamples<ThreadKey, CallstackWithStatus, RandomChoice<CallstackWithStatus>>;
using NativeJobSamples =
    JobSamples<NativeKey, ThreadStatusCounts, MeanThreadStatusCount, TimelineRng, NativeKeyHash>;
// One timeline for the whole job, under the one key 0, reduced in step with the thread timelines.
using MemoryJobSamples = JobSamples<uint32_t, TrackedBytes, KeepHighest>;
using CallstackTimeline = Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimeline = Timeline<NativeKey, ThreadStatusCounts, NativeKeyHash>;

// The job's tracked memory total per timeline entry, on the thread timelines' time axis.
struct MemorySeries {
  // Per entry, the highest total in its span; entry k covers time slices k * period to
  // (k + 1) * period - 1, like entry k of every thread timeline.
  std::vector<uint64_t> highest;
  uint32_t period = 1;
};

// A call stack in one state; equal stacks share a counter whichever thread, tick or process saw
// them.
struct FlamegraphKey {
  SharedCallstack callstack;
  ThreadStatus status = ThreadStatus::Other;
};

class FlamegraphKeyHash {
 public:
  using is_transparent = void;
  // Keys fixed by PYTHONHASHSEED when set, so reports of the same run are reproducible.
  FlamegraphKeyHash() : keys_(HASH_SEED.get() ? *HASH_SEED.get() : random_hash_keys()) {}
  std::size_t operator()(const FlamegraphKey& key) const noexcept {
    KeyedHasher hasher(keys_);
    hash_append(hasher, *key.callstack);
    hasher.write_u32(static_cast<uint32_t>(key.status));
    return hasher.finish();
  }

 private:
  HashKeys keys_;
};

struct FlamegraphKeyEq {
  bool operator()(const FlamegraphKey& a, const FlamegraphKey& b) const noexcept {
    return a.status == b.status && (a.callstack == b.callstack || *a.callstack == *b.callstack);
  }
};

using FlamegraphCounts = absl::flat_hash_map<FlamegraphKey, uint64_t, FlamegraphKeyHash, FlamegraphKeyEq>;

// How often one thread was seen in one call stack and state, and in which time slice first.
struct ThreadStackCount {
  uint64_t count = 0;
  uint32_t first_slice = 0;
};
using ThreadStackCounts = absl::flat_hash_map<FlamegraphKey, ThreadStackCount, FlamegraphKeyHash, FlamegraphKeyEq>;
// Per thread, in order of first appearance.
using PerThreadStackCounts = tsl::ordered_map<ThreadKey, ThreadStackCounts, absl::Hash<ThreadKey>>;

// All threads' counts added up.
FlamegraphCounts combined_counts(const PerThreadStackCounts& threads);

}  // namespace kestrivan::performance
