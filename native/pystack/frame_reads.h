// Reads of a thread's frame chain that may meet freed memory: another thread's, read while it runs,
// or the calling thread's own when it does not hold the interpreter lock. Everything goes through
// the fault-free reader and every pointer is checked before it is followed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "framedecode/decode.h"
#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "pystack/memory_reader.h"

namespace kestrivan::pystack {

struct FileMemory {
  const MemoryReader& reader;
  bool read(uintptr_t address, void* out, size_t size) const noexcept { return reader.read_bytes(address, out, size); }
};

struct ThreadFields {
  uintptr_t next = 0;
  uintptr_t interp = 0;
  // The frame record: where the thread's innermost frame is kept (the frame itself where the
  // thread state keeps it directly).
  uintptr_t record = 0;
  unsigned long native_thread_id = 0;
};

// A thread state's fields from bytes read at its address.
ThreadFields parse_thread(const unsigned char* raw) noexcept;
bool read_thread(const FileMemory& memory, uintptr_t state, ThreadFields& out);

// The innermost frame of a thread whose frame record is `record`: 0 without one, absent when
// unreadable.
std::optional<uintptr_t> innermost_frame_of(const FileMemory& memory, uintptr_t record);

// Whether `frame` is still on the chain that now starts at `innermost`, within a few frames: then
// the thread has only called further since the walk began, and the walked frames were its stack.
bool still_on_chain(const FileMemory& memory, uintptr_t innermost, uintptr_t frame);

// Where a chain's frames lay when it was read, and the frame record it was read from.
struct ChainSpan {
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  uintptr_t record = 0;
};

// One thread's stack, read while the thread may run: the walk is repeated when the thread returned
// from the frames being read.
// Miss: the thread state's frame record could not be read; Changed: the chain kept changing under
// the read; Invalid: a pointer failed its checks; Unnamed: a function's names could not be read.
enum class Walk { NoPython, Stack, Miss, Changed, Invalid, Unnamed };
Walk walk_thread(const FileMemory& memory, const NoTracking& guard, uintptr_t state, uintptr_t record,
                 framedecode::CodeHeaders& headers, std::vector<framedecode::RawFrame>& raw,
                 std::vector<framedecode::WalkedFrame>& kept, Callstack& out, ChainSpan& span);

}  // namespace kestrivan::pystack
