#include "pystack/frame_reads.h"

#include "pystack/code_ids.h"
#include "pystack/interpreter_layout.h"

namespace kestrivan::pystack {

using framedecode::field;
using framedecode::read_value;

ThreadFields parse_thread(const unsigned char* raw) noexcept {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  return {field<uintptr_t>(raw, layout.thread_next), field<uintptr_t>(raw, layout.thread_interp),
          field<uintptr_t>(raw, layout.thread_frame_record), field<unsigned long>(raw, layout.thread_native_id)};
}

bool read_thread(const FileMemory& memory, uintptr_t state, ThreadFields& out) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  alignas(8) unsigned char raw[framedecode::kMaxThreadFields];
  if (state % layout.thread_align != 0 || !memory.read(state, raw, layout.thread_read_size)) return false;
  out = parse_thread(raw);
  return true;
}

std::optional<uintptr_t> innermost_frame_of(const FileMemory& memory, uintptr_t record) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  if (record == 0 || layout.record_current_frame < 0) return record;
  uintptr_t frame = 0;
  if (!read_value(memory, record + static_cast<size_t>(layout.record_current_frame), frame)) return std::nullopt;
  return frame;
}

bool still_on_chain(const FileMemory& memory, uintptr_t innermost, uintptr_t frame) {
  constexpr int kLook = 64;
  const size_t previous = interpreter_layout().frame_previous;
  for (int i = 0; i < kLook && innermost != 0; ++i) {
    if (innermost == frame) return true;
    if (!read_value(memory, innermost + previous, innermost)) return false;
  }
  return false;
}

Walk walk_thread(const FileMemory& memory, const NoTracking& guard, uintptr_t state, uintptr_t record,
                 framedecode::CodeHeaders& headers, std::vector<framedecode::RawFrame>& raw,
                 std::vector<framedecode::WalkedFrame>& kept, Callstack& out, ChainSpan& span) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  constexpr int kAttempts = 10;
  Walk failed = Walk::Changed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The first attempt starts from the frame record read with the thread state; later ones read
    // it again: each entry into the interpreter loop (a generator resumed, a call from C) puts a
    // new one on the thread's C stack.
    if (attempt > 0 && !read_value(memory, state + layout.thread_frame_record, record)) return Walk::Miss;
    std::optional<uintptr_t> innermost = innermost_frame_of(memory, record);
    if (!innermost) return Walk::Miss;
    if (*innermost == 0) return Walk::NoPython;
    size_t length = 0;
    framedecode::BlockMemory<MemoryReader> block(memory.reader);
    const framedecode::Spanning<framedecode::BlockMemory<MemoryReader>> spanning{block};
    const bool read = framedecode::read_chain(layout, spanning, *innermost, raw, length);
    // The thread's frame record and its innermost frame now, read together: a new record means
    // the thread entered or left the interpreter loop meanwhile.
    std::optional<uintptr_t> now;
    if (layout.record_current_frame < 0) {
      uintptr_t again = 0;
      if (read_value(memory, state + layout.thread_frame_record, again)) now = again;
    } else {
      uint64_t now_read[2];
      if (!memory.reader.read_words({state + layout.thread_frame_record, record + static_cast<size_t>(layout.record_current_frame)},
                                    now_read)) {
        return Walk::Miss;
      }
      now = now_read[0] == record ? std::optional<uintptr_t>(now_read[1]) : innermost_frame_of(memory, now_read[0]);
    }
    if (!now) return Walk::Miss;
    if (*now != *innermost && !still_on_chain(memory, *now, *innermost)) {
      failed = Walk::Changed;
      continue;
    }
    // The frames were live when the chain was read, so their code objects were too; they are read
    // (and checked) afterwards, through the reader all the same. A frame being rebuilt at the
    // address of one that returned can fail the checks without changing the innermost frame:
    // that is tried again too.
    if (!read || !framedecode::check_frames(layout, memory, headers, raw, kept)) {
      failed = Walk::Invalid;
      continue;
    }
    std::optional<Callstack> callstack = to_callstack(memory, guard, kept);
    if (!callstack) return Walk::Unnamed;
    out = std::move(*callstack);
    span = {spanning.low, spanning.high, record};
    return Walk::Stack;
  }
  return failed;
}

}  // namespace kestrivan::pystack
