// Decoding the interpreter's frame chains and code objects from raw memory, apart from where that
// memory comes from: the calling thread's own (plain loads), another thread's (a fault-free
// reader), bytes gathered earlier, or a test's synthetic buffer. Every pointer followed is checked
// first (alignment, the object's type, bounds on sizes), so memory that changes or is freed under
// a read gives a refusal, never a fault or an unbounded allocation.
//
// A Memory is any type with `bool read(uintptr_t address, void* out, size_t size) const noexcept`.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framedecode/layout.h"
#include "memtrack/hash.h"
#include "memtrack/linetable.h"

namespace kestrivan::framedecode {

// The outermost frames kept of a chain.
inline constexpr size_t kKeptFrames = 2000;
// A longer chain than any recursion limit a program would set is taken for a cycle.
inline constexpr size_t kMaxChain = size_t{1} << 20;
// Bounds on what a read of the interpreter's objects may ask for.
inline constexpr int64_t kMaxStringLength = int64_t{1} << 20;
inline constexpr int64_t kMaxLinetable = int64_t{1} << 24;
inline constexpr int64_t kMaxCodeUnits = int64_t{1} << 28;
// Bounds on the fixed parts a layout may describe.
inline constexpr size_t kMaxCodeHeader = 512;
inline constexpr size_t kMaxFrameFields = 128;
inline constexpr size_t kMaxStrHeader = 128;
inline constexpr size_t kMaxThreadFields = 512;

template <class T>
T field(const unsigned char* raw, size_t offset) noexcept {
  T value;
  memcpy(&value, raw + offset, sizeof value);
  return value;
}

template <class T, class Memory>
bool read_value(const Memory& memory, uintptr_t address, T& out) noexcept {
  return memory.read(address, &out, sizeof out);
}

// The calling thread's own memory, whose frames only the thread itself changes.
struct DirectMemory {
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }
};

// Another thread's memory through a fault-free `Reader` (`read_bytes(address, out, size)`), a few
// pages at a time: a thread's frames lie next to each other on its frame stack (each caller below
// its callee), so one read serves many frames, all taken at nearly one moment.
template <class Reader>
class BlockMemory {
 public:
  explicit BlockMemory(const Reader& reader) noexcept : reader_(reader) {}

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
  const Reader& reader_;
  mutable uintptr_t start_ = 0;
  mutable size_t filled_ = 0;
  alignas(8) mutable unsigned char block_[2 * kPage];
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

// Bytes copied from [start, start + size) earlier: reads outside them fail.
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

// What identifies a code object's function, read from the code object itself.
struct CodeKey {
  uintptr_t filename = 0;
  uintptr_t name = 0;
  uintptr_t linetable = 0;
  int32_t first_line = 0;
  friend bool operator==(const CodeKey&, const CodeKey&) = default;
};

struct CodeHeader {
  int64_t units = 0;
  CodeKey key;
};

// One frame as the chain gives it, before its code object is looked at.
struct RawFrame {
  uintptr_t code = 0;
  uintptr_t instruction = 0;
  // Whether the frame's callee was called without a new entry into the interpreter loop.
  bool callee_inlined = false;
};

// What one frame of a chain contributes.
struct WalkedFrame {
  uintptr_t code = 0;
  int64_t offset = 0;
  CodeKey key;
  friend bool operator==(const WalkedFrame&, const WalkedFrame&) = default;
};

// The layout's fixed parts fit the decoders' buffers.
bool layout_is_usable(const InterpreterLayout& layout) noexcept;

// The fields of a code object a stack needs; false unless the object's type is the code type.
template <class Memory>
bool read_code(const InterpreterLayout& layout, const Memory& memory, uintptr_t code, CodeHeader& out) noexcept {
  alignas(8) unsigned char raw[kMaxCodeHeader];
  if (code == 0 || code % layout.code_align != 0 || !memory.read(code, raw, layout.code_units)) return false;
  if (field<uintptr_t>(raw, layout.object_type) != layout.code_type) return false;
  out.units = field<int64_t>(raw, layout.object_size);
  out.key.filename = field<uintptr_t>(raw, layout.code_filename);
  out.key.name = field<uintptr_t>(raw, layout.code_name);
  out.key.linetable = field<uintptr_t>(raw, layout.code_linetable);
  out.key.first_line = field<int32_t>(raw, layout.code_first_line);
  return out.units >= 0 && out.units <= kMaxCodeUnits;
}

// Code points of `kind` bytes each, as UTF-8; a lone surrogate becomes '?'.
std::string utf8_from_code_points(const unsigned char* data, int64_t length, unsigned kind);

// A str object's text in UTF-8, read field by field as the layout says.
template <class Memory>
std::optional<std::string> read_str(const InterpreterLayout& layout, const Memory& memory, uintptr_t address) {
  alignas(8) unsigned char raw[kMaxStrHeader];
  if (address == 0 || address % 8 != 0 || !memory.read(address, raw, layout.str_ascii_header)) return std::nullopt;
  if (field<uintptr_t>(raw, layout.object_type) != layout.str_type) return std::nullopt;
  const auto state = field<uint32_t>(raw, layout.str_state);
  const bool compact = (state >> layout.str_compact_bit) & 1;
  const bool ascii = (state >> layout.str_ascii_bit) & 1;
  const bool ready = layout.str_ready_bit < 0 || ((state >> layout.str_ready_bit) & 1);
  const unsigned kind = (state >> layout.str_kind_shift) & 7;
  const auto length = field<int64_t>(raw, layout.str_length);
  if (!ready || length < 0 || length > kMaxStringLength || (kind != 1 && kind != 2 && kind != 4)) return std::nullopt;
  uintptr_t data;
  if (compact && ascii) {
    data = address + layout.str_ascii_header;
  } else if (compact) {
    data = address + layout.str_compact_header;
  } else if (!read_value(memory, address + layout.str_data, data)) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(length) * kind, '\0');
  if (length > 0 && !memory.read(data, bytes.data(), bytes.size())) return std::nullopt;
  if (kind == 1 && ascii) return bytes;
  return utf8_from_code_points(reinterpret_cast<const unsigned char*>(bytes.data()), length, kind);
}

// The location table a code key names, with the function's first line.
template <class Memory>
std::optional<Linetable> read_linetable(const InterpreterLayout& layout, const Memory& memory, const CodeKey& key) {
  alignas(8) unsigned char raw[32];
  if (key.linetable == 0 || key.linetable % 8 != 0 || !memory.read(key.linetable, raw, layout.object_size + 8)) {
    return std::nullopt;
  }
  if (field<uintptr_t>(raw, layout.object_type) != layout.bytes_type) return std::nullopt;
  const auto size = field<int64_t>(raw, layout.object_size);
  if (size < 0 || size > kMaxLinetable) return std::nullopt;
  Linetable linetable;
  linetable.table.resize(static_cast<size_t>(size));
  if (size > 0 && !memory.read(key.linetable + layout.bytes_data, linetable.table.data(), linetable.table.size())) {
    return std::nullopt;
  }
  linetable.function_line_number = key.first_line;
  return linetable;
}

// The span of a frame's fields that a chain read needs: [first, first + size).
struct FrameFields {
  size_t first = 0;
  size_t size = 0;
};
FrameFields frame_fields(const InterpreterLayout& layout) noexcept;

// The frames of the chain that starts at `innermost`: the outermost kKeptFrames, innermost first,
// and the chain's full length. False when the chain does not end or cannot be read.
template <class Memory>
bool read_chain(const InterpreterLayout& layout, const Memory& memory, uintptr_t innermost, std::vector<RawFrame>& kept,
                size_t& length) {
  kept.clear();
  length = 0;
  const FrameFields fields = frame_fields(layout);
  // A ring of the last kKeptFrames frames seen: the chain is read innermost first.
  size_t next = 0;
  bool callee_inlined = false;
  for (uintptr_t frame = innermost; frame != 0; ++length) {
    if (length >= kMaxChain || frame % layout.frame_align != 0 || frame > UINTPTR_MAX - fields.first - fields.size) {
      return false;
    }
    alignas(8) unsigned char raw[kMaxFrameFields];
    if (!memory.read(frame + fields.first, raw, fields.size)) return false;
    RawFrame read{field<uintptr_t>(raw, layout.frame_code - fields.first),
                  field<uintptr_t>(raw, layout.frame_instruction - fields.first), length > 0 && callee_inlined};
    const auto previous = field<uintptr_t>(raw, layout.frame_previous - fields.first);
    callee_inlined = field<uint8_t>(raw, layout.frame_is_entry - fields.first) == 0;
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

// Code objects already read in one pass of the sampler (or one walk of a thread's chain).
class CodeHeaders {
 public:
  // `remember`: keep every code object read, not only the last one (reads through a fault-free
  // reader cost a system call each; direct ones cost less than the lookup).
  explicit CodeHeaders(bool remember) {
    // Only then a map: a new one draws its keys from the system's random source.
    if (remember) {
      seen_.emplace(new_hashmap<uintptr_t, CodeHeader>());
      recent_ = std::make_unique<Recent[]>(kRecent);
    }
  }

  template <class Memory>
  const CodeHeader* get(const InterpreterLayout& layout, const Memory& memory, uintptr_t code) {
    // Recursion meets the same code object frame after frame.
    if (code == last_ && last_ != 0) return &last_header_;
    CodeHeader header;
    if (const CodeHeader* known = remembered(code)) {
      header = *known;
    } else {
      if (!read_code(layout, memory, code, header)) return nullptr;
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

// The frames with their code objects checked: each must be of the code type and its position must
// lie inside its code. False when one is not.
template <class Memory>
bool check_frames(const InterpreterLayout& layout, const Memory& memory, CodeHeaders& headers,
                  const std::vector<RawFrame>& raw, std::vector<WalkedFrame>& kept) {
  kept.clear();
  for (const RawFrame& frame : raw) {
    const CodeHeader* header = headers.get(layout, memory, frame.code);
    if (header == nullptr) return false;
    const uintptr_t start = frame.code + layout.code_units;
    auto offset = static_cast<int64_t>(frame.instruction - start);
    if (offset < -2 || offset > header->units * 2 || offset % 2 != 0) return false;
    // An inlined call leaves its caller past the call's inline cache, a call through the hook at
    // the call itself: the hook's position, so that both capture modes give the same stacks.
    if (frame.callee_inlined && offset >= layout.inlined_call_skip) offset -= layout.inlined_call_skip;
    kept.push_back(WalkedFrame{frame.code, offset, header->key});
  }
  return true;
}

}  // namespace kestrivan::framedecode
