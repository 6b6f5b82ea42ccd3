// The frames capture's sampler pass: every thread of the main interpreter, the threads of the
// last pass read together a few per system call, each checked as a walk would check it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/failpoint.h"
#include "core/lazy.h"
#include "core/log.h"
#include "pystack/accessors.h"
#include "pystack/code_ids.h"
#include "pystack/frame_reads.h"
#include "pystack/frame_walk.h"
#include "pystack/interpreter_layout.h"

namespace kestrivan::pystack {

namespace {

using framedecode::CodeHeaders;
using framedecode::field;
using framedecode::GatheredMemory;
using framedecode::RawFrame;
using framedecode::WalkedFrame;

constexpr const char* kTarget = "kestrivan::pystack";
constexpr size_t kMaxThreads = 1 << 16;

constinit std::atomic<uint64_t> WALKS{0};
constinit std::atomic<uint64_t> MISSES{0};

// What the sampler keeps of a thread from one pass to the next: where to read its chain from, at
// once with every other thread's, and the stack last made from which frames.
struct ThreadMemo {
  uintptr_t state = 0;
  uintptr_t record = 0;
  // The bytes the chain's frames took, with room for a deeper call; none when they lay too far
  // apart (generators, a deep recursion), and then the thread is read block by block.
  uintptr_t chain = 0;
  size_t chain_size = 0;
  std::vector<WalkedFrame> kept;
  Callstack callstack;
};

constexpr size_t kMaxGatheredChain = 16 * 1024;
constexpr size_t kMaxGatheredCodes = 256;

struct SampledThreads {
  std::mutex mutex;
  std::vector<ThreadMemo> threads;
  // The code objects the last pass's checks met.
  std::vector<uintptr_t> codes;
  std::vector<MemoryReader::Region> regions;
  std::unique_ptr<bool[]> copied;
  size_t copied_size = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> code_bytes;
};

SampledThreads make_sampled_threads() { return {}; }
KV_DECLARE_SAFE_LAZY(SampledThreads, SAMPLED_THREADS);

// One remembered thread's reads, made together with a few other threads' by one gather: its
// state, its innermost frame, its chain, then its frame record and innermost frame again, in the
// order a walk makes them. Each points into the gathered bytes, or is null when not read or
// unreadable.
struct GatheredThread {
  const unsigned char* state = nullptr;
  const unsigned char* innermost = nullptr;
  const unsigned char* chain = nullptr;
  const unsigned char* record_now = nullptr;
  const unsigned char* innermost_now = nullptr;
};
using GatheredCodes = std::vector<std::pair<uintptr_t, const unsigned char*>>;


// The gathered bytes of a batch stay in the caches (and the system call pins few pages of them)
// while the batch's threads are walked.
constexpr size_t kBatchBytes = 64 * 1024;

void gather(const MemoryReader& reader, SampledThreads& sampled, std::vector<unsigned char>& bytes) {
  size_t total = 0;
  for (const auto& region : sampled.regions) total += region.size;
  if (bytes.size() < total) bytes.resize(total);
  if (sampled.copied_size < sampled.regions.size()) {
    sampled.copied = std::make_unique<bool[]>(sampled.regions.size());
    sampled.copied_size = sampled.regions.size();
  }
  reader.gather(sampled.regions, bytes.data(), sampled.copied.get());
}

// Reads the remembered threads from `begin` on, as many as fit in a batch (one at least), into
// `out`; returns the end of the batch.
size_t gather_threads(const MemoryReader& reader, SampledThreads& sampled, const std::vector<ThreadMemo>& memos, size_t begin,
                      std::vector<GatheredThread>& out) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  // A state that holds its innermost frame itself has no record to read it from.
  const bool split_record = layout.record_current_frame >= 0;
  const auto current_frame = static_cast<size_t>(layout.record_current_frame);
  auto& regions = sampled.regions;
  regions.clear();
  size_t size = 0;
  size_t end = begin;
  for (; end < memos.size(); ++end) {
    const ThreadMemo& memo = memos[end];
    const size_t need = layout.thread_read_size + (memo.record != 0 && split_record ? 8 : 0) + (memo.chain_size != 0 ? memo.chain_size + 16 : 0);
    if (end > begin && size + need > kBatchBytes) break;
    size += need;
    regions.push_back({memo.state, layout.thread_read_size});
    if (memo.record == 0 || !split_record) continue;
    regions.push_back({memo.record + current_frame, 8});
    if (memo.chain_size == 0) continue;
    regions.push_back({memo.chain, memo.chain_size});
    regions.push_back({memo.state + layout.thread_frame_record, 8});
    regions.push_back({memo.record + current_frame, 8});
  }
  // The threads' memory and their remembered stacks are mostly out of the caches by the next
  // pass: asking for all of a batch first overlaps the misses the copy and the checks would take
  // one after another. A prefetch is a hint that never faults, whatever the address.
  auto prefetch = [](const void* start, size_t length) {
    for (size_t offset = 0; offset < length; offset += 64) __builtin_prefetch(static_cast<const char*>(start) + offset);
  };
  for (const auto& region : regions) prefetch(reinterpret_cast<const void*>(region.address), region.size);
  for (size_t i = begin; i < end; ++i) {
    prefetch(memos[i].kept.data(), memos[i].kept.size() * sizeof(WalkedFrame));
    prefetch(memos[i].callstack.calls.data(), memos[i].callstack.calls.size() * sizeof(CallSiteId));
  }
  gather(reader, sampled, sampled.bytes);
  const unsigned char* bytes = sampled.bytes.data();
  size_t region = 0;
  auto take = [&]() -> const unsigned char* {
    const unsigned char* at = sampled.copied[region] ? bytes : nullptr;
    bytes += regions[region++].size;
    return at;
  };
  for (size_t i = begin; i < end; ++i) {
    const ThreadMemo& memo = memos[i];
    out[i] = {};
    out[i].state = take();
    if (memo.record == 0 || !split_record) continue;
    out[i].innermost = take();
    if (memo.chain_size == 0) continue;
    out[i].chain = take();
    out[i].record_now = take();
    out[i].innermost_now = take();
  }
  return end;
}

// The fields of the code objects the last pass met. A chain's code objects are read after the
// chain by a walk; here some are read before it: either way they are checked as they are used.
GatheredCodes gather_codes(const MemoryReader& reader, SampledThreads& sampled) {
  const size_t code_size = interpreter_layout().code_units;
  sampled.regions.clear();
  for (uintptr_t code : sampled.codes) sampled.regions.push_back({code, code_size});
  gather(reader, sampled, sampled.code_bytes);
  GatheredCodes out;
  out.reserve(sampled.codes.size());
  for (size_t i = 0; i < sampled.codes.size(); ++i) {
    out.emplace_back(sampled.codes[i], sampled.copied[i] ? sampled.code_bytes.data() + i * code_size : nullptr);
  }
  return out;
}


// Code objects' fields as gathered with the threads, else read now; notes the code objects met.
struct CodeMemory {
  const FileMemory& file;
  const GatheredCodes& gathered;
  std::vector<uintptr_t>& met;
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    if (size == interpreter_layout().code_units) {
      if (met.size() < kMaxGatheredCodes) met.push_back(address);
      for (const auto& [code, bytes] : gathered) {
        if (code != address || bytes == nullptr) continue;
        memcpy(out, bytes, size);
        return true;
      }
    }
    return file.read(address, out, size);
  }
};

// A remembered thread's stack from the gathered reads, with the same checks as a walk; absent
// when anything differs from what a walk's first attempt would accept, and then it is walked.
// `unchanged`: its frames are the ones its remembered stack was made from.
std::optional<Walk> walk_gathered(const FileMemory& memory, const CodeMemory& codes, const NoTracking& guard,
                                  const ThreadMemo& memo, const GatheredThread& gathered, uintptr_t record,
                                  CodeHeaders& headers, std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept,
                                  Callstack& out, ChainSpan& span, bool& unchanged) {
  if (record == 0 || record != memo.record || gathered.innermost == nullptr) return std::nullopt;
  const auto innermost = field<uintptr_t>(gathered.innermost, 0);
  if (innermost == 0) return Walk::NoPython;
  if (gathered.chain == nullptr || gathered.record_now == nullptr || gathered.innermost_now == nullptr) return std::nullopt;
  const GatheredMemory chain{gathered.chain, memo.chain, memo.chain_size};
  const framedecode::Spanning<GatheredMemory> spanning{chain};
  size_t length = 0;
  if (!framedecode::read_chain(interpreter_layout(), spanning, innermost, raw, length)) return std::nullopt;
  if (field<uintptr_t>(gathered.record_now, 0) != record) return std::nullopt;
  const auto now = field<uintptr_t>(gathered.innermost_now, 0);
  if (now != innermost && !still_on_chain(memory, now, innermost)) return std::nullopt;
  if (!framedecode::check_frames(interpreter_layout(), codes, headers, raw, kept)) return std::nullopt;
  unchanged = kept == memo.kept;
  if (unchanged) {
    out = memo.callstack;
  } else {
    std::optional<Callstack> callstack = to_callstack(memory, guard, kept);
    if (!callstack) return Walk::Unnamed;
    out = std::move(*callstack);
  }
  span = {spanning.low, spanning.high, record};
  return Walk::Stack;
}

// Where to read the chain from next time: the bytes its frames took and, for a thread that calls
// a little deeper meanwhile, the rest of its innermost frame's page up to a bound.
void remember_chain(ThreadMemo& memo, const ChainSpan& span) noexcept {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kRoom = 1024;
  if (span.low >= span.high || span.high - span.low > kMaxGatheredChain || span.high > UINTPTR_MAX - kPage) return;
  const uintptr_t page_end = (span.high + kPage - 1) / kPage * kPage;
  memo.chain = span.low;
  memo.chain_size = std::min(span.high + kRoom, page_end) - span.low;
}


}  // namespace

namespace {
KV_DEFINE_SAFE_LAZY(SampledThreads, SAMPLED_THREADS, &make_sampled_threads)
}  // namespace

void reset_sampled_threads() noexcept { reinitialize_SAMPLED_THREADS_static(); }

std::vector<std::pair<performance::ThreadId, Callstack>> sample_frames_callstacks() {
  std::vector<std::pair<performance::ThreadId, Callstack>> out;
  auto reader = MemoryReader::shared();
  if (!reader) return out;
  const FileMemory memory{*reader};
  NoTracking guard = prevent_tracking();
  // The main interpreter lives as long as the process; the thread states it lists do not.
  const uintptr_t interp = main_interpreter();
  if (interp == 0) return out;
  // The threads of the last pass are read all at once; another sampler of this process (a
  // snapshot taken meanwhile) reads every thread by itself.
  SampledThreads& sampled = SAMPLED_THREADS.get();
  std::unique_lock sampled_lock(sampled.mutex, std::try_to_lock);
  std::vector<ThreadMemo> previous;
  GatheredCodes gathered_codes;
  std::vector<uintptr_t> met_codes;
  if (sampled_lock.owns_lock()) {
    gathered_codes = gather_codes(*reader, sampled);
    previous.swap(sampled.threads);
  }
  std::vector<GatheredThread> gathered(previous.size());
  size_t batch_begin = 0;
  size_t batch_end = 0;
  const CodeMemory code_memory{memory, gathered_codes, met_codes};
  std::vector<ThreadMemo> remembered;
  remembered.reserve(previous.size());
  uintptr_t state = first_thread_state(interp);
  CodeHeaders headers(true);
  std::vector<RawFrame> raw;
  std::vector<WalkedFrame> kept;
  uint64_t walks = 0;
  uint64_t misses = 0;
  uint64_t changed = 0;
  // Threads keep their order from pass to pass (new ones come first).
  size_t hint = 0;
  for (size_t seen = 0; state != 0 && seen < kMaxThreads; ++seen) {
    size_t at = previous.size();
    for (size_t i = 0; i < previous.size() && at == previous.size(); ++i) {
      const size_t candidate = (hint + i) % previous.size();
      if (previous[candidate].state == state) at = candidate;
    }
    if (at < previous.size() && (at < batch_begin || at >= batch_end)) {
      batch_begin = at;
      batch_end = gather_threads(*reader, sampled, previous, at, gathered);
    }
    const bool known = at < previous.size() && gathered[at].state != nullptr;
    ThreadFields thread;
    if (known) {
      hint = at + 1;
      thread = parse_thread(gathered[at].state);
    } else if (!read_thread(memory, state, thread)) {
      // A state freed under the read ends the pass; the threads read so far stand.
      break;
    }
    if (thread.interp != interp) break;
    failpoint("perf_get_callstacks");
    Callstack callstack = Callstack::make();
    ThreadMemo& memo = remembered.emplace_back();
    memo.state = state;
    memo.record = thread.record;
    ChainSpan span;
    bool unchanged = false;
    std::optional<Walk> fast = known ? walk_gathered(memory, code_memory, guard, previous[at], gathered[at], thread.record,
                                                     headers, raw, kept, callstack, span, unchanged)
                                     : std::nullopt;
    const Walk walk = fast ? *fast
                           : walk_thread(memory, guard, state, thread.record, headers, raw, kept, callstack, span);
    if (walk == Walk::Stack) {
      memo.record = span.record;
      remember_chain(memo, span);
      if (unchanged) {
        memo.kept = std::move(previous[at].kept);
        memo.callstack = std::move(previous[at].callstack);
      } else {
        memo.kept = kept;
        memo.callstack = callstack;
      }
    }
    if (walk != Walk::NoPython) {
      ++walks;
      misses += walk != Walk::Stack;
      changed += walk == Walk::Changed;
      out.emplace_back(performance::ThreadId{static_cast<uint64_t>(thread.native_thread_id)}, std::move(callstack));
    }
    state = thread.next;
  }
  if (sampled_lock.owns_lock()) {
    sampled.threads = std::move(remembered);
    sampled.codes = std::move(met_codes);
  }
  // The interpreter lists its newest thread first.
  std::reverse(out.begin(), out.end());
  const uint64_t all_walks = WALKS.fetch_add(walks, std::memory_order_relaxed) + walks;
  const uint64_t all_misses = MISSES.fetch_add(misses, std::memory_order_relaxed) + misses;
  if (misses > 0) {
    KV_DEBUG(kTarget, "frame chains unreadable: {} of {} this sample ({} changing under the read), {} of {} in all", misses,
             walks, changed, all_misses, all_walks);
  }
  return out;
}

}  // namespace kestrivan::pystack
