// The sampler wired to the running profiler: Python stacks from the frame hook's thread registry,
// native-thread origins from the thread-creation interposition, states from /proc, children from
// the child-process sweep, the memory total from what the memory state thread publishes.
#pragma once

#include <functional>
#include <memory>

#include "performance/sampler.h"

namespace kestrivan::performance {

SamplerSources live_sampler_sources();

// Starts a job's sampler thread. The job stops and joins it at finish, then calls dump_profile
// once from the report writer.
std::unique_ptr<PerformanceTracker> start_performance_tracker();

// What a child process answers when the parent asks for its threads, one snapshot after another:
// the thread-state reader lasts from one to the next, so a runnable thread counts as on the CPU
// for the CPU time it got in between, as the parent's own threads do.
std::function<ProcessPerformanceSample()> process_snapshots();

}  // namespace kestrivan::performance
