// Small accessors into the interpreter, kept apart so that their build-time Python version can be
// checked against the running interpreter.
#pragma once

#include <cstdint>

struct _PyInterpreterFrame;
struct _object;

namespace kestrivan::pystack {

// The calling thread's innermost interpreter frame, or null when it runs no Python code.
_PyInterpreterFrame* get_current_python_frame() noexcept;
// A fresh code-object extra slot, without a free function.
int64_t get_python_code_index() noexcept;
// What the extra slot `index` of `code` holds, or null.
void* PyCode_GetExtraFast(_object* code, int64_t index) noexcept;
// `attribute` of the module `module` when the program has imported it (a new reference), else
// null, without importing it; needs the interpreter lock and leaves no error set.
_object* loaded_module_attribute(const char* module, const char* attribute) noexcept;
// What the calling thread may know of its own thread state without following a pointer of the
// interpreter's: the lock holder's state, the state the interpreter keeps for this thread, and
// whether finalization has begun. Finalization frees the states of daemon threads that still run C
// code without the lock, and the interpreter keeps answering the freed pointer to them.
struct OwnThreadState {
  uintptr_t holder = 0;
  uintptr_t mine = 0;
  bool finalizing = false;
  // The thread holds the interpreter lock through `mine`, which finalization has not freed: no
  // one else can end the thread's frames, so it may read them directly.
  bool holds_lock() const noexcept { return holder != 0 && holder == mine && !finalizing; }
};
OwnThreadState own_thread_state() noexcept;
// The main interpreter, which lives as long as the process; 0 before it exists.
uintptr_t main_interpreter() noexcept;
// The newest thread state `interp` lists (the list's head), read without its lock: a reader must
// treat it, and every state it leads to, as memory that may be freed under it.
uintptr_t first_thread_state(uintptr_t interp) noexcept;
// The interpreter's id for the calling thread, as thread states record it.
unsigned long own_thread_ident() noexcept;
// 1 when (major, minor) is the version of the interpreter headers this was compiled with.
int c_code_check_python_version(int major, int minor) noexcept;

}  // namespace kestrivan::pystack
