/*
 * Runs a background thread that, once per sampling interval, gathers the Python call stacks with
 * thread states, the native thread state counts per origin, and a memory total for the current
 * process and any swept child processes, then appends them as one time slice to three sample
 * stores and to per-thread stack counts. PerformanceTracker starts that thread on a shared
 * PerformanceTrackerInner; stop() sets the finished flag and wakes the thread's timed wait, and
 * join() takes the handle so it is joined at most once. When the loop falls far behind, it fills
 * the missed ticks with empty slices that repeat the last seen threads. dump_profile writes the
 * flamegraphs from cleaned counts first, then the timelines, which swap the sample stores out; one
 * StackTexts serves both.
 */
#include "performance/sampler.h"

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "core/failpoint.h"
#include "core/panic.h"
#include "core/thread_hooks.h"
#include "core/util.h"

namespace kestrivan::performance {

namespace {

// The installed child-process sweep, or null when none is installed; the release store and acquire
// load publish it to the sampler thread.
std::atomic<ChildProcessSweep> CHILD_PROCESS_SWEEP{nullptr};

// The real clock; its sleep is a timed wait on the tracker's finish signal, so finish() cuts it
// short.
class SteadyClock final : public SamplerClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(std::chrono::steady_clock::time_point deadline, const PerformanceTrackerInner& inner) override {
    inner.wait_until_finished(deadline);
  }
};

// Runs the panic hook for a failure that did not come through panic(), so it breaks profiling
// like any other internal failure.
void report_internal_failure(std::string_view what) noexcept {
  // panic() may throw; swallowing it here keeps this noexcept function from terminating the
  // process.
  try {
    panic(fmt::format("PerformanceTracker thread failed: {}", what));
  } catch (...) {
  }
}

// Holds its own reference to the tracker state for as long as the thread runs; every exception is
// caught here, so none reaches std::terminate through the noexcept boundary.
void sampler_thread_main(std::shared_ptr<PerformanceTrackerInner> inner, SamplerClock* clock,
                         const ProfilingBroken* broken) noexcept {
  // The sampler's own allocations must never show up in a memory report.
  suspend_tracking_forever();
  try {
    run_sampling_loop(*inner, *clock, *broken);
  } catch (const Panic&) {
    // Already reported, and profiling marked broken, by the panic hook.
  } catch (const std::exception& e) {
    report_internal_failure(e.what());
  } catch (...) {
    report_internal_failure("unknown exception");
  }
}

}  // namespace

void set_child_process_sweep(ChildProcessSweep sweep) noexcept { CHILD_PROCESS_SWEEP.store(sweep, std::memory_order_release); }

std::vector<ProcessPerformanceSample> sweep_child_processes() {
  // With no sweep installed, no child samples are produced.
  const ChildProcessSweep sweep = CHILD_PROCESS_SWEEP.load(std::memory_order_acquire);
  return sweep ? sweep() : std::vector<ProcessPerformanceSample>{};
}

// Sources for a process without an interpreter: no Python stacks, states read by one shared
// ThreadStatusReader, and no thread has a known native origin, so no native counts are ever added.
SamplerSources SamplerSources::without_interpreter() {
  return SamplerSources{
      .current_pid = [] { return ProcessUid{static_cast<uint64_t>(::getpid())}; },
      .python_callstacks = [] { return std::vector<std::pair<ThreadId, Callstack>>{}; },
      .thread_statuses = [reader = std::make_shared<ThreadStatusReader>()](ProcessUid pid) { return reader->read(pid); },
      .native_thread_origins = [] { return NativeThreadOrigins([](ThreadId) { return std::optional<FunctionId>(); }); },
      .child_processes = sweep_child_processes,
  };
}

// Python threads take their state from the status map; every other thread in the map that has a
// known origin adds 1 to its origin's count for its state. The statuses are also left in `info`
// for the caller.
ProcessPerformanceSample current_process(ProcessInfo& info, const SamplerSources& sources) {
  ProcessPerformanceSample sample;
  sample.pid = sources.current_pid();
  info.statuses = sources.thread_statuses(sample.pid);

  auto stacks = sources.python_callstacks();
  // The thread ids are collected before the loop below moves the callstacks out, for the native
  // pass to skip Python threads.
  absl::flat_hash_set<ThreadId> python_threads;
  python_threads.reserve(stacks.size());
  for (const auto& [tid, callstack] : stacks) python_threads.insert(tid);

  sample.python_thread_callstacks.reserve(stacks.size());
  for (auto& [tid, callstack] : stacks) {
    ThreadStatus status = ThreadStatus::Other;  // ended between the two reads, or no statuses at all
    if (info.statuses) {
      if (auto it = info.statuses->find(tid); it != info.statuses->end()) status = it->second;
    }
    sample.python_thread_callstacks.push_back({tid, std::move(callstack), status});
  }

  if (info.statuses) {
    const NativeThreadOrigins origins = sources.native_thread_origins();
    for (const auto& [tid, status] : *info.statuses) {
      if (python_threads.contains(tid)) continue;
      // Example: three non-Python threads of one origin, two running and one waiting, give that
      // origin {Running: 2, Waiting: 1}.
      if (const auto origin = origins(tid)) sample.native_threads[*origin][status] += 1.0f;
    }
  }
  return sample;
}

PerformanceTrackerInner::PerformanceTrackerInner(SamplerSources sources) : sources_(std::move(sources)) {}

// Sums each key's count over all threads, saturating at the uint64 maximum instead of wrapping.
FlamegraphCounts combined_counts(const PerThreadStackCounts& threads) {
  FlamegraphCounts combined;
  for (const auto& [thread, counts] : threads) {
    for (const auto& [key, count] : counts) {
      uint64_t& total = combined[key];
      total = saturating_add(total, count.count);
    }
  }
  return combined;
}

namespace {

// Each thread's counts with their stacks cleaned; stacks that clean alike (recorded at different
// bytecode offsets of one line, say) share one count, so they are ranked and drawn as one. A stack
// seen by several threads is cleaned once.
PerThreadStackCounts cleaned_thread_counts(const PerThreadStackCounts& threads, const CallstackCleaner& cleaner) {
  // Keyed by the recorded stack with its state fixed to Other, so a stack seen in several states
  // or threads is cleaned once.
  absl::flat_hash_map<FlamegraphKey, SharedCallstack, FlamegraphKeyHash, FlamegraphKeyEq> cleaned;
  PerThreadStackCounts out;
  for (const auto& [thread, counts] : threads) {
    ThreadStackCounts& merged = out[thread];
    for (const auto& [key, count] : counts) {
      auto [stack, new_stack] = cleaned.try_emplace(FlamegraphKey{key.callstack, ThreadStatus::Other});
      if (new_stack) stack->second = std::make_shared<const Callstack>(cleaner(*key.callstack));
      // Two recorded stacks that clean alike under one state merge: counts 3 from slice 5 and 2
      // from slice 2 become 5 from slice 2.
      auto [it, inserted] = merged.try_emplace(FlamegraphKey{stack->second, key.status}, count);
      if (!inserted) {
        it->second.count = saturating_add(it->second.count, count.count);
        it->second.first_slice = std::min(it->second.first_slice, count.first_slice);
      }
    }
  }
  return out;
}

}  // namespace

void PerformanceTrackerInner::add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> stacks,
                                                            CallstackEntries& out) {
  // The number of slices sampled so far, which is the index of the slice being built, stored as
  // first_slice of stacks new to a thread.
  const uint32_t slice = slices_sampled_.load(std::memory_order_relaxed);
  const std::lock_guard lock(flamegraph_counts_mutex_);
  for (PythonThreadSample& sample : stacks) {
    const ThreadKey thread{pid, sample.tid};
    ThreadStackCounts& counts = thread_counts_[thread];
    FlamegraphKey key{std::make_shared<const Callstack>(std::move(sample.callstack)), sample.status};
    auto it = counts.find(key);
    // A stack this thread was seen in before is held once by all its timeline entries: the
    // timelines stay small, and the report renders it once.
    if (!out.add(thread, CallstackWithStatus::sampled(it != counts.end() ? it->first.callstack : key.callstack,
                                                      sample.status)))
      continue;
    // A new stack starts at 0 and is raised to 1 just below.
    if (it == counts.end()) it = counts.try_emplace(std::move(key), ThreadStackCount{0, slice}).first;
    // The count saturates at the maximum rather than wrapping to 0.
    if (it->second.count != std::numeric_limits<uint64_t>::max()) ++it->second.count;
  }
}

void PerformanceTrackerInner::add_native_counts(ProcessUid pid, const NativeThreadCounts& counts,
                                                NativeEntries& out) const {
  for (const auto& [origin, status_counts] : counts) out.add({pid, origin}, status_counts);
}

void PerformanceTrackerInner::add_all_samples() {
  // First, nearest the tick's deadline: the highest total of the slice that ends now.
  const uint64_t memory_total = sources_.memory_total ? sources_.memory_total() : 0;
  // Entries are gathered locally and each store's lock is taken only to publish the finished
  // slice.
  CallstackEntries callstack_entries;
  NativeEntries native_entries;

  // Children first: within a slice their keys come before the parent's, which fixes the order of
  // processes and threads in the report.
  if (sources_.child_processes) {
    for (ProcessPerformanceSample& child : sources_.child_processes()) {
      add_process_callstack_samples(child.pid, std::move(child.python_thread_callstacks), callstack_entries);
      add_native_counts(child.pid, child.native_threads, native_entries);
    }
  }

  ProcessPerformanceSample own;
  {
    // process_info_ is written by current_process, so its lock spans the call.
    const std::lock_guard lock(process_info_mutex_);
    own = current_process(process_info_, sources_);
  }
  add_process_callstack_samples(own.pid, std::move(own.python_thread_callstacks), callstack_entries);
  add_native_counts(own.pid, own.native_threads, native_entries);

  // This slice's thread and origin keys, and its memory total, are what add_unsampled_slices
  // repeats.
  last_threads_.clear();
  for (const auto& [thread, entry] : callstack_entries.items) last_threads_.push_back(thread);
  last_native_.clear();
  for (const auto& [key, counts] : native_entries.items) last_native_.push_back(key);
  last_memory_total_ = memory_total;
  {
    const std::lock_guard lock(callstack_samples_mutex_);
    callstack_samples_.add_time_slice(std::move(callstack_entries.items));
  }
  {
    const std::lock_guard lock(native_thread_samples_mutex_);
    native_thread_samples_.add_time_slice(std::move(native_entries.items));
  }
  {
    const std::lock_guard lock(memory_samples_mutex_);
    // The memory store has a single key, 0.
    memory_samples_.add_time_slice({{0u, TrackedBytes{memory_total}}});
  }
  // The slice index advances only after all three stores hold the slice.
  slices_sampled_.store(slices_sampled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Each missed slice repeats the last seen threads with one shared empty stack in state Other, the
// last origins with zero counts, and the last memory total, so the timelines keep their time axis;
// thread_counts_ is untouched, so flamegraphs show only real samples.
void PerformanceTrackerInner::add_unsampled_slices(uint64_t count) {
  const auto nothing = std::make_shared<const Callstack>(Callstack::make());
  for (uint64_t i = 0; i < count; ++i) {
    std::vector<std::pair<ThreadKey, CallstackWithStatus>> threads;
    threads.reserve(last_threads_.size());
    for (const ThreadKey& thread : last_threads_) {
      threads.emplace_back(thread, CallstackWithStatus::sampled(nothing, ThreadStatus::Other));
    }
    std::vector<std::pair<NativeKey, ThreadStatusCounts>> native;
    native.reserve(last_native_.size());
    for (const NativeKey& key : last_native_) native.emplace_back(key, ThreadStatusCounts{});
    {
      const std::lock_guard lock(callstack_samples_mutex_);
      callstack_samples_.add_time_slice(std::move(threads));
    }
    {
      const std::lock_guard lock(native_thread_samples_mutex_);
      native_thread_samples_.add_time_slice(std::move(native));
    }
    {
      const std::lock_guard lock(memory_samples_mutex_);
      memory_samples_.add_time_slice({{0u, TrackedBytes{last_memory_total_}}});
    }
    slices_sampled_.store(slices_sampled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

Result<std::vector<ThreadSamples>> PerformanceTrackerInner::dump_flamegraphs(const WriteFile& write_file,
                                                                             const ReadFunctionLocations& functions,
                                                                             const CallstackCleaner& cleaner) const {
  // Gives this dump its own StackTexts.
  StackTexts texts(functions, cleaner);
  return dump_flamegraphs(write_file, cleaner, texts);
}

Result<std::vector<ThreadSamples>> PerformanceTrackerInner::dump_flamegraphs(const WriteFile& write_file,
                                                                             const CallstackCleaner& cleaner,
                                                                             StackTexts& texts) const {
  // The counts stay locked while they are cleaned, written and filtered, so the files and the
  // returned lists read one state.
  const std::lock_guard lock(flamegraph_counts_mutex_);
  const PerThreadStackCounts cleaned = cleaned_thread_counts(thread_counts_, cleaner);
  // One combined map for both: the filter keeps equal counts in the map's order, so the threads'
  // share adds up to what performance.prof shows only when both read the same instance.
  const FlamegraphCounts combined = combined_counts(cleaned);
  if (auto written = performance::dump_flamegraphs(combined, write_file, texts, Stacks::Cleaned); !written)
    return std::unexpected(std::move(written.error()));
  // The same filter on the same map as the files, so each thread lists only stacks the combined
  // flamegraph shows.
  const auto shown_stacks = useful_runtime_stacks(combined);
  absl::flat_hash_set<FlamegraphKey, FlamegraphKeyHash, FlamegraphKeyEq> shown;
  shown.reserve(shown_stacks.size());
  for (const auto& [key, count] : shown_stacks) shown.insert(key);

  std::vector<ThreadSamples> threads;
  for (const auto& [thread, counts] : cleaned) {
    std::vector<std::pair<FlamegraphKey, ThreadStackCount>> kept;
    for (const auto& [key, count] : counts) {
      if (shown.contains(key)) kept.emplace_back(key, count);
    }
    // A thread with none of the shown stacks is left out.
    if (kept.empty()) continue;
    // Stable sort: stacks in the order the thread first hit them, ties keeping the map's order.
    std::ranges::stable_sort(kept, {}, [](const auto& entry) { return entry.second.first_slice; });
    ThreadSamples samples{thread, {}};
    samples.stacks.reserve(kept.size());
    for (auto& [key, count] : kept) samples.stacks.emplace_back(std::move(key), count.count);
    threads.push_back(std::move(samples));
  }
  return threads;
}

Result<std::vector<TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    const WriteFile& write_file, const ReadFunctionLocations& functions, const CallstackCleaner& cleaner) {
  StackTexts texts(functions, cleaner);
  return dump_timelines(write_file, functions, texts);
}

Result<std::vector<TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    const WriteFile& write_file, const ReadFunctionLocations& functions, StackTexts& texts) {
  // The callstack lock is taken before the native one; the swaps leave fresh empty stores, so
  // sampling goes on into them and the dumped samples leave the tracker.
  const std::lock_guard callstack_lock(callstack_samples_mutex_);
  CallstackJobSamples callstack_samples(kTimelineAllowedSamples);
  std::swap(callstack_samples, callstack_samples_);
  const std::lock_guard native_lock(native_thread_samples_mutex_);
  NativeJobSamples native_samples(kTimelineAllowedSamples);
  std::swap(native_samples, native_thread_samples_);

  const CallstackTimeline callstacks = std::move(callstack_samples).finish();
  uint64_t total_ms;
  // Slices times 47 ms, pinned at the maximum on overflow; 1000 slices give 47000 ms.
  if (__builtin_mul_overflow(callstacks.number_of_timeslices(), kMillisecondsPerTimeslice, &total_ms))
    total_ms = std::numeric_limits<uint64_t>::max();
  auto axis = dump_timeline_axis(total_ms);
  if (!axis) return std::unexpected(std::move(axis.error()).context("Failed to dump timeline axis"));
  const NativeTimeline native_threads = std::move(native_samples).finish();
  // The axis file is written only after the axis rendered.
  if (auto written = write_file(kTimelineAxisFile, *axis); !written) return std::unexpected(std::move(written.error()));
  ThreadNames names;
  if (sources_.python_thread_name) {
    // Captures `this`, so the names callback is valid only while this tracker lives; key.first is
    // the process, key.second the thread.
    names = [this, own = sources_.current_pid()](const ThreadKey& key) -> std::optional<std::string> {
      // Child processes keep their threads' names to themselves.
      return key.first == own ? sources_.python_thread_name(key.second) : std::nullopt;
    };
  }
  return performance::dump_timelines(callstacks, native_threads, write_file, functions, texts, names);
}

// Swaps the memory store out like dump_timelines does and returns its key-0 series, empty when
// nothing was recorded, with the store's period.
MemorySeries PerformanceTrackerInner::take_memory_series() {
  MemoryJobSamples samples(kTimelineAllowedSamples);
  {
    const std::lock_guard lock(memory_samples_mutex_);
    std::swap(samples, memory_samples_);
  }
  auto timeline = std::move(samples).finish();
  MemorySeries series;
  series.period = timeline.period;
  if (!timeline.timelines.empty()) {
    const auto& entries = timeline.timelines.begin()->second;
    series.highest.reserve(entries.size());
    for (const TrackedBytes entry : entries) series.highest.push_back(entry.bytes);
  }
  return series;
}

uint32_t PerformanceTrackerInner::time_slices() const {
  const std::lock_guard lock(callstack_samples_mutex_);
  // Read from the live store, which dump_timelines and take_memory_series do not touch but
  // dump_timelines replaces for callstacks.
  return callstack_samples_.past_timeslices();
}

FlamegraphCounts PerformanceTrackerInner::flamegraph_counts() const {
  const std::lock_guard lock(flamegraph_counts_mutex_);
  // Counts of the recorded stacks, not cleaned.
  return combined_counts(thread_counts_);
}

SamplerClock& steady_sampler_clock() noexcept {
  // One instance, initialised once even under concurrent first calls.
  static SteadyClock clock;
  return clock;
}

void PerformanceTrackerInner::finish() noexcept {
  {
    // Setting the flag under the waiters' mutex means a waiter checking the predicate cannot miss
    // the notify that follows.
    const std::lock_guard lock(finish_mutex_);
    finished_.store(true, std::memory_order_release);
  }
  finish_signal_.notify_all();
}

bool PerformanceTrackerInner::wait_until_finished(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(finish_mutex_);
  // True when finished before the deadline; the predicate also absorbs spurious wakeups.
  return finish_signal_.wait_until(lock, deadline, [this] { return !is_running(); });
}

void run_sampling_loop(PerformanceTrackerInner& inner, SamplerClock& clock, const ProfilingBroken& broken) {
  // The first sample is taken one interval after the loop starts.
  auto deadline = clock.now() + kSamplingInterval;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) {
      failpoint("performance_thread");
      // Broken profiling or a finished tracker ends the loop before any further sample.
      if (broken.is_broken() || !inner.is_running()) return;
      // Whole intervals past the deadline: 3.5 intervals late gives 3. Above kMaxCatchUpTicks
      // those are filled with empty slices and skipped; otherwise the loop samples back to back
      // without sleeping until the deadline lies ahead again.
      const auto missed = static_cast<uint64_t>((now - deadline) / kSamplingInterval);
      if (missed > kMaxCatchUpTicks) {
        inner.add_unsampled_slices(missed);
        deadline += kSamplingInterval * missed;
      }
      inner.add_all_samples();
      // After a skip of 3, one real sample and this step put the deadline 0.5 interval ahead.
      deadline += kSamplingInterval;
      continue;
    }
    // A finished tracker would leave at the deadline without sampling; leaving now gives the same
    // samples and spares whoever joins this thread (the end of every job) up to a whole interval.
    if (!inner.is_running()) return;
    // One timed wait per tick, cut short by finish(): polling in small steps would wake a busy
    // program's cores a thousand times a second for nothing.
    clock.sleep_until(deadline, inner);
  }
}

PerformanceTracker::PerformanceTracker(SamplerSources sources, SamplerOptions options)
    : inner_(std::make_shared<PerformanceTrackerInner>(std::move(sources))) {
  // Options default to the steady clock and the global PROFILING_BROKEN.
  SamplerClock* clock = options.clock ? options.clock : &steady_sampler_clock();
  const ProfilingBroken* broken = options.broken ? options.broken : &PROFILING_BROKEN;
  try {
    handle_.emplace(sampler_thread_main, inner_, clock, broken);
  } catch (const std::system_error& e) {
    // A thread that cannot be started is reported through panic().
    panic(fmt::format("Failed to start the PerformanceTracker thread: {}", e.what()));
  }
  // Thread names are limited to 15 bytes; the full name does not fit.
  pthread_setname_np(handle_->native_handle(), "PerformanceTrac");
}

// stop() before join(): without it the loop never returns and join() would wait forever.
PerformanceTracker::~PerformanceTracker() {
  stop();
  join();
}

void PerformanceTracker::stop() noexcept { inner_->finish(); }

void PerformanceTracker::join() {
  // The handle is taken out under the lock so repeated or concurrent calls join at most once, and
  // the join itself runs unlocked.
  std::optional<std::thread> handle;
  {
    const std::lock_guard lock(handle_mutex_);
    handle.swap(handle_);
  }
  if (handle && handle->joinable()) handle->join();
}

Result<RuntimeDump> PerformanceTracker::dump_profile(const WriteFile& write_file, const ReadFunctionLocations& functions,
                                                    const CallstackCleaner& cleaner) {
  // One set of texts for the whole dump: a stack of the flamegraphs and the timelines is rendered once.
  StackTexts texts(functions, cleaner);
  // Flamegraphs come first: the timelines empty the sample stores, and a flamegraph failure
  // returns before any timeline is written.
  auto threads = inner_->dump_flamegraphs(write_file, cleaner, texts);
  if (!threads) return std::unexpected(std::move(threads.error()).context("Failed to dump flamegraphs"));
  auto timelines = inner_->dump_timelines(write_file, functions, texts);
  if (!timelines) return std::unexpected(std::move(timelines.error()).context("Failed to dump timelines"));
  return RuntimeDump{std::move(*timelines), std::move(*threads)};
}

}  // namespace kestrivan::performance
