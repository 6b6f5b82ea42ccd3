// The runtime sampler: every 47 ms one time slice of every Python thread's call stack and
// scheduler state, and of the states of native threads grouped by the library that started them,
// for this process and every connected child.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/broken.h"
#include "core/error.h"
#include "memtrack/callstack.h"
#include "performance/procfs.h"
#include "performance/report_graphics.h"
#include "performance/samples.h"

namespace kestrivan::performance {

inline constexpr std::chrono::milliseconds kSamplingInterval{47};

// Which library started a native thread; nullopt for threads with no known origin (the
// profiler's own among them), which are not counted.
using NativeThreadOrigins = std::function<std::optional<FunctionId>(ThreadId)>;

// Samples of the connected child processes for one time slice, in the order they answered.
using ChildProcessSweep = std::vector<ProcessPerformanceSample> (*)();

// Installed by the parent side of the child-process channel once it runs; until then the sampler
// sees no children.
void set_child_process_sweep(ChildProcessSweep sweep) noexcept;
std::vector<ProcessPerformanceSample> sweep_child_processes();

// Everything a tick reads from the rest of the profiler, injectable so the sampler can be driven
// by fakes.
struct SamplerSources {
  std::function<ProcessUid()> current_pid;
  // Every Python thread of this process with its (unresolved) call stack.
  std::function<std::vector<std::pair<ThreadId, Callstack>>()> python_callstacks;
  // nullopt when the process cannot be read.
  std::function<std::optional<ThreadStatuses>(ProcessUid)> thread_statuses;
  // A copy of the native-thread registry, taken once per snapshot.
  std::function<NativeThreadOrigins()> native_thread_origins;
  std::function<std::vector<ProcessPerformanceSample>()> child_processes;
  // The name of one of this process's Python threads, read when the timelines are written; may
  // be empty.
  std::function<std::optional<std::string>(ThreadId)> python_thread_name;
  // The job's tracked memory total (all its processes), the highest since the previous call;
  // none: the series stays at 0.
  std::function<uint64_t()> memory_total;

  // getpid, /proc and the child sweep; no Python threads and no native-thread registry.
  static SamplerSources without_interpreter();
};

// The scheduler states last read for the sampled process.
struct ProcessInfo {
  std::optional<ThreadStatuses> statuses;
};

// The snapshot of the calling process; refreshes `info` for it.
ProcessPerformanceSample current_process(ProcessInfo& info, const SamplerSources& sources);

// Time-slice entries, at most one per key: a thread reported twice in one tick is counted once.
template <class K, class I, class Hash>
struct TimeSliceEntries {
  std::vector<std::pair<K, I>> items;
  absl::flat_hash_set<K, Hash> keys;

  bool add(K key, I item) {
    if (!keys.insert(key).second) return false;
    items.emplace_back(std::move(key), std::move(item));
    return true;
  }
};
using CallstackEntries = TimeSliceEntries<ThreadKey, CallstackWithStatus, absl::Hash<ThreadKey>>;
using NativeEntries = TimeSliceEntries<NativeKey, ThreadStatusCounts, NativeKeyHash>;

// One thread's share of what the runtime flamegraphs show, for the interchange export: its call
// stacks (cleaned) and states with how many time slices saw them, in order of first appearance.
struct ThreadSamples {
  ThreadKey thread;
  std::vector<std::pair<FlamegraphKey, uint64_t>> stacks;
};

// What writing the runtime files leaves for the rest of the report.
struct RuntimeDump {
  std::vector<TimelineHTMLElement> timeline_elements;
  // Threads in order of first appearance; those with nothing shown are left out.
  std::vector<ThreadSamples> threads;
};

class PerformanceTrackerInner {
 public:
  explicit PerformanceTrackerInner(SamplerSources sources);

  bool is_running() const noexcept { return !finished_.load(std::memory_order_acquire); }
  void finish() noexcept;
  // Blocks until `deadline` or until finish(), whichever comes first; true once finished.
  bool wait_until_finished(std::chrono::steady_clock::time_point deadline) const;

  // One time slice: the children first, then this process.
  void add_all_samples();
  void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> stacks, CallstackEntries& out);
  // `count` time slices in which nothing could be sampled (the process was stopped, or the system
  // gave the sampler no time): they keep the time axis, and every thread of the last slice shows
  // no stack and the state "Other" in them. Nothing is added to the flamegraphs.
  void add_unsampled_slices(uint64_t count);

  // Returns, per thread, the samples of the stacks the flamegraphs show.
  Result<std::vector<ThreadSamples>> dump_flamegraphs(const WriteFile& write_file,
                                                      const ReadFunctionLocations& functions,
                                                      const CallstackCleaner& cleaner) const;
  Result<std::vector<ThreadSamples>> dump_flamegraphs(const WriteFile& write_file, const CallstackCleaner& cleaner,
                                                      StackTexts& texts) const;
  // Takes the timelines out (a second dump sees empty ones) and writes them with their time axis.
  Result<std::vector<TimelineHTMLElement>> dump_timelines(const WriteFile& write_file,
                                                          const ReadFunctionLocations& functions,
                                                          const CallstackCleaner& cleaner);
  Result<std::vector<TimelineHTMLElement>> dump_timelines(const WriteFile& write_file,
                                                          const ReadFunctionLocations& functions,
                                                          StackTexts& texts);

  // Takes the memory series out, without its unfinished last period (as the timelines drop it).
  MemorySeries take_memory_series();

  uint32_t time_slices() const;
  FlamegraphCounts flamegraph_counts() const;

 private:
  void add_native_counts(ProcessUid pid, const NativeThreadCounts& counts, NativeEntries& out) const;

  SamplerSources sources_;
  // Taken one at a time while sampling, in this order.
  mutable std::mutex process_info_mutex_;
  ProcessInfo process_info_;
  mutable std::mutex flamegraph_counts_mutex_;
  PerThreadStackCounts thread_counts_;
  // Written by the sampling thread only.
  std::atomic<uint32_t> slices_sampled_{0};
  mutable std::mutex callstack_samples_mutex_;
  CallstackJobSamples callstack_samples_{kTimelineAllowedSamples};
  mutable std::mutex native_thread_samples_mutex_;
  NativeJobSamples native_thread_samples_{kTimelineAllowedSamples};
  mutable std::mutex memory_samples_mutex_;
  MemoryJobSamples memory_samples_{kTimelineAllowedSamples};
  // What the last slice held, for the slices that follow it unsampled. Sampling thread only.
  std::vector<ThreadKey> last_threads_;
  std::vector<NativeKey> last_native_;
  uint64_t last_memory_total_ = 0;
  std::atomic<bool> finished_{false};
  mutable std::mutex finish_mutex_;
  mutable std::condition_variable finish_signal_;
};

// Time for the sampling loop; replaceable so tests control it.
class SamplerClock {
 public:
  virtual ~SamplerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps until `deadline`, or less when `inner` finishes meanwhile.
  virtual void sleep_until(std::chrono::steady_clock::time_point deadline, const PerformanceTrackerInner& inner) = 0;
};
SamplerClock& steady_sampler_clock() noexcept;

// Samples on a fixed 47 ms schedule until the tracker is stopped or profiling breaks. The deadline
// moves by one interval per slice, so the number of slices follows wall-clock time: an overrun of
// up to kMaxCatchUpTicks ticks is caught up with back-to-back samples, and the ticks of a longer
// stall become unsampled slices, not copies of the stacks seen on waking.
inline constexpr uint64_t kMaxCatchUpTicks = 2;
void run_sampling_loop(PerformanceTrackerInner& inner, SamplerClock& clock, const ProfilingBroken& broken);

struct SamplerOptions {
  SamplerClock* clock = nullptr;                      // the steady clock when null
  const ProfilingBroken* broken = &PROFILING_BROKEN;  // tests pass their own flag
};

// A job's sampler. Creating it starts the thread; the job stops and joins it, then dumps it once.
class PerformanceTracker {
 public:
  explicit PerformanceTracker(SamplerSources sources, SamplerOptions options = {});
  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;
  // Stops and joins a thread that is still running.
  ~PerformanceTracker();

  // Returns at once; the thread ends at its next tick.
  void stop() noexcept;
  // Waits for the thread; later calls return at once.
  void join();
  // Writes performance.prof, performance.svg, performance-reversed.svg, the time axis and the
  // per-thread and native-thread files; returns the page's timeline elements and the per-thread
  // samples behind the flamegraphs.
  Result<RuntimeDump> dump_profile(const WriteFile& write_file, const ReadFunctionLocations& functions,
                                   const CallstackCleaner& cleaner);

  const std::shared_ptr<PerformanceTrackerInner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::mutex handle_mutex_;
  std::optional<std::thread> handle_;
};

}  // namespace kestrivan::performance
