/*
 * Builds the frame decoders' interpreter layout from this build's interpreter headers at compile
 * time, then verifies it against the running interpreter before walks rely on it. Offsets,
 * alignments and string-state bit positions sit in a constant-initialised global.
 * check_interpreter_layout adds the code, str and bytes type addresses and asks the decoders
 * whether the layout is usable. It then decodes fresh strings and the calling thread's own state
 * and frame chain through direct memory, comparing each value with what the C API reports; the
 * first mismatch becomes the error.
 */
#include "pystack/interpreter_layout.h"

#include <string.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "framedecode/decode.h"
#include "pystack/accessors.h"
#include "pystack/python_internals.h"

#include <internal/pycore_code.h>

namespace kestrivan::pystack {

namespace {

using framedecode::InterpreterLayout;

// Every value is an offsetof, sizeof or alignof over the interpreter's own structures, so a header
// change moves the layout with it; the type addresses are left unset because they exist only at
// run time.
constexpr InterpreterLayout facts_of_this_build() {
  InterpreterLayout layout;
  layout.thread_next = offsetof(PyThreadState, next);
  layout.thread_interp = offsetof(PyThreadState, interp);
  layout.thread_frame_record = offsetof(PyThreadState, cframe);
  layout.thread_native_id = offsetof(PyThreadState, native_thread_id);
  layout.thread_ident = offsetof(PyThreadState, thread_id);
  // A thread state is read only up to the end of native_thread_id, not as the whole structure.
  layout.thread_read_size = offsetof(PyThreadState, native_thread_id) + sizeof(unsigned long);
  layout.thread_align = alignof(PyThreadState);
  layout.record_current_frame = offsetof(_PyCFrame, current_frame);
  layout.frame_code = offsetof(_PyInterpreterFrame, f_code);
  layout.frame_previous = offsetof(_PyInterpreterFrame, previous);
  layout.frame_instruction = offsetof(_PyInterpreterFrame, prev_instr);
  layout.frame_is_entry = offsetof(_PyInterpreterFrame, is_entry);
  layout.frame_align = alignof(_PyInterpreterFrame);
  layout.object_type = offsetof(PyObject, ob_type);
  layout.object_size = offsetof(PyVarObject, ob_size);
  layout.code_filename = offsetof(PyCodeObject, co_filename);
  layout.code_name = offsetof(PyCodeObject, co_name);
  layout.code_linetable = offsetof(PyCodeObject, co_linetable);
  layout.code_first_line = offsetof(PyCodeObject, co_firstlineno);
  layout.code_units = offsetof(PyCodeObject, co_code_adaptive);
  layout.code_align = alignof(PyCodeObject);
  // The interpreter inlines Python-to-Python calls (CALL) and __getitem__ calls (BINARY_SUBSCR);
  // both leave the caller's last instruction on the last unit of the instruction's inline cache.
  layout.inlined_call_skip = INLINE_CACHE_ENTRIES_CALL * sizeof(_Py_CODEUNIT);
  // The state word's fields in declaration order: interned:2, kind:3, compact:1, ascii:1, ready:1.
  layout.str_length = offsetof(PyASCIIObject, length);
  // Following that declaration order, kind starts after the two interned bits (shift 2) and takes
  // three bits, so compact is bit 5, ascii bit 6 and ready bit 7.
  layout.str_state = offsetof(PyASCIIObject, state);
  layout.str_kind_shift = 2;
  layout.str_compact_bit = 5;
  layout.str_ascii_bit = 6;
  layout.str_ready_bit = 7;
  // In CPython a compact ASCII string's characters follow the ASCII header, other compact strings'
  // follow the compact header, and non-compact strings reach theirs through the data pointer.
  layout.str_ascii_header = sizeof(PyASCIIObject);
  layout.str_compact_header = sizeof(PyCompactUnicodeObject);
  layout.str_data = offsetof(PyUnicodeObject, data);
  layout.bytes_data = offsetof(PyBytesObject, ob_sval);
  return layout;
}

// A single skip value serves both inlined instructions, which holds only while their inline caches
// have the same number of entries.
static_assert(INLINE_CACHE_ENTRIES_BINARY_SUBSCR == INLINE_CACHE_ENTRIES_CALL);
// The decoders keep the outermost 2000 frames, the limit own_frames_callstack promises its
// callers.
static_assert(framedecode::kKeptFrames == 2000);
// The decoders' field reads assume an 8-byte Py_ssize_t and a 4-byte int.
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(int) == 4);

// Written once, before the first walk; a constant-initialised global, as the allocation path needs.
constinit InterpreterLayout LAYOUT = facts_of_this_build();

// Each decoded fact against the interpreter's own answer; the first that differs is the error.
struct Checks {
  // Empty while every check has passed; once set it keeps the first failure, so later failures do
  // not overwrite it.
  std::string failed;
  void expect(bool ok, std::string_view what) {
    if (!ok && failed.empty()) failed = what;
  }
};

void check_strings(const InterpreterLayout& layout, Checks& checks) {
  // ASCII and non-ASCII samples, so read_str is exercised on each character width the interpreter
  // stores strings in.
  const char* const samples[] = {"ascii", "caf\xc3\xa9", "\xe2\x82\xac uro", "\xf0\x9f\x98\x80 smile"};
  for (const char* text : samples) {
    PyObject* object = PyUnicode_FromString(text);
    // A sample that cannot be made is itself the error; its exception is cleared so none is left
    // pending.
    if (object == nullptr) {
      PyErr_Clear();
      checks.expect(false, "a string could not be made");
      return;
    }
    // DirectMemory reads the live object in place; the decoded text must equal the UTF-8 the
    // string was made from.
    const auto decoded = framedecode::read_str(layout, framedecode::DirectMemory{}, reinterpret_cast<uintptr_t>(object));
    checks.expect(decoded && *decoded == text, fmt::format("the text of the str \"{}\"", text));
    Py_DECREF(object);
  }
}

void check_chain(const InterpreterLayout& layout, Checks& checks) {
  // The same thread state is seen twice: as raw bytes decoded with the layout's offsets, and as
  // the C structure those decoded values are compared against.
  const auto* state = reinterpret_cast<const unsigned char*>(PyThreadState_Get());
  PyThreadState* thread = PyThreadState_Get();
  checks.expect(framedecode::field<uintptr_t>(state, layout.thread_interp) == reinterpret_cast<uintptr_t>(thread->interp),
                "a thread state's interpreter");
  checks.expect(framedecode::field<unsigned long>(state, layout.thread_ident) == PyThread_get_thread_ident(),
                "a thread state's thread id");
  const auto record = framedecode::field<uintptr_t>(state, layout.thread_frame_record);
  _PyInterpreterFrame* frame = get_current_python_frame();
  if (frame == nullptr) {
    checks.expect(false, "no Python frame to check a chain on");
    return;
  }
  // A negative record_current_frame means the record is itself the innermost frame, as in
  // innermost_frame_of.
  const uintptr_t innermost = layout.record_current_frame < 0
                                  ? record
                                  : framedecode::field<uintptr_t>(reinterpret_cast<const unsigned char*>(record),
                                                                  static_cast<size_t>(layout.record_current_frame));
  checks.expect(innermost == reinterpret_cast<uintptr_t>(frame), "a thread's innermost frame");
  std::vector<framedecode::RawFrame> raw;
  std::vector<framedecode::WalkedFrame> walked;
  size_t length = 0;
  framedecode::CodeHeaders headers(false);
  const framedecode::DirectMemory memory;
  // The chain is read and checked as a sampled walk does it, but through direct memory; only the
  // first walked frame, expected to be the current one, is compared below.
  const bool read = framedecode::read_chain(layout, memory, innermost, raw, length) &&
                    framedecode::check_frames(layout, memory, headers, raw, walked);
  checks.expect(read && !walked.empty(), "a thread's frame chain");
  if (!read || walked.empty()) return;
  PyCodeObject* code = frame->f_code;
  checks.expect(walked.front().code == reinterpret_cast<uintptr_t>(code), "a frame's code object");
  checks.expect(walked.front().key.first_line == code->co_firstlineno, "a code object's first line");
  // The decoded instruction offset must equal what get_bytecode_index computes for the same frame.
  checks.expect(walked.front().offset == get_bytecode_index(frame), "a frame's instruction");
  const auto name = framedecode::read_str(layout, memory, walked.front().key.name);
  const char* expected = PyUnicode_AsUTF8(code->co_name);
  checks.expect(name && expected != nullptr && *name == expected, "a code object's name");
  // PyUnicode_AsUTF8 leaves an exception set when it fails; it is cleared so the check leaves no
  // error pending.
  if (expected == nullptr) PyErr_Clear();
  const auto linetable = framedecode::read_linetable(layout, memory, walked.front().key);
  // co_linetable is a bytes object, and the decoded table must match its bytes exactly, length
  // included.
  const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(code->co_linetable));
  checks.expect(linetable && linetable->table == std::vector<uint8_t>(bytes, bytes + PyBytes_GET_SIZE(code->co_linetable)),
                "a code object's location table");
}

}  // namespace

const InterpreterLayout& interpreter_layout() noexcept { return LAYOUT; }

// The type addresses are written into the global here, before the first walk; layout_is_usable
// then rejects a layout the decoders cannot work with before any object is decoded.
Result<void> check_interpreter_layout() {
  LAYOUT.code_type = reinterpret_cast<uintptr_t>(&PyCode_Type);
  LAYOUT.str_type = reinterpret_cast<uintptr_t>(&PyUnicode_Type);
  LAYOUT.bytes_type = reinterpret_cast<uintptr_t>(&PyBytes_Type);
  if (!framedecode::layout_is_usable(LAYOUT)) return fail("the interpreter's layout does not fit the frame decoders");
  Checks checks;
  check_strings(LAYOUT, checks);
  check_chain(LAYOUT, checks);
  if (!checks.failed.empty()) return fail(fmt::format("the interpreter's objects are not laid out as this build expects: {}", checks.failed));
  return {};
}

}  // namespace kestrivan::pystack
