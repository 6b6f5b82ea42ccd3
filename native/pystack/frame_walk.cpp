#include "pystack/frame_walk.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "pystack/accessors.h"
#include "pystack/function_ids.h"
#include "pystack/memory_reader.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack.h"

#include <internal/pycore_code.h>

namespace kestrivan::pystack {

constinit std::atomic<StackCapture> STACK_CAPTURE{StackCapture::Frames};

namespace {

constexpr const char* kTarget = "kestrivan::pystack";
constexpr size_t kKeptFrames = ThreadStack::kCapacity;
// A longer chain than any recursion limit a program would set is taken for a cycle.
constexpr size_t kMaxChain = size_t{1} << 20;
// Bounds on what a read of another thread's objects may ask for.
constexpr int64_t kMaxStringLength = int64_t{1} << 20;
constexpr int64_t kMaxLinetable = int64_t{1} << 24;
constexpr int64_t kMaxCodeUnits = int64_t{1} << 28;
constexpr size_t kMaxThreads = 1 << 16;

// The interpreter inlines Python-to-Python calls (CALL) and __getitem__ calls (BINARY_SUBSCR); both
// leave the caller's last instruction on the last unit of the instruction's inline cache.
constexpr int64_t kInlinedCallSkip = INLINE_CACHE_ENTRIES_CALL * sizeof(_Py_CODEUNIT);
static_assert(INLINE_CACHE_ENTRIES_BINARY_SUBSCR == INLINE_CACHE_ENTRIES_CALL);

constinit std::atomic<uint64_t> WALKS{0};
constinit std::atomic<uint64_t> MISSES{0};

// The calling thread's own memory, whose frames only the thread itself changes.
struct DirectMemory {
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }
};

// Another thread's memory, which may be freed under the read: an error, never a fault.
struct FileMemory {
  const MemoryReader& reader;
  bool read(uintptr_t address, void* out, size_t size) const noexcept { return reader.read_bytes(address, out, size); }
};

// Another thread's memory read a few pages at a time: a thread's frames lie next to each other on
// its frame stack (each caller below its callee), so one read serves many frames, all taken at
// nearly one moment.
class BlockMemory {
 public:
  explicit BlockMemory(const MemoryReader& reader) noexcept : reader_(reader) {}

  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    if (address >= start_ && address - start_ <= filled_ && size <= filled_ - (address - start_)) {
      memcpy(out, block_ + (address - start_), size);
      return true;
    }
    if (size > kPage || address > UINTPTR_MAX - 2 * kPage) return reader_.read_bytes(address, out, size);
    const uintptr_t end = (address + size + kPage - 1) / kPage * kPage;
    // The pages before the wanted one may be unmapped (the start of a frame stack chunk): then
    // only the pages that hold the wanted bytes.
    for (uintptr_t start : {end > sizeof block_ ? end - sizeof block_ : 0, address / kPage * kPage}) {
      if (start <= address && reader_.read_bytes(start, block_, end - start)) {
        start_ = start;
        filled_ = end - start;
        memcpy(out, block_ + (address - start_), size);
        return true;
      }
    }
    filled_ = 0;
    return false;
  }

 private:
  static constexpr uintptr_t kPage = 4096;
  const MemoryReader& reader_;
  mutable uintptr_t start_ = 0;
  mutable size_t filled_ = 0;
  alignas(8) mutable unsigned char block_[2 * kPage];
};

template <class T, class Memory>
bool read_value(const Memory& memory, uintptr_t address, T& out) noexcept {
  return memory.read(address, &out, sizeof out);
}

template <class T>
T field(const unsigned char* raw, size_t offset) noexcept {
  T value;
  memcpy(&value, raw + offset, sizeof value);
  return value;
}

struct CodeHeader {
  int64_t units = 0;
  CodeIds::Key key;
};

// The fields of a code object the stack needs; false unless the object's type is the code type.
template <class Memory>
bool read_code(const Memory& memory, uintptr_t code, CodeHeader& out) noexcept {
  alignas(8) unsigned char raw[offsetof(PyCodeObject, co_code_adaptive)];
  if (code == 0 || code % alignof(PyCodeObject) != 0 || !memory.read(code, raw, sizeof raw)) return false;
  if (field<uintptr_t>(raw, offsetof(PyObject, ob_type)) != reinterpret_cast<uintptr_t>(&PyCode_Type)) return false;
  out.units = field<Py_ssize_t>(raw, offsetof(PyVarObject, ob_size));
  out.key.filename = field<uintptr_t>(raw, offsetof(PyCodeObject, co_filename));
  out.key.name = field<uintptr_t>(raw, offsetof(PyCodeObject, co_name));
  out.key.linetable = field<uintptr_t>(raw, offsetof(PyCodeObject, co_linetable));
  out.key.first_line = field<int>(raw, offsetof(PyCodeObject, co_firstlineno));
  return out.units >= 0 && out.units <= kMaxCodeUnits;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    // A lone surrogate, as the hook mode's "replace" encoding gives it.
    out.push_back('?');
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A str object's text in UTF-8, read field by field as the interpreter lays it out.
template <class Memory>
std::optional<std::string> read_str(const Memory& memory, uintptr_t address) {
  PyUnicodeObject object;
  if (address == 0 || !memory.read(address, &object, sizeof(PyASCIIObject))) return std::nullopt;
  const PyASCIIObject& ascii = object._base._base;
  if (ascii.ob_base.ob_type != &PyUnicode_Type || !ascii.state.ready) return std::nullopt;
  const int64_t length = ascii.length;
  const unsigned kind = ascii.state.kind;
  if (length < 0 || length > kMaxStringLength || (kind != 1 && kind != 2 && kind != 4)) return std::nullopt;
  uintptr_t data;
  if (ascii.state.compact && ascii.state.ascii) {
    data = address + sizeof(PyASCIIObject);
  } else if (ascii.state.compact) {
    data = address + sizeof(PyCompactUnicodeObject);
  } else {
    if (!memory.read(address, &object, sizeof object)) return std::nullopt;
    data = reinterpret_cast<uintptr_t>(object.data.any);
  }
  std::string raw(static_cast<size_t>(length) * kind, '\0');
  if (length > 0 && !memory.read(data, raw.data(), raw.size())) return std::nullopt;
  if (kind == 1 && ascii.state.ascii) return raw;
  std::string out;
  out.reserve(raw.size() + raw.size() / 2);
  for (int64_t i = 0; i < length; ++i) {
    uint32_t c = 0;
    if (kind == 1) c = static_cast<unsigned char>(raw[i]);
    if (kind == 2) c = field<uint16_t>(reinterpret_cast<const unsigned char*>(raw.data()), i * 2);
    if (kind == 4) c = field<uint32_t>(reinterpret_cast<const unsigned char*>(raw.data()), i * 4);
    append_utf8(out, c);
  }
  return out;
}

template <class Memory>
std::optional<Linetable> read_linetable(const Memory& memory, const CodeIds::Key& key) {
  alignas(8) unsigned char raw[offsetof(PyBytesObject, ob_sval)];
  if (key.linetable == 0 || !memory.read(key.linetable, raw, sizeof raw)) return std::nullopt;
  if (field<uintptr_t>(raw, offsetof(PyObject, ob_type)) != reinterpret_cast<uintptr_t>(&PyBytes_Type)) return std::nullopt;
  const auto size = field<Py_ssize_t>(raw, offsetof(PyVarObject, ob_size));
  if (size < 0 || size > kMaxLinetable) return std::nullopt;
  Linetable linetable;
  linetable.table.resize(static_cast<size_t>(size));
  if (size > 0 && !memory.read(key.linetable + offsetof(PyBytesObject, ob_sval), linetable.table.data(), linetable.table.size())) {
    return std::nullopt;
  }
  linetable.function_line_number = key.first_line;
  return linetable;
}

// The same identity the hook mode gives the code object, announced like it; absent when the code
// object's names cannot be read.
template <class Memory>
std::optional<FunctionId> identify(const Memory& memory, const NoTracking& guard, const WalkedFrame& frame) {
  std::optional<std::string> filename = read_str(memory, frame.key.filename);
  std::optional<std::string> name = filename ? read_str(memory, frame.key.name) : std::nullopt;
  std::optional<Linetable> linetable = name ? read_linetable(memory, frame.key) : std::nullopt;
  if (!linetable) return std::nullopt;
  FunctionId id = calculate_and_register_function_id(guard, std::move(*filename), std::move(*name), frame.key.first_line,
                                                     std::move(*linetable));
  CODE_IDS->insert(frame.code, frame.key, id);
  return id;
}

// One frame as the chain read gives it, before its code object is looked at.
struct RawFrame {
  uintptr_t code = 0;
  uintptr_t instruction = 0;
  // Whether the frame's callee was called without a new entry into the interpreter loop.
  bool callee_inlined = false;
};

// The frames of the chain that starts at `innermost`: the outermost kKeptFrames, innermost first,
// and the chain's full length. False when the chain does not end or cannot be read.
template <class Memory>
bool read_chain(const Memory& memory, uintptr_t innermost, std::vector<RawFrame>& kept, size_t& length) {
  kept.clear();
  length = 0;
  // A ring of the last kKeptFrames frames seen: the chain is read innermost first.
  size_t next = 0;
  bool callee_inlined = false;
  for (uintptr_t frame = innermost; frame != 0; ++length) {
    if (length >= kMaxChain || frame % alignof(_PyInterpreterFrame) != 0) return false;
    constexpr size_t base = offsetof(_PyInterpreterFrame, f_code);
    alignas(8) unsigned char raw[offsetof(_PyInterpreterFrame, owner) + 1 - base];
    if (!memory.read(frame + base, raw, sizeof raw)) return false;
    RawFrame read{field<uintptr_t>(raw, offsetof(_PyInterpreterFrame, f_code) - base),
                  field<uintptr_t>(raw, offsetof(_PyInterpreterFrame, prev_instr) - base), length > 0 && callee_inlined};
    const auto previous = field<uintptr_t>(raw, offsetof(_PyInterpreterFrame, previous) - base);
    callee_inlined = !field<bool>(raw, offsetof(_PyInterpreterFrame, is_entry) - base);
    if (kept.size() < kKeptFrames) {
      kept.push_back(read);
    } else {
      kept[next] = read;
    }
    next = (next + 1) % kKeptFrames;
    if (previous == frame) return false;
    frame = previous;
  }
  // Innermost first: a full ring starts at its oldest slot.
  if (kept.size() == kKeptFrames) std::rotate(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(next), kept.end());
  return true;
}

// Code objects already read in one pass of the sampler (or one walk of the thread's own chain).
class CodeHeaders {
 public:
  // `remember`: keep every code object read, not only the last one (reads through the file cost a
  // system call each; direct ones cost less than the lookup).
  explicit CodeHeaders(bool remember) {
    // Only then a map: a new one draws its keys from the system's random source.
    if (remember) {
      seen_.emplace(new_hashmap<uintptr_t, CodeHeader>());
      recent_ = std::make_unique<Recent[]>(kRecent);
    }
  }

  template <class Memory>
  const CodeHeader* get(const Memory& memory, uintptr_t code) {
    // Recursion meets the same code object frame after frame.
    if (code == last_ && last_ != 0) return &last_header_;
    CodeHeader header;
    if (const CodeHeader* known = remembered(code)) {
      header = *known;
    } else {
      if (!read_code(memory, code, header)) return nullptr;
      if (seen_) seen_->emplace(code, header);
    }
    last_ = code;
    last_header_ = header;
    return &last_header_;
  }

 private:
  struct Recent {
    uintptr_t code = 0;
    CodeHeader header;
  };
  static constexpr size_t kRecent = 64;

  // A pass of the sampler meets few code objects, thousands of times: a small table keyed by the
  // address alone finds most of them without hashing.
  const CodeHeader* remembered(uintptr_t code) const {
    if (!seen_) return nullptr;
    Recent& recent = recent_[(code >> 4) % kRecent];
    if (recent.code == code && code != 0) return &recent.header;
    const auto found = seen_->find(code);
    if (found == seen_->end()) return nullptr;
    recent = {code, found->second};
    return &found->second;
  }

  uintptr_t last_ = 0;
  CodeHeader last_header_;
  std::optional<HashMap<uintptr_t, CodeHeader>> seen_;
  std::unique_ptr<Recent[]> recent_;
};

// The kept frames with their code objects checked: each must be of the code type and its position
// must lie inside its code. False when one is not.
template <class Memory>
bool check_frames(const Memory& memory, CodeHeaders& headers, const std::vector<RawFrame>& raw,
                  std::vector<WalkedFrame>& kept) {
  kept.clear();
  for (const RawFrame& frame : raw) {
    const CodeHeader* header = headers.get(memory, frame.code);
    if (header == nullptr) return false;
    const auto start = frame.code + offsetof(PyCodeObject, co_code_adaptive);
    auto offset = static_cast<int64_t>(frame.instruction - start);
    if (offset < -2 || offset > header->units * 2 || offset % 2 != 0) return false;
    // An inlined call leaves its caller past the call's inline cache, a call through the hook at
    // the call itself: the hook's position, so that both modes give the same stacks.
    if (frame.callee_inlined && offset >= kInlinedCallSkip) offset -= kInlinedCallSkip;
    kept.push_back(WalkedFrame{frame.code, offset, header->key});
  }
  return true;
}

// The walked frames as a call stack, outermost first, with every function identified. Absent
// when a code object's names cannot be read.
template <class Memory>
std::optional<Callstack> to_callstack(const Memory& memory, const NoTracking& guard, const std::vector<WalkedFrame>& kept) {
  std::vector<CallSiteId> calls;
  calls.reserve(kept.size());
  for (auto frame = kept.rbegin(); frame != kept.rend(); ++frame) {
    calls.push_back(CallSiteId::make(FunctionId{}, BytecodeIndex{static_cast<int32_t>(frame->offset)}));
  }
  // Known functions in one pass under the cache's lock; new ones are read and announced after it.
  std::vector<bool> known = CODE_IDS->find_all(kept, calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (known[i]) continue;
    std::optional<FunctionId> id = identify(memory, guard, kept[kept.size() - 1 - i]);
    if (!id) return std::nullopt;
    calls[i].function = *id;
  }
  return Callstack::from_vec(std::move(calls));
}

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
    if (reader && reader->read_bytes(own.holder + offsetof(PyThreadState, thread_id), &ident, sizeof ident) &&
        ident == own_thread_ident()) {
      return {own.holder, true};
    }
  }
  return {own.mine, false};
}

uintptr_t innermost_frame_direct(uintptr_t state) noexcept {
  const auto* thread = reinterpret_cast<const PyThreadState*>(state);
  if (thread == nullptr || thread->cframe == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(thread->cframe->current_frame);
}

// The innermost frame of a thread whose frame record is at `cframe`: 0 without one, absent when
// unreadable.
std::optional<uintptr_t> innermost_frame_of(const FileMemory& memory, uintptr_t cframe) {
  uintptr_t frame = 0;
  if (cframe == 0) return 0;
  if (!read_value(memory, cframe + offsetof(_PyCFrame, current_frame), frame)) return std::nullopt;
  return frame;
}

// Whether `frame` is still on the chain that now starts at `innermost`, within a few frames: then
// the thread has only called further since the walk began, and the walked frames were its stack.
bool still_on_chain(const FileMemory& memory, uintptr_t innermost, uintptr_t frame) {
  constexpr int kLook = 64;
  for (int i = 0; i < kLook && innermost != 0; ++i) {
    if (innermost == frame) return true;
    if (!read_value(memory, innermost + offsetof(_PyInterpreterFrame, previous), innermost)) return false;
  }
  return false;
}

struct ThreadFields {
  uintptr_t next = 0;
  uintptr_t interp = 0;
  uintptr_t cframe = 0;
  unsigned long native_thread_id = 0;
};

bool read_thread(const FileMemory& memory, uintptr_t state, ThreadFields& out) {
  alignas(8) unsigned char raw[offsetof(PyThreadState, native_thread_id) + sizeof(unsigned long)];
  if (state % alignof(PyThreadState) != 0 || !memory.read(state, raw, sizeof raw)) return false;
  out.next = field<uintptr_t>(raw, offsetof(PyThreadState, next));
  out.interp = field<uintptr_t>(raw, offsetof(PyThreadState, interp));
  out.cframe = field<uintptr_t>(raw, offsetof(PyThreadState, cframe));
  out.native_thread_id = field<unsigned long>(raw, offsetof(PyThreadState, native_thread_id));
  return true;
}

// Where a chain's frames lay when it was read, and the frame record it was read from.
struct ChainSpan {
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  uintptr_t cframe = 0;
};

// Reads through `memory`, noting the lowest and highest address read.
template <class Memory>
struct Spanning {
  const Memory& memory;
  mutable uintptr_t low = UINTPTR_MAX;
  mutable uintptr_t high = 0;
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    if (!memory.read(address, out, size)) return false;
    low = std::min(low, address);
    high = std::max(high, address + size);
    return true;
  }
};

// One thread's stack, read while the thread runs: the walk is repeated when the thread returned
// from the frames being read.
// Miss: the thread state's frame record could not be read; Changed: the chain kept changing under
// the read; Invalid: a pointer failed its checks; Unnamed: a function's names could not be read.
enum class Walk { NoPython, Stack, Miss, Changed, Invalid, Unnamed };
Walk walk_other_thread(const FileMemory& memory, const NoTracking& guard, uintptr_t state, uintptr_t cframe,
                       CodeHeaders& headers, std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept, Callstack& out,
                       ChainSpan& span) {
  constexpr int kAttempts = 10;
  Walk failed = Walk::Changed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The first attempt starts from the frame record read with the thread state; later ones read
    // it again: each entry into the interpreter loop (a generator resumed, a call from C) puts a
    // new one on the thread's C stack.
    if (attempt > 0 && !read_value(memory, state + offsetof(PyThreadState, cframe), cframe)) return Walk::Miss;
    std::optional<uintptr_t> innermost = innermost_frame_of(memory, cframe);
    if (!innermost) return Walk::Miss;
    if (*innermost == 0) return Walk::NoPython;
    size_t length = 0;
    BlockMemory block(memory.reader);
    const Spanning<BlockMemory> spanning{block};
    const bool read = read_chain(spanning, *innermost, raw, length);
    // The thread's frame record and its innermost frame now, read together: a new record means
    // the thread entered or left the interpreter loop meanwhile.
    uint64_t now_read[2];
    if (!memory.reader.read_words({state + offsetof(PyThreadState, cframe), cframe + offsetof(_PyCFrame, current_frame)},
                                  now_read)) {
      return Walk::Miss;
    }
    std::optional<uintptr_t> now = now_read[0] == cframe ? std::optional<uintptr_t>(now_read[1]) : innermost_frame_of(memory, now_read[0]);
    if (!now) return Walk::Miss;
    if (*now != *innermost && !still_on_chain(memory, *now, *innermost)) {
      failed = Walk::Changed;
      continue;
    }
    // The frames were live when the chain was read, so their code objects were too; they are read
    // (and checked) afterwards, through the reader all the same. A frame being rebuilt at the
    // address of one that returned can fail the checks without changing the innermost frame:
    // that is tried again too.
    if (!read || !check_frames(memory, headers, raw, kept)) {
      failed = Walk::Invalid;
      continue;
    }
    std::optional<Callstack> callstack = to_callstack(memory, guard, kept);
    if (!callstack) return Walk::Unnamed;
    out = std::move(*callstack);
    span = {spanning.low, spanning.high, cframe};
    return Walk::Stack;
  }
  return failed;
}

// What the sampler keeps of a thread from one pass to the next: where to read its chain from, at
// once with every other thread's, and the stack last made from which frames.
struct ThreadMemo {
  uintptr_t state = 0;
  uintptr_t cframe = 0;
  // The bytes the chain's frames took, with room for a deeper call; none when they lay too far
  // apart (generators, a deep recursion), and then the thread is read block by block.
  uintptr_t chain = 0;
  size_t chain_size = 0;
  std::vector<WalkedFrame> kept;
  Callstack callstack;
};

constexpr size_t kMaxGatheredChain = 16 * 1024;
constexpr size_t kThreadFieldsSize = offsetof(PyThreadState, native_thread_id) + sizeof(unsigned long);
constexpr size_t kCodeFieldsSize = offsetof(PyCodeObject, co_code_adaptive);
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
  const unsigned char* cframe_now = nullptr;
  const unsigned char* innermost_now = nullptr;
};
using GatheredCodes = std::vector<std::pair<uintptr_t, const unsigned char*>>;

ThreadFields parse_thread(const unsigned char* raw) noexcept {
  return {field<uintptr_t>(raw, offsetof(PyThreadState, next)), field<uintptr_t>(raw, offsetof(PyThreadState, interp)),
          field<uintptr_t>(raw, offsetof(PyThreadState, cframe)),
          field<unsigned long>(raw, offsetof(PyThreadState, native_thread_id))};
}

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
  auto& regions = sampled.regions;
  regions.clear();
  size_t size = 0;
  size_t end = begin;
  for (; end < memos.size(); ++end) {
    const ThreadMemo& memo = memos[end];
    const size_t need = kThreadFieldsSize + (memo.cframe != 0 ? 8 : 0) + (memo.chain_size != 0 ? memo.chain_size + 16 : 0);
    if (end > begin && size + need > kBatchBytes) break;
    size += need;
    regions.push_back({memo.state, kThreadFieldsSize});
    if (memo.cframe == 0) continue;
    regions.push_back({memo.cframe + offsetof(_PyCFrame, current_frame), 8});
    if (memo.chain_size == 0) continue;
    regions.push_back({memo.chain, memo.chain_size});
    regions.push_back({memo.state + offsetof(PyThreadState, cframe), 8});
    regions.push_back({memo.cframe + offsetof(_PyCFrame, current_frame), 8});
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
    if (memo.cframe == 0) continue;
    out[i].innermost = take();
    if (memo.chain_size == 0) continue;
    out[i].chain = take();
    out[i].cframe_now = take();
    out[i].innermost_now = take();
  }
  return end;
}

// The fields of the code objects the last pass met. A chain's code objects are read after the
// chain by a walk; here some are read before it: either way they are checked as they are used.
GatheredCodes gather_codes(const MemoryReader& reader, SampledThreads& sampled) {
  sampled.regions.clear();
  for (uintptr_t code : sampled.codes) sampled.regions.push_back({code, kCodeFieldsSize});
  gather(reader, sampled, sampled.code_bytes);
  GatheredCodes out;
  out.reserve(sampled.codes.size());
  for (size_t i = 0; i < sampled.codes.size(); ++i) {
    out.emplace_back(sampled.codes[i], sampled.copied[i] ? sampled.code_bytes.data() + i * kCodeFieldsSize : nullptr);
  }
  return out;
}

// A gathered chain: reads outside it fail.
struct GatheredMemory {
  const unsigned char* bytes;
  uintptr_t start;
  size_t size;
  bool read(uintptr_t address, void* out, size_t n) const noexcept {
    if (address < start || address - start > size || n > size - (address - start)) return false;
    memcpy(out, bytes + (address - start), n);
    return true;
  }
};

// Code objects' fields as gathered with the threads, else read now; notes the code objects met.
struct CodeMemory {
  const FileMemory& file;
  const GatheredCodes& gathered;
  std::vector<uintptr_t>& met;
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    if (size == kCodeFieldsSize) {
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
                                  const ThreadMemo& memo, const GatheredThread& gathered, uintptr_t cframe,
                                  CodeHeaders& headers, std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept,
                                  Callstack& out, ChainSpan& span, bool& unchanged) {
  if (cframe == 0 || cframe != memo.cframe || gathered.innermost == nullptr) return std::nullopt;
  const auto innermost = field<uintptr_t>(gathered.innermost, 0);
  if (innermost == 0) return Walk::NoPython;
  if (gathered.chain == nullptr || gathered.cframe_now == nullptr || gathered.innermost_now == nullptr) return std::nullopt;
  const GatheredMemory chain{gathered.chain, memo.chain, memo.chain_size};
  const Spanning<GatheredMemory> spanning{chain};
  size_t length = 0;
  if (!read_chain(spanning, innermost, raw, length)) return std::nullopt;
  if (field<uintptr_t>(gathered.cframe_now, 0) != cframe) return std::nullopt;
  const auto now = field<uintptr_t>(gathered.innermost_now, 0);
  if (now != innermost && !still_on_chain(memory, now, innermost)) return std::nullopt;
  if (!check_frames(codes, headers, raw, kept)) return std::nullopt;
  unchanged = kept == memo.kept;
  if (unchanged) {
    out = memo.callstack;
  } else {
    std::optional<Callstack> callstack = to_callstack(memory, guard, kept);
    if (!callstack) return Walk::Unnamed;
    out = std::move(*callstack);
  }
  span = {spanning.low, spanning.high, cframe};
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

CodeIds make_code_ids() { return {}; }

}  // namespace

KV_DEFINE_SAFE_LAZY(CodeIds, CODE_IDS, &make_code_ids)
namespace {
KV_DEFINE_SAFE_LAZY(SampledThreads, SAMPLED_THREADS, &make_sampled_threads)
}  // namespace

void reset_sampled_threads() noexcept { reinitialize_SAMPLED_THREADS_static(); }

StackCapture stack_capture_from_environment() {
  std::optional<std::string> value = env_var("KESTRIVAN_STACK_CAPTURE");
  if (!value || value->empty() || *value == "frames") return StackCapture::Frames;
  if (*value == "hook") return StackCapture::Hook;
  KV_WARN(kTarget, "KESTRIVAN_STACK_CAPTURE=\"{}\" is neither \"frames\" nor \"hook\"; using \"frames\"", *value);
  return StackCapture::Frames;
}

std::vector<bool> CodeIds::find_all(const std::vector<WalkedFrame>& frames, std::vector<CallSiteId>& calls) {
  std::vector<bool> known(frames.size(), false);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < frames.size(); ++i) {
    const WalkedFrame& frame = frames[frames.size() - 1 - i];
    // Recursion: the caller's function again.
    if (i > 0 && known[i - 1]) {
      const WalkedFrame& caller = frames[frames.size() - i];
      if (caller.code == frame.code && caller.key == frame.key) {
        calls[i].function = calls[i - 1].function;
        known[i] = true;
        continue;
      }
    }
    auto found = ids_.find(frame.code);
    if (found == ids_.end() || !(found->second.key == frame.key)) continue;
    calls[i].function = found->second.id;
    known[i] = true;
  }
  return known;
}

void CodeIds::insert(uintptr_t code, const Key& key, FunctionId id) {
  std::lock_guard lock(mutex_);
  if (ids_.size() >= kMaxEntries) ids_.clear();
  ids_.insert_or_assign(code, Entry{key, id});
}

namespace {

// The calling thread's chain from its innermost frame, checked, into `kept`; false when it does not
// read as one.
bool walk_own_chain(uintptr_t innermost, std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept) {
  size_t length = 0;
  if (!read_chain(DirectMemory{}, innermost, raw, length)) return false;
  CodeHeaders headers(false);
  return check_frames(DirectMemory{}, headers, raw, kept);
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

}  // namespace

namespace {

// The calling thread's chain when it may not be read directly: through the fault-free reader, with
// every check a walk of another thread makes. The thread's frames do not change meanwhile (it is
// here), but its state may be freed memory: then the checks fail, or at worst a stack is wrong.
std::optional<Callstack> own_callstack_fault_free(const NoTracking& guard, uintptr_t state) {
  if (state == 0) return std::nullopt;
  auto reader = MemoryReader::shared();
  if (!reader) return std::nullopt;
  const FileMemory memory{*reader};
  uintptr_t cframe = 0;
  if (!read_value(memory, state + offsetof(PyThreadState, cframe), cframe)) return std::nullopt;
  CodeHeaders headers(false);
  std::vector<RawFrame> raw;
  std::vector<WalkedFrame> kept;
  Callstack callstack = Callstack::make();
  ChainSpan span;
  if (walk_other_thread(memory, guard, state, cframe, headers, raw, kept, callstack, span) != Walk::Stack) return std::nullopt;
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
  int32_t depth = 0;
  for (auto* frame = reinterpret_cast<const _PyInterpreterFrame*>(innermost_frame_direct(own.state));
       frame != nullptr && depth < UINT16_MAX; frame = frame->previous) {
    ++depth;
  }
  return depth;
}

std::vector<std::pair<performance::ThreadId, Callstack>> sample_frames_callstacks() {
  std::vector<std::pair<performance::ThreadId, Callstack>> out;
  auto reader = MemoryReader::shared();
  if (!reader) return out;
  const FileMemory memory{*reader};
  NoTracking guard = prevent_tracking();
  PyInterpreterState* main = PyInterpreterState_Main();
  if (main == nullptr) return out;
  // The main interpreter lives as long as the process; the thread states it lists do not.
  const auto interp = reinterpret_cast<uintptr_t>(main);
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
  auto state = reinterpret_cast<uintptr_t>(PyInterpreterState_ThreadHead(main));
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
    memo.cframe = thread.cframe;
    ChainSpan span;
    bool unchanged = false;
    std::optional<Walk> fast = known ? walk_gathered(memory, code_memory, guard, previous[at], gathered[at], thread.cframe,
                                                     headers, raw, kept, callstack, span, unchanged)
                                     : std::nullopt;
    const Walk walk = fast ? *fast
                           : walk_other_thread(memory, guard, state, thread.cframe, headers, raw, kept, callstack, span);
    if (walk == Walk::Stack) {
      memo.cframe = span.cframe;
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
