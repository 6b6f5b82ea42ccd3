#include "performance/live_sampler.h"

#include <mutex>

#include "memory/totals.h"
#include "pystack/stack_source.h"
#include "threads/native_threads.h"

namespace kestrivan::performance {

SamplerSources live_sampler_sources() {
  SamplerSources sources = SamplerSources::without_interpreter();
  sources.python_callstacks = [] {
    return pystack::stack_source().all_threads();
  };
  sources.native_thread_origins = [] {
    return NativeThreadOrigins([registry = threads::NativeThreadsIdentifier::new_()](ThreadId tid) {
      return registry.get_function_id(tid.value);
    });
  };
  sources.python_thread_name = [](ThreadId tid) { return threads::python_thread_name(tid.value); };
  // A job's sampler is made right after the job's reset was queued: until the state thread has run
  // that reset, what it publishes is still the previous job's.
  sources.memory_total = [resets = MEMORY_TOTAL.resets_requested()] {
    return MEMORY_TOTAL.take_highest_since_last(resets);
  };
  return sources;
}

std::unique_ptr<PerformanceTracker> start_performance_tracker() {
  return std::make_unique<PerformanceTracker>(live_sampler_sources());
}

std::function<ProcessPerformanceSample()> process_snapshots() {
  struct Snapshots {
    std::mutex mutex;
    ProcessInfo info;
    SamplerSources sources = live_sampler_sources();
  };
  return [snapshots = std::make_shared<Snapshots>()] {
    const std::lock_guard lock(snapshots->mutex);
    return current_process(snapshots->info, snapshots->sources);
  };
}

}  // namespace kestrivan::performance
