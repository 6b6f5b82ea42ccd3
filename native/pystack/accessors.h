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
// 1 when (major, minor) is the version of the interpreter headers this was compiled with.
int c_code_check_python_version(int major, int minor) noexcept;

}  // namespace kestrivan::pystack
