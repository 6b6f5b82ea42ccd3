// The sampler wired to the running profiler: Python stacks from the frame hook's thread registry,
// native-thread origins from the thread-creation interposition, states from /proc, children from
// the child-process sweep, the memory total from what the memory state thread publishes.
#pragma once

#include <memory>

#include "performance/sampler.h"

namespace kestrivan::performance {

SamplerSources live_sampler_sources();

// Starts a job's sampler thread. The job stops and joins it at finish, then calls dump_profile
// once from the report writer.
std::unique_ptr<PerformanceTracker> start_performance_tracker();

// What a child process answers when the parent asks for its threads.
ProcessPerformanceSample current_process_sample();

}  // namespace kestrivan::performance
