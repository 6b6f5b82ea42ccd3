// The frame-evaluation hook: every Python frame the interpreter evaluates passes through it, which
// keeps the thread's ThreadStack in step with the interpreter's own frame chain.
#pragma once

namespace kestrivan::pystack {

// The running interpreter must be the version this library was built for. Panics otherwise.
void startup_environment_check();
// Requires the interpreter lock. Installs the hook on the main interpreter and checks that code
// objects keep the identities given to them.
void install_custom_eval_function();
// Puts the default evaluation back from a new thread: the caller may be anywhere, holding the
// interpreter lock or not. Frames already inside the hook still pop their entries.
void schedule_reinstall_default_eval_function() noexcept;
// Hands the interpreter-facing pieces to the code that needs them without depending on the
// interpreter: source lines come from Python's linecache, and recorded allocations are attributed
// to the thread's tracked call stack.
void install_interpreter_sources() noexcept;

}  // namespace kestrivan::pystack
