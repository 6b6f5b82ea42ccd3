// Cost of one sampler tick (PerformanceTrackerInner::add_all_samples) with N Python threads.
//
// Included: reading the scheduler state of every thread of this process from /proc (N real, idle
// threads are started so the reads are real), matching them to the Python stacks, the per-slice
// timeline bookkeeping (including its reductions once 1000 slices are exceeded), the runtime
// flamegraph counts, and the job's memory total read as the live sampler reads what the state
// thread publishes (nobody publishes meanwhile). Excluded: copying the stacks out of the live
// thread registry (the fake source hands over ready depth-30 stacks), the native-thread registry
// (empty) and child processes (none).
//   sampler_bench [ticks per thread count] [repetitions]
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/totals.h"
#include "performance/sampler.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::performance;

// Threads that only wait, each telling its kernel thread id.
class IdleThreads {
 public:
  explicit IdleThreads(size_t n) {
    tids_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        std::unique_lock lock(mutex_);
        tids_[i] = static_cast<uint64_t>(syscall(SYS_gettid));
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return stop_; });
      });
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ == n; });
  }
  ~IdleThreads() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  const std::vector<uint64_t>& tids() const { return tids_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t started_ = 0;
  bool stop_ = false;
  std::vector<uint64_t> tids_;
  std::vector<std::thread> threads_;
};

Callstack depth_30_stack(uint64_t thread, uint32_t line) {
  std::vector<CallSiteId> calls;
  for (uint64_t d = 0; d < 30; ++d) {
    calls.push_back(CallSiteId::make(FunctionId::make(1000 * thread + d), LineNumber{line + static_cast<uint32_t>(d)}));
  }
  return Callstack::from_vec(std::move(calls));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("%-8s %14s %10s %10s %18s   (%d ticks per repetition, %d repetitions)\n", "threads",
              "us/tick median", "min", "max", "of which /proc us", ticks, repetitions);
  for (size_t n : {1u, 10u, 100u}) {
    IdleThreads threads(n);
    const performance::ProcessUid pid{static_cast<uint64_t>(getpid())};
    std::vector<double> per_tick_us, proc_us;
    for (int r = 0; r < repetitions; ++r) {
      uint32_t tick = 0;
      SamplerSources sources;
      sources.current_pid = [pid] { return pid; };
      // A stack's innermost lines change every few ticks, so the flamegraph counts keep growing
      // the way a busy program's do.
      sources.python_callstacks = [&threads, &tick] {
        std::vector<std::pair<ThreadId, Callstack>> stacks;
        stacks.reserve(threads.tids().size());
        for (size_t i = 0; i < threads.tids().size(); ++i) {
          stacks.emplace_back(ThreadId{threads.tids()[i]}, depth_30_stack(i, tick / 4 % 50));
        }
        return stacks;
      };
      auto reader = std::make_shared<ThreadStatusReader>();
      sources.thread_statuses = [reader](performance::ProcessUid p) { return reader->read(p); };
      sources.native_thread_origins = [] { return NativeThreadOrigins([](ThreadId) { return std::optional<FunctionId>{}; }); };
      sources.child_processes = [] { return std::vector<ProcessPerformanceSample>{}; };
      sources.memory_total = [resets = MEMORY_TOTAL.resets_requested()] {
        return MEMORY_TOTAL.take_highest_since_last(resets);
      };
      PerformanceTrackerInner inner(std::move(sources));
      const auto start = std::chrono::steady_clock::now();
      for (tick = 0; tick < static_cast<uint32_t>(ticks); ++tick) inner.add_all_samples();
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      per_tick_us.push_back(us / ticks);
      if (inner.time_slices() != static_cast<uint32_t>(ticks)) {
        std::fprintf(stderr, "expected %d time slices, got %u\n", ticks, inner.time_slices());
        return 1;
      }
      // The scheduler-state read alone, for the share of the tick it takes.
      const auto proc_start = std::chrono::steady_clock::now();
      size_t seen = 0;
      for (int i = 0; i < ticks; ++i) seen += reader->read(pid).value_or(ThreadStatuses{}).size();
      const double proc = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - proc_start).count();
      proc_us.push_back(proc / ticks);
      if (seen < n * static_cast<size_t>(ticks)) {
        std::fprintf(stderr, "the /proc read missed threads\n");
        return 1;
      }
    }
    std::printf("%-8zu %14.1f %10.1f %10.1f %18.1f\n", n, median(per_tick_us),
                *std::min_element(per_tick_us.begin(), per_tick_us.end()),
                *std::max_element(per_tick_us.begin(), per_tick_us.end()), median(proc_us));
  }
  return 0;
}
