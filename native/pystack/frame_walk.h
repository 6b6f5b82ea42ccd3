// Call stacks read from the interpreter's own frame chains, for the capture mode that installs no
// frame-evaluation function: a thread reads its own chain directly; the sampler reads every other
// thread's chain through the fault-free reader and validates each pointer it follows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/linetable.h"
#include "performance/thread_status.h"

namespace kestrivan::pystack {

enum class StackCapture : uint8_t { Hook, Frames };

// Reads the variable; an unknown value is logged and gives the default.
StackCapture stack_capture_from_environment();

// The calling thread's call stack from its own frame chain, outermost first (the outermost 2000
// frames), or absent when the thread runs no Python code. Needs no interpreter lock and writes
// nothing into the interpreter's objects.
std::optional<Callstack> own_frames_callstack(const NoTracking& guard);
// The fingerprint of the calling thread's own chain: remembered when the chain is one of the
// thread's last few walks, else `fingerprint_of` the chain's call stack (which announces it).
// Absent when the thread runs no Python code.
using FingerprintOf = CallstackFingerprint (*)(const NoTracking& guard, Callstack callstack);
std::optional<CallstackFingerprint> own_frames_fingerprint(const NoTracking& guard, FingerprintOf fingerprint_of);
// Makes every thread's remembered walks stale: the fingerprints they name are no longer announced
// (a forked child starts its announcements again).
void forget_own_walks() noexcept;
// How many frames the calling thread's chain holds (saturating at 65535); -1 without a thread state.
int32_t own_frames_depth() noexcept;
// One entry per thread of the main interpreter that runs Python code, oldest thread first. A chain
// that cannot be read consistently gives that thread an empty call stack and counts as a miss.
std::vector<std::pair<performance::ThreadId, Callstack>> sample_frames_callstacks();
// What the sampler remembers of each thread between passes, dropped in a forked child (its
// function ids are to be announced there again).
void reset_sampled_threads() noexcept;

}  // namespace kestrivan::pystack
