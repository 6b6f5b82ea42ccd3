// Call stacks read from the interpreter's own frame chains, for the capture mode that installs no
// frame-evaluation function: a thread reads its own chain directly; the sampler reads every other
// thread's chain through the fault-free reader and validates each pointer it follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/lazy.h"
#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "memtrack/linetable.h"
#include "performance/thread_status.h"

namespace kestrivan::pystack {

enum class StackCapture : uint8_t { Hook, Frames };

// Chosen once at initialisation from KESTRIVAN_STACK_CAPTURE (`frames`, the default, or `hook`).
extern constinit std::atomic<StackCapture> STACK_CAPTURE;
inline bool capturing_frames() noexcept { return STACK_CAPTURE.load(std::memory_order_relaxed) == StackCapture::Frames; }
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

struct WalkedFrame;

// Function ids by code object address, for code objects met while reading chains. An entry counts
// only while the code object still names the same file, function, first line and line table, so
// an address reused by another code object is recomputed (and announced) again.
class CodeIds {
 public:
  struct Key {
    uintptr_t filename = 0;
    uintptr_t name = 0;
    uintptr_t linetable = 0;
    int32_t first_line = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Fills in the function of each call (outermost first) whose frame (innermost first) is known;
  // says which were.
  std::vector<bool> find_all(const std::vector<WalkedFrame>& frames, std::vector<CallSiteId>& calls);
  void insert(uintptr_t code, const Key& key, FunctionId id);

 private:
  struct Entry {
    Key key;
    FunctionId id;
  };
  // Entries of freed code objects are never told apart from live ones; past this many the map
  // starts again (re-announcing an id is harmless).
  static constexpr size_t kMaxEntries = size_t{1} << 16;
  std::mutex mutex_;
  HashMap<uintptr_t, Entry> ids_ = new_hashmap<uintptr_t, Entry>();
};

// What one frame of a chain contributes.
struct WalkedFrame {
  uintptr_t code = 0;
  int64_t offset = 0;
  CodeIds::Key key;
  friend bool operator==(const WalkedFrame&, const WalkedFrame&) = default;
};

KV_DECLARE_SAFE_LAZY(CodeIds, CODE_IDS);

}  // namespace kestrivan::pystack
