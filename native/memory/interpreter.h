// Running short Python texts from the library.
#pragma once

#include <Python.h>

namespace kestrivan {

// Compiles and evaluates `code` with the given namespaces; a new reference, or null with the
// Python error set. Unlike the interpreter's "run string" entry, this leaves the interpreter's
// record of an uncaught KeyboardInterrupt alone, so texts run at exit do not change how the
// process ends.
PyObject* run_python_text(const char* code, PyObject* globals, PyObject* locals);

}  // namespace kestrivan
