#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_hooks.h"
#include "performance/sampler.h"
#include "fakes.h"

namespace kestrivan::performance {
namespace {

using namespace std::chrono_literals;
using testing::FakeFunctions;
using testing::FileSink;
using testing::identity_cleaner;
using testing::stack;

// A scripted process: its Python threads, their states and the native-thread registry.
struct FakeProcess {
  ProcessUid pid{100};
  std::vector<std::pair<ThreadId, Callstack>> python;
  std::optional<ThreadStatuses> statuses = ThreadStatuses{};
  std::map<uint64_t, FunctionId> origins;
  std::vector<ProcessPerformanceSample> children;
  std::function<void()> on_sample;  // runs inside every snapshot
  int snapshots = 0;

  SamplerSources sources() {
    return SamplerSources{
        .current_pid = [this] { return pid; },
        .python_callstacks =
            [this] {
              ++snapshots;
              if (on_sample) on_sample();
              return python;
            },
        .thread_statuses = [this](ProcessUid) { return statuses; },
        .native_thread_origins =
            [this] {
              return NativeThreadOrigins([origins = origins](ThreadId tid) -> std::optional<FunctionId> {
                const auto it = origins.find(tid.value);
                if (it == origins.end()) return std::nullopt;
                return it->second;
              });
            },
        .child_processes = [this] { return children; },
    };
  }
};

// Time moves only when the loop sleeps (to its deadline) or a sample says so.
class FakeClock final : public SamplerClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start + elapsed; }
  void sleep_until(std::chrono::steady_clock::time_point deadline, const PerformanceTrackerInner&) override {
    sleep_ends.push_back(deadline - start);
    elapsed = std::max(elapsed, deadline - start);
    if (on_sleep) on_sleep();
  }
  std::chrono::steady_clock::time_point start{};
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::chrono::nanoseconds> sleep_ends;
  std::function<void()> on_sleep;
};

TEST(SamplingLoop, OverrunsAreCaughtUpAndTheScheduleDoesNotDrift) {
  FakeProcess process;
  FakeClock clock;
  PerformanceTrackerInner inner(process.sources());
  std::vector<std::chrono::nanoseconds> sample_times;
  process.on_sample = [&] {
    sample_times.push_back(clock.elapsed);
    if (sample_times.size() == 1) clock.elapsed += 120ms;  // one slow sample
    else clock.elapsed += 3ms;
  };
  clock.on_sleep = [&] {
    if (clock.elapsed >= 1000ms) inner.finish();
  };
  const ProfilingBroken broken;
  run_sampling_loop(inner, clock, broken);

  // One slice per 47 ms of elapsed time, whatever the samples cost.
  EXPECT_EQ(inner.time_slices(), 1000u / 47u);
  ASSERT_GE(sample_times.size(), 4u);
  EXPECT_EQ(sample_times[0], 47ms);
  // The two ticks that fell due during the slow sample follow it back to back.
  EXPECT_EQ(sample_times[1], 167ms);
  EXPECT_EQ(sample_times[2], 170ms);
  EXPECT_EQ(sample_times[3], 188ms);
  for (size_t k = 3; k < sample_times.size(); ++k) EXPECT_EQ(sample_times[k], std::chrono::milliseconds(47 * (k + 1)));
  // One sleep per tick that was not overdue, each to that tick's deadline.
  ASSERT_EQ(clock.sleep_ends.size(), sample_times.size() - 1);
  EXPECT_EQ(clock.sleep_ends[0], 47ms);
  for (size_t k = 1; k < clock.sleep_ends.size(); ++k) EXPECT_EQ(clock.sleep_ends[k], std::chrono::milliseconds(47 * (k + 3)));
}

// A stall (the process stopped for 10 s, say) keeps its time on the axis, but as slices that
// show no stack: the stacks seen on waking get one sample, not the stall's 200 ticks.
TEST(SamplingLoop, AStallBecomesUnsampledSlicesNotCopiesOfTheNextSample) {
  FakeProcess process;
  process.python = {{ThreadId{100}, stack({{1, 1}})}};
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running}};
  FakeClock clock;
  PerformanceTrackerInner inner(process.sources());
  process.on_sample = [&] {
    if (process.snapshots == 2) clock.elapsed += 10s;
  };
  clock.on_sleep = [&] {
    if (clock.elapsed >= 11s) inner.finish();
  };
  const ProfilingBroken broken;
  run_sampling_loop(inner, clock, broken);

  EXPECT_EQ(inner.time_slices(), 11000u / 47u);
  // Only ticks that were sampled count in the flamegraphs: one per 47 ms outside the stall.
  const FlamegraphCounts counts = inner.flamegraph_counts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->second, static_cast<uint64_t>(process.snapshots));
  EXPECT_LT(process.snapshots, 30);

  const FakeFunctions functions;
  FileSink sink;
  auto elements = inner.dump_timelines(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements) << elements.error().full();
  // The thread's timeline shows the stall as its state "Other", without a stack.
  bool other = false;
  for (const auto& [path, text] : sink.files) other = other || text.find("? Other ?") != std::string::npos;
  EXPECT_TRUE(other);
}

TEST(SamplingLoop, AFinishedTrackerEndsWithoutAnotherSample) {
  FakeProcess process;
  FakeClock clock;
  PerformanceTrackerInner inner(process.sources());
  clock.on_sleep = [&] {
    if (clock.elapsed >= 200ms) inner.finish();
  };
  const ProfilingBroken broken;
  run_sampling_loop(inner, clock, broken);
  EXPECT_EQ(inner.time_slices(), 4u);  // 47, 94, 141, 188: the tick at 235 sees the tracker finished
  EXPECT_EQ(clock.elapsed, 235ms);
}

TEST(SamplingLoop, FinishingWakesASleepingWaitAtOnce) {
  FakeProcess process;
  PerformanceTrackerInner inner(process.sources());
  // Unfinished: the wait lasts until its deadline.
  const auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(inner.wait_until_finished(soon));
  EXPECT_GE(std::chrono::steady_clock::now(), soon);
  // A wait an hour long ends when another thread finishes the tracker (a missed wake-up hangs here).
  std::thread finisher([&] {
    std::this_thread::sleep_for(10ms);
    inner.finish();
  });
  EXPECT_TRUE(inner.wait_until_finished(std::chrono::steady_clock::now() + 1h));
  finisher.join();
  EXPECT_TRUE(inner.wait_until_finished(std::chrono::steady_clock::now() + 1h));  // already finished
}

TEST(SamplingLoop, EndsAtTheNextTickOnceProfilingIsBroken) {
  FakeProcess process;
  FakeClock clock;
  PerformanceTrackerInner inner(process.sources());
  ProfilingBroken broken;
  clock.on_sleep = [&] {
    if (clock.elapsed >= 200ms) broken.set_broken();
  };
  run_sampling_loop(inner, clock, broken);
  EXPECT_EQ(inner.time_slices(), 4u);  // 47, 94, 141, 188
  EXPECT_TRUE(inner.is_running());
  EXPECT_EQ(clock.elapsed, 235ms);
}

TEST(Snapshot, StatesOfPythonAndNativeThreads) {
  FakeProcess process;
  const FunctionId blas = FunctionId::make(70);
  process.python = {{ThreadId{100}, stack({{1, 1}})}, {ThreadId{101}, stack({{2, 2}})}, {ThreadId{102}, stack({})}};
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running},
                                    {ThreadId{101}, ThreadStatus::Uninterruptible},
                                    {ThreadId{110}, ThreadStatus::Waiting},
                                    {ThreadId{111}, ThreadStatus::Waiting},
                                    {ThreadId{112}, ThreadStatus::Running},
                                    {ThreadId{113}, ThreadStatus::Other}};
  // 101 is also in the registry: it counts only as a Python thread. 113 has no known origin.
  process.origins = {{101, blas}, {110, blas}, {111, blas}, {112, blas}};
  ProcessInfo info;
  const auto sample = current_process(info, process.sources());
  EXPECT_EQ(sample.pid, ProcessUid{100});
  ASSERT_EQ(sample.python_thread_callstacks.size(), 3u);
  EXPECT_EQ(sample.python_thread_callstacks[0].status, ThreadStatus::Running);
  EXPECT_EQ(sample.python_thread_callstacks[1].status, ThreadStatus::Uninterruptible);
  EXPECT_EQ(sample.python_thread_callstacks[2].status, ThreadStatus::Other);  // no state entry
  EXPECT_EQ(sample.python_thread_callstacks[1].callstack, stack({{2, 2}}));
  ASSERT_EQ(sample.native_threads.size(), 1u);
  EXPECT_EQ(sample.native_threads.at(blas), (ThreadStatusCounts{{1, 2, 0, 0}}));
  EXPECT_TRUE(info.statuses.has_value());

  // Process unreadable: every Python thread is Other, no native threads.
  process.statuses = std::nullopt;
  const auto blind = current_process(info, process.sources());
  for (const auto& t : blind.python_thread_callstacks) EXPECT_EQ(t.status, ThreadStatus::Other);
  EXPECT_TRUE(blind.native_threads.empty());
  EXPECT_FALSE(info.statuses.has_value());
}

TEST(TimeSlice, EqualStacksShareACounterAndAThreadCountsOncePerTick) {
  FakeProcess process;
  const Callstack s = stack({{1, 1}, {2, 2}});
  // Two threads in the same stack and state, and one of them reported twice.
  process.python = {{ThreadId{100}, s}, {ThreadId{101}, s}, {ThreadId{101}, s}};
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Waiting}, {ThreadId{101}, ThreadStatus::Waiting}};
  PerformanceTrackerInner inner(process.sources());
  for (int i = 0; i < 3; ++i) inner.add_all_samples();

  const FlamegraphCounts counts = inner.flamegraph_counts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->second, 6u);
  EXPECT_EQ(counts.begin()->first.status, ThreadStatus::Waiting);
  EXPECT_EQ(inner.time_slices(), 3u);

  const FakeFunctions functions;
  FileSink sink;
  auto elements = inner.dump_timelines(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements) << elements.error().full();
  EXPECT_EQ(elements->size(), 3u);  // one process, two threads
}

// The memory total of every tick joins a series reduced like the thread timelines: the same
// entries over the same spans, each entry the highest total of its span, so the peak survives.
TEST(TimeSlice, MemorySeriesFollowsTheTimelinesAndKeepsThePeak) {
  FakeProcess process;
  process.python = {{ThreadId{100}, stack({{1, 1}})}};
  constexpr uint64_t kTicks = 2600, kSpike = 1234;
  uint64_t tick = 0;
  SamplerSources sources = process.sources();
  // A ramp, with one tick far above it; the source is asked once per tick.
  sources.memory_total = [&tick] {
    const uint64_t t = tick++;
    return t == kSpike ? uint64_t{1} << 40 : 1000 + t;
  };
  PerformanceTrackerInner inner(std::move(sources));
  for (uint64_t i = 0; i < kTicks; ++i) inner.add_all_samples();
  ASSERT_EQ(tick, kTicks);

  const MemorySeries series = inner.take_memory_series();
  // Past 2000 slices the period is 4, and the unfinished last period is dropped, as for timelines.
  EXPECT_EQ(series.period, 4u);
  ASSERT_EQ(series.highest.size(), kTicks / 4);
  for (size_t k = 0; k < series.highest.size(); ++k) {
    if (k == kSpike / 4) {
      EXPECT_EQ(series.highest[k], uint64_t{1} << 40);
    } else {
      EXPECT_EQ(series.highest[k], 1000 + 4 * k + 3) << k;
    }
  }
  const FakeFunctions functions;
  FileSink sink;
  ASSERT_TRUE(inner.dump_timelines(sink.writer(), functions, identity_cleaner()));
  // The thread timeline spans the same time: 650 entries of 188 ms.
  EXPECT_NE(sink.at("performance/timeline_axis.svg").find("2m 2s"), std::string::npos);
  // Taken out: a second take finds nothing.
  EXPECT_TRUE(inner.take_memory_series().highest.empty());

  // Without a memory source the series stays at 0.
  PerformanceTrackerInner without(process.sources());
  without.add_all_samples();
  EXPECT_EQ(without.take_memory_series().highest, std::vector<uint64_t>{0});
}

// The combined counter splits back into each thread's share, each thread's stacks in the order
// they first appeared, for the interchange export.
TEST(TimeSlice, EachThreadKeepsItsShareInOrderOfFirstAppearance) {
  FakeProcess process;
  const Callstack a = stack({{1, 1}}), b = stack({{2, 2}});
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running}, {ThreadId{101}, ThreadStatus::Waiting}};
  PerformanceTrackerInner inner(process.sources());
  process.python = {{ThreadId{100}, b}};
  inner.add_all_samples();
  process.python = {{ThreadId{100}, a}, {ThreadId{101}, a}};
  for (int i = 0; i < 3; ++i) inner.add_all_samples();
  process.python = {{ThreadId{100}, b}};
  inner.add_all_samples();

  const FakeFunctions functions;
  FileSink sink;
  auto threads = inner.dump_flamegraphs(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(threads) << threads.error().full();
  ASSERT_EQ(threads->size(), 2u);
  const auto& main = (*threads)[0];
  EXPECT_EQ(main.thread, (ThreadKey{ProcessUid{100}, ThreadId{100}}));
  ASSERT_EQ(main.stacks.size(), 2u);
  EXPECT_EQ(*main.stacks[0].first.callstack, b);
  EXPECT_EQ(main.stacks[0].second, 2u);
  EXPECT_EQ(*main.stacks[1].first.callstack, a);
  EXPECT_EQ(main.stacks[1].second, 3u);
  const auto& worker = (*threads)[1];
  EXPECT_EQ(worker.thread.second, ThreadId{101});
  ASSERT_EQ(worker.stacks.size(), 1u);
  EXPECT_EQ(worker.stacks[0].first.status, ThreadStatus::Waiting);
  EXPECT_EQ(worker.stacks[0].second, 3u);
  // The flamegraph file still counts every thread; equal counts come in no fixed order.
  std::vector<std::string> lines;
  for (std::string_view rest = sink.at("performance.prof"); !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"UNKNOWN:1 (UNKNOWN);\u27A4 CPU \u27A4 3",
                                             "UNKNOWN:1 (UNKNOWN);\u29D7 Waiting \u29D7 3",
                                             "UNKNOWN:2 (UNKNOWN);\u27A4 CPU \u27A4 2"}));
}

// Samples taken at different bytecode offsets of one line are one stack in every file: counted
// together before the filter, in performance.prof and in each thread's share.
TEST(TimeSlice, StacksThatCleanAlikeAreCountedAsOne) {
  FakeProcess process;
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running}, {ThreadId{101}, ThreadStatus::Running}};
  const auto at_offset = [](int32_t offset) {
    return Callstack::from_vec({CallSiteId::make(FunctionId::make(1), LineNumber{3}),
                                CallSiteId::make(FunctionId::make(2), BytecodeIndex{offset})});
  };
  PerformanceTrackerInner inner(process.sources());
  for (int32_t offset : {10, 20, 30, 20}) {
    process.python = {{ThreadId{100}, at_offset(offset)}, {ThreadId{101}, at_offset(offset + 2)}};
    inner.add_all_samples();
  }
  const CallstackCleaner resolve = [](const Callstack& stack) {
    auto calls = stack.to_vec();
    for (CallSiteId& call : calls)
      if (std::holds_alternative<BytecodeIndex>(call.line_number)) call.line_number = LineNumber{7};
    return Callstack::from_vec(std::move(calls));
  };
  const FakeFunctions functions;
  FileSink sink;
  auto threads = inner.dump_flamegraphs(sink.writer(), functions, resolve);
  ASSERT_TRUE(threads) << threads.error().full();
  EXPECT_EQ(sink.at("performance.prof"), "UNKNOWN:3 (UNKNOWN);UNKNOWN:7 (UNKNOWN);\u27A4 CPU \u27A4 8");
  ASSERT_EQ(threads->size(), 2u);
  for (const ThreadSamples& thread : *threads) {
    ASSERT_EQ(thread.stacks.size(), 1u);
    EXPECT_EQ(*thread.stacks[0].first.callstack, resolve(at_offset(0)));
    EXPECT_EQ(thread.stacks[0].second, 4u);
  }
}

TEST(TimeSlice, ChildrenComeFirstAndTheirNativeThreadsAreKeptApart) {
  FakeProcess process;
  const FunctionId origin = FunctionId::make(70);
  process.python = {{ThreadId{100}, stack({{1, 1}})}};
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running}, {ThreadId{105}, ThreadStatus::Waiting}};
  process.origins = {{105, origin}};
  NativeThreadCounts child_natives;
  child_natives[origin] = ThreadStatusCounts{{2, 0, 0, 0}};
  process.children = {ProcessPerformanceSample{ProcessUid{200}, {{ThreadId{201}, stack({{1, 1}}), ThreadStatus::Running}},
                                               child_natives}};
  PerformanceTrackerInner inner(process.sources());
  inner.add_all_samples();
  inner.add_all_samples();

  // The same stack in the same state in both processes: one counter.
  const FlamegraphCounts counts = inner.flamegraph_counts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->second, 4u);

  FakeFunctions functions;
  functions.add(70, {"pool", "/usr/lib/libpool.so", "/usr/lib/libpool.so"});
  FileSink sink;
  auto elements = inner.dump_timelines(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements) << elements.error().full();
  ASSERT_EQ(elements->size(), 6u);
  EXPECT_EQ(std::get<ProcessHeadline>((*elements)[0]).text, "Process 200");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[1]).title, "Thread 201 timeline");
  EXPECT_EQ(std::get<NativeThreadsChart>((*elements)[2]).path, "performance/nativethreads-1.svg");
  EXPECT_EQ(std::get<ProcessHeadline>((*elements)[3]).text, "Process 100");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[4]).title, "Thread 100 timeline");
  EXPECT_EQ(std::get<NativeThreadsChart>((*elements)[5]).path, "performance/nativethreads-2.svg");
  EXPECT_EQ(sink.paths().front(), "performance/timeline_axis.svg");
  EXPECT_NE(sink.at("performance/timeline_axis.svg").find("\n 0.094s\n"), std::string::npos);  // 2 slices

  // The timelines were taken out.
  FileSink again;
  auto second = inner.dump_timelines(again.writer(), functions, identity_cleaner());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

std::atomic<pid_t> SUSPENDED_THREAD{0};
void record_suspension() noexcept { SUSPENDED_THREAD = static_cast<pid_t>(::syscall(SYS_gettid)); }

TEST(Tracker, ThreadSamplesUntilStoppedAndJoinsOnce) {
  set_suspend_tracking_forever(record_suspension);
  FakeProcess process;
  std::mutex mutex;
  std::string thread_name;
  pid_t sampling_thread = 0;
  process.python = {{ThreadId{100}, stack({{1, 1}})}};
  process.statuses = ThreadStatuses{{ThreadId{100}, ThreadStatus::Running}};
  process.on_sample = [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::lock_guard lock(mutex);
    thread_name = name;
    sampling_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  };
  const ProfilingBroken broken;
  PerformanceTracker tracker(process.sources(), {.broken = &broken});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tracker.inner()->time_slices() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  tracker.stop();
  tracker.join();
  tracker.join();
  const uint32_t slices = tracker.inner()->time_slices();
  EXPECT_GE(slices, 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tracker.inner()->time_slices(), slices);
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(thread_name, "PerformanceTrac");
    EXPECT_EQ(SUSPENDED_THREAD.load(), sampling_thread);  // the sampler stopped its own tracking
  }
  set_suspend_tracking_forever(nullptr);

  FakeFunctions functions;
  FileSink sink;
  auto elements = tracker.dump_profile(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements) << elements.error().full();
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg",
                                                    "performance/timeline_axis.svg", "performance/thread-1.svg"}));
  EXPECT_EQ(sink.at("performance.prof"), "UNKNOWN:1 (UNKNOWN);\u27A4 CPU \u27A4 " + std::to_string(slices));
}

TEST(Tracker, BrokenProfilingOrAFailingSampleEndTheThreadWithoutStop) {
  FakeProcess process;
  ProfilingBroken broken;
  broken.set_broken();
  PerformanceTracker stopped_by_flag(process.sources(), {.broken = &broken});
  stopped_by_flag.join();  // returns without stop()
  EXPECT_EQ(stopped_by_flag.inner()->time_slices(), 0u);
  EXPECT_EQ(process.snapshots, 0);

  FakeProcess failing;
  failing.on_sample = [] { throw std::runtime_error("cannot read"); };
  const ProfilingBroken intact;
  PerformanceTracker tracker(failing.sources(), {.broken = &intact});
  tracker.join();  // the failure ended the thread; nothing escaped it
  EXPECT_EQ(failing.snapshots, 1);
}

TEST(Tracker, StoppedBeforeTheFirstTickHasNoSamples) {
  FakeProcess process;
  const ProfilingBroken broken;
  PerformanceTracker tracker(process.sources(), {.broken = &broken});
  tracker.stop();
  tracker.join();
  EXPECT_EQ(tracker.inner()->time_slices(), 0u);
  EXPECT_TRUE(tracker.inner()->flamegraph_counts().empty());

  const FakeFunctions functions;
  FileSink sink;
  auto elements = tracker.dump_profile(sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements);
  EXPECT_TRUE(elements->timeline_elements.empty());
  EXPECT_TRUE(elements->threads.empty());
  EXPECT_EQ(sink.at("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_EQ(sink.paths().back(), "performance/timeline_axis.svg");

  FileSink failing;
  failing.fail_on = "performance/timeline_axis.svg";
  auto failed = tracker.dump_profile(failing.writer(), functions, identity_cleaner());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Failed to dump timelines: No space left on device (os error 28)");
  failing.fail_on = "performance.prof";
  failed = tracker.dump_profile(failing.writer(), functions, identity_cleaner());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Failed to dump flamegraphs: No space left on device (os error 28)");
}

}  // namespace
}  // namespace kestrivan::performance
