// The running interpreter's layout for the frame decoders: its facts come from this build's
// interpreter headers, its type addresses from the interpreter once it is loaded.
#pragma once

#include "core/error.h"
#include "framedecode/layout.h"

namespace kestrivan::pystack {

// Complete once `check_interpreter_layout` has succeeded; read on every walk.
const framedecode::InterpreterLayout& interpreter_layout() noexcept;

// Fills in the type addresses, then decodes objects the interpreter has just made (strings of
// each width, a code object and its location table, the calling thread's state and frame chain)
// and compares them with what the interpreter says they are. Needs the interpreter lock and a
// Python frame on the calling thread. The error says which fact differs.
Result<void> check_interpreter_layout();

}  // namespace kestrivan::pystack
