// The interpreter's own frame layout, for the few fields the frame hook reads on every call.
// Only .cpp files of this folder include this; their headers stay free of interpreter types.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <internal/pycore_frame.h>

#include <cstddef>
#include <cstdint>

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 11
#error "the frame hook is written for the CPython 3.11 frame layout"
#endif
#ifdef Py_TRACE_REFS
#error "interpreters built with Py_TRACE_REFS have a different object layout"
#endif

// Other threads read these fields through /proc/self/mem; a layout change must not pass silently.
static_assert(offsetof(_PyInterpreterFrame, f_code) == 32);
static_assert(offsetof(_PyInterpreterFrame, previous) == 48);
static_assert(offsetof(_PyInterpreterFrame, prev_instr) == 56);
static_assert(sizeof(_PyInterpreterFrame) == 80);
static_assert(offsetof(PyThreadState, cframe) == 56);
static_assert(offsetof(_PyCFrame, current_frame) == 8);
static_assert(offsetof(PyCodeObject, co_code_adaptive) == 184);

namespace kestrivan::pystack {

// Bytes from the first code unit to prev_instr: twice the last-instruction index, -2 before the
// first instruction ran.
inline int64_t get_bytecode_index(const _PyInterpreterFrame* frame) noexcept {
  const auto* code = reinterpret_cast<const char*>(frame->f_code->co_code_adaptive);
  return reinterpret_cast<const char*>(frame->prev_instr) - code;
}

}  // namespace kestrivan::pystack
