// One snapshot of one process's threads: what the sampler takes each tick, and what a forked child
// answers with over the parent/child channel. Apart from the sampler's timelines and flamegraph
// counts, so that the channel's wire types need nothing else of the sampler.
#pragma once

#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "performance/thread_status.h"

namespace kestrivan::performance {

// Per origin of native threads, how many of them were in each state.
using NativeThreadCounts = HashMap<FunctionId, ThreadStatusCounts>;

struct PythonThreadSample {
  ThreadId tid;
  Callstack callstack;
  ThreadStatus status = ThreadStatus::Other;
};

// One snapshot of one process; also what a child process answers when asked for its threads.
struct ProcessPerformanceSample {
  ProcessUid pid;
  std::vector<PythonThreadSample> python_thread_callstacks;
  NativeThreadCounts native_threads;
};

}  // namespace kestrivan::performance
