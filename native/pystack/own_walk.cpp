// The frames capture's walk of the calling thread's own chain, on every sampled allocation.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "pystack/accessors.h"
#include "pystack/code_ids.h"
#include "pystack/frame_reads.h"
#include "pystack/frame_walk.h"
#include "pystack/interpreter_layout.h"

namespace kestrivan::pystack {

namespace {

using framedecode::CodeHeaders;
using framedecode::DirectMemory;
using framedecode::RawFrame;
using framedecode::WalkedFrame;

// Where the calling thread's own chain is read from. `direct`: the thread owns the state and its
// frames while it reads them (it holds the interpreter lock), so plain loads serve; otherwise the
// state may have been freed under it and everything is read fault-free and checked, as for another
// thread.
struct OwnChain {
  uintptr_t state = 0;
  bool direct = false;
};

OwnChain own_chain() noexcept {
  const OwnThreadState own = own_thread_state();
  if (own.holds_lock()) return {own.mine, true};
  // A subinterpreter's state of this thread holds the lock: it is this thread's if it names this
  // thread, which only a fault-free read may ask (the holder may be another thread's, ending).
  if (own.holder != 0 && !own.finalizing) {
    auto reader = MemoryReader::shared();
    unsigned long ident = 0;
    if (reader && reader->read_bytes(own.holder + interpreter_layout().thread_ident, &ident, sizeof ident) &&
        ident == own_thread_ident()) {
      return {own.holder, true};
    }
  }
  return {own.mine, false};
}

uintptr_t innermost_frame_direct(uintptr_t state) noexcept {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  if (state == 0) return 0;
  const auto record = framedecode::field<uintptr_t>(reinterpret_cast<const unsigned char*>(state), layout.thread_frame_record);
  if (record == 0 || layout.record_current_frame < 0) return record;
  return framedecode::field<uintptr_t>(reinterpret_cast<const unsigned char*>(record),
                                       static_cast<size_t>(layout.record_current_frame));
}

// The calling thread's chain from its innermost frame, checked, into `kept`; false when it does not
// read as one.
bool walk_own_chain(uintptr_t innermost, std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  size_t length = 0;
  if (!framedecode::read_chain(layout, DirectMemory{}, innermost, raw, length)) return false;
  CodeHeaders headers(false);
  return framedecode::check_frames(layout, DirectMemory{}, headers, raw, kept);
}

// A thread's last few walks and the fingerprints they gave: sampled allocations come again and
// again from the same few stacks (a loop's body, greenlets switching back and forth), and a deep
// one costs far more to identify and hash than to walk and compare.
class OwnWalks {
 public:
  std::vector<RawFrame> raw;
  std::vector<WalkedFrame> kept;

  const CallstackFingerprint* find(uint64_t epoch) const noexcept {
    if (epoch != epoch_) return nullptr;
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].frames == kept) return &entries_[i].fingerprint;
    }
    return nullptr;
  }

  void remember(uint64_t epoch, CallstackFingerprint fingerprint) {
    if (epoch != epoch_) {
      epoch_ = epoch;
      used_ = 0;
      next_ = 0;
    }
    Entry& entry = entries_[next_];
    entry.frames.assign(kept.begin(), kept.end());
    entry.fingerprint = fingerprint;
    next_ = (next_ + 1) % kEntries;
    used_ = std::min(used_ + 1, kEntries);
  }

 private:
  static constexpr size_t kEntries = 4;
  struct Entry {
    std::vector<WalkedFrame> frames;
    CallstackFingerprint fingerprint{};
  };
  uint64_t epoch_ = 0;
  size_t used_ = 0;
  size_t next_ = 0;
  std::array<Entry, kEntries> entries_;
};

constinit std::atomic<uint64_t> OWN_WALKS_EPOCH{1};
// Reached through a trivially constructed initial-exec pointer (this runs inside malloc); a
// pthread key frees it when the thread exits.
constinit thread_local OwnWalks* OWN_WALKS [[gnu::tls_model("initial-exec")]] = nullptr;
constinit pthread_once_t OWN_WALKS_KEY_ONCE = PTHREAD_ONCE_INIT;
constinit pthread_key_t OWN_WALKS_KEY = 0;

void release_own_walks(void* walks) {
  OWN_WALKS = nullptr;
  delete static_cast<OwnWalks*>(walks);
}

void create_own_walks_key() { pthread_key_create(&OWN_WALKS_KEY, &release_own_walks); }

OwnWalks& own_walks(const NoTracking&) {
  if (OWN_WALKS == nullptr) {
    auto walks = std::make_unique<OwnWalks>();
    pthread_once(&OWN_WALKS_KEY_ONCE, &create_own_walks_key);
    if (pthread_setspecific(OWN_WALKS_KEY, walks.get()) != 0) throw std::bad_alloc();
    OWN_WALKS = walks.release();
  }
  return *OWN_WALKS;
}

// The calling thread's chain when it may not be read directly: through the fault-free reader, with
// every check a walk of another thread makes. The thread's frames do not change meanwhile (it is
// here), but its state may be freed memory: then the checks fail, or at worst a stack is wrong.
std::optional<Callstack> own_callstack_fault_free(const NoTracking& guard, uintptr_t state) {
  if (state == 0) return std::nullopt;
  auto reader = MemoryReader::shared();
  if (!reader) return std::nullopt;
  const FileMemory memory{*reader};
  uintptr_t record = 0;
  if (!framedecode::read_value(memory, state + interpreter_layout().thread_frame_record, record)) return std::nullopt;
  CodeHeaders headers(false);
  std::vector<RawFrame> raw;
  std::vector<WalkedFrame> kept;
  Callstack callstack = Callstack::make();
  ChainSpan span;
  if (walk_thread(memory, guard, state, record, headers, raw, kept, callstack, span) != Walk::Stack) return std::nullopt;
  return callstack;
}

}  // namespace

std::optional<Callstack> own_frames_callstack(const NoTracking& guard) {
  const OwnChain own = own_chain();
  if (!own.direct) return own_callstack_fault_free(guard, own.state);
  const uintptr_t innermost = innermost_frame_direct(own.state);
  std::vector<RawFrame> raw;
  std::vector<WalkedFrame> kept;
  if (innermost == 0 || !walk_own_chain(innermost, raw, kept)) return std::nullopt;
  return to_callstack(DirectMemory{}, guard, kept);
}

std::optional<CallstackFingerprint> own_frames_fingerprint(const NoTracking& guard, FingerprintOf fingerprint_of) {
  const OwnChain own = own_chain();
  if (!own.direct) {
    std::optional<Callstack> callstack = own_callstack_fault_free(guard, own.state);
    if (!callstack) return std::nullopt;
    return fingerprint_of(guard, std::move(*callstack));
  }
  const uintptr_t innermost = innermost_frame_direct(own.state);
  if (innermost == 0) return std::nullopt;
  OwnWalks& walks = own_walks(guard);
  if (!walk_own_chain(innermost, walks.raw, walks.kept)) return std::nullopt;
  const uint64_t epoch = OWN_WALKS_EPOCH.load(std::memory_order_acquire);
  if (const CallstackFingerprint* known = walks.find(epoch)) return *known;
  std::optional<Callstack> callstack = to_callstack(DirectMemory{}, guard, walks.kept);
  if (!callstack) return std::nullopt;
  const CallstackFingerprint fingerprint = fingerprint_of(guard, std::move(*callstack));
  walks.remember(epoch, fingerprint);
  return fingerprint;
}

void forget_own_walks() noexcept { OWN_WALKS_EPOCH.fetch_add(1, std::memory_order_acq_rel); }

int32_t own_frames_depth() noexcept {
  const OwnChain own = own_chain();
  if (own.state == 0) return -1;
  if (!own.direct) {
    NoTracking guard = prevent_tracking();
    try {
      std::optional<Callstack> callstack = own_callstack_fault_free(guard, own.state);
      return callstack ? static_cast<int32_t>(std::min<size_t>(callstack->calls.size(), UINT16_MAX)) : 0;
    } catch (...) {
      return 0;
    }
  }
  const size_t previous = interpreter_layout().frame_previous;
  int32_t depth = 0;
  for (uintptr_t frame = innermost_frame_direct(own.state); frame != 0 && depth < UINT16_MAX;
       frame = framedecode::field<uintptr_t>(reinterpret_cast<const unsigned char*>(frame), previous)) {
    ++depth;
  }
  return depth;
}

}  // namespace kestrivan::pystack
