#include <string>
#include <string_view>

#include "core/util.h"
#include "memory/api.h"
#include "memtrack/callstack.h"
#include "pystack/frame_hook.h"
#include "pystack/function_ids.h"
#include "pystack/python_internals.h"

namespace kestrivan::pystack {

namespace {

// A thread without a Python thread state of its own (the memory state thread, which writes the
// reports) would have one created and destroyed around every call, each time with a fresh frame
// stack mapped and unmapped: most of the cost of a report's source lines. It keeps one for its
// life instead, between calls without the interpreter lock.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool KEEPS_THREAD_STATE = false;

void keep_a_thread_state() {
  if (KEEPS_THREAD_STATE) return;
  KEEPS_THREAD_STATE = true;
  if (PyGILState_GetThisThreadState() != nullptr) return;
  (void)PyGILState_Ensure();
  (void)PyEval_SaveThread();
}

// Python's linecache.getline(filename, line); any Python error gives the empty line. Python's own
// module caches the files.
std::string linecache_getline(std::string_view filename, uint32_t line) {
  if (line == 0 || !Py_IsInitialized()) return {};
  keep_a_thread_state();
  PyGILState_STATE gil = PyGILState_Ensure();
  auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
  std::string out;
  PyObject* module = PyImport_ImportModule("linecache");
  PyObject* getline = module != nullptr ? PyObject_GetAttrString(module, "getline") : nullptr;
  PyObject* result = nullptr;
  if (getline != nullptr) {
    result = PyObject_CallFunction(getline, "s#k", filename.data(), static_cast<Py_ssize_t>(filename.size()),
                                   static_cast<unsigned long>(line));
  }
  PyObject* text = result != nullptr ? PyObject_Str(result) : nullptr;
  Py_ssize_t size = 0;
  if (const char* data = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr) {
    out.assign(data, static_cast<size_t>(size));
  }
  Py_XDECREF(text);
  Py_XDECREF(result);
  Py_XDECREF(getline);
  Py_XDECREF(module);
  PyErr_Clear();
  return out;
}

}  // namespace

void install_interpreter_sources() noexcept {
  set_source_line_provider(&linecache_getline);
  set_callstack_fingerprint_source(&get_current_thread_callstack_fingerprint);
}

}  // namespace kestrivan::pystack
