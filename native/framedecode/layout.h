// Where the interpreter keeps what a call stack is read from: byte offsets into its thread states,
// frames, code objects, strings and bytes, and the addresses of the types that prove an object is
// what it is. One interpreter version fills it from its own headers; the decoders follow it and
// nothing else, so they are tested on synthetic memory without an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrivan::framedecode {

struct InterpreterLayout {
  // Thread state: the next one in the interpreter's list, the interpreter, the frame record (or,
  // with `record_current_frame` negative, the innermost frame itself) and the thread's ids.
  size_t thread_next = 0;
  size_t thread_interp = 0;
  size_t thread_frame_record = 0;
  size_t thread_native_id = 0;
  size_t thread_ident = 0;
  // What a read of the thread's fields spans, from offset 0.
  size_t thread_read_size = 0;
  size_t thread_align = 8;
  // The innermost frame's place in the frame record; negative when the thread state holds it.
  ptrdiff_t record_current_frame = 0;

  // Interpreter frame: its code object, its caller, its last instruction and whether the frame was
  // entered from C (its callee, when not, was called without a new entry into the interpreter loop).
  size_t frame_code = 0;
  size_t frame_previous = 0;
  size_t frame_instruction = 0;
  size_t frame_is_entry = 0;
  size_t frame_align = 8;

  // Objects: the type pointer and the item count of every (variable-size) object.
  size_t object_type = 8;
  size_t object_size = 16;

  // Code object: names, first line, location table, and where its code units start (which is
  // also what a read of its fields spans).
  size_t code_filename = 0;
  size_t code_name = 0;
  size_t code_linetable = 0;
  size_t code_first_line = 0;
  size_t code_units = 0;
  size_t code_align = 8;
  // Bytes an inlined call or subscript leaves its caller's last instruction past the call.
  int64_t inlined_call_skip = 0;

  // str: its length and state word, the state's bit fields, and where each form keeps its text.
  size_t str_length = 16;
  size_t str_state = 32;
  unsigned str_kind_shift = 2;
  unsigned str_compact_bit = 5;
  unsigned str_ascii_bit = 6;
  // Negative when the version has no such bit (every string is ready).
  int str_ready_bit = 7;
  size_t str_ascii_header = 0;
  size_t str_compact_header = 0;
  size_t str_data = 0;

  // bytes: where its bytes start.
  size_t bytes_data = 0;

  // The type objects, known only once the interpreter is loaded.
  uintptr_t code_type = 0;
  uintptr_t str_type = 0;
  uintptr_t bytes_type = 0;
};

}  // namespace kestrivan::framedecode
