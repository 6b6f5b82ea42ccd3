#include <string>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "memory/api.h"
#include "memtrack/callstack.h"
#include "pystack/accessors.h"
#include "pystack/frame_hook.h"
#include "pystack/function_ids.h"
#include "pystack/python_internals.h"
#include "pystack/thread_names.h"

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

// Python's linecache.getlines(filename): every line of the file, read once for a whole report
// (getline is getlines indexed). Any Python error gives no lines.
std::vector<std::string> linecache_getlines(std::string_view filename) {
  std::vector<std::string> out;
  if (!Py_IsInitialized()) return out;
  keep_a_thread_state();
  PyGILState_STATE gil = PyGILState_Ensure();
  auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
  PyObject* module = PyImport_ImportModule("linecache");
  PyObject* getlines = module != nullptr ? PyObject_GetAttrString(module, "getlines") : nullptr;
  PyObject* result = nullptr;
  if (getlines != nullptr) {
    result = PyObject_CallFunction(getlines, "s#", filename.data(), static_cast<Py_ssize_t>(filename.size()));
  }
  PyObject* lines = result != nullptr ? PySequence_Fast(result, "") : nullptr;
  const Py_ssize_t count = lines != nullptr ? PySequence_Fast_GET_SIZE(lines) : 0;
  out.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // As getline hands its line to str().
    PyObject* text = PyObject_Str(PySequence_Fast_GET_ITEM(lines, i));
    Py_ssize_t size = 0;
    const char* data = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    out.emplace_back(data != nullptr ? std::string(data, static_cast<size_t>(size)) : std::string());
    Py_XDECREF(text);
    PyErr_Clear();
  }
  Py_XDECREF(lines);
  Py_XDECREF(result);
  Py_XDECREF(getlines);
  Py_XDECREF(module);
  PyErr_Clear();
  return out;
}

// A str as UTF-8 (undecodable characters replaced); absent for anything else.
std::optional<std::string> utf8_of(PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  if (bytes == nullptr) return std::nullopt;
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

bool ascii_equals(PyObject* text, const char* expected) {
  return text != nullptr && PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

// threading's Thread.start, whose first argument is the Thread being started.
bool is_thread_start(PyCodeObject* code) {
  if (code->co_argcount < 1 || !ascii_equals(code->co_name, "start")) return false;
  Py_ssize_t size = 0;
  const char* file = PyUnicode_Check(code->co_filename) ? PyUnicode_AsUTF8AndSize(code->co_filename, &size) : nullptr;
  if (file == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view path(file, static_cast<size_t>(size));
  return path == "threading.py" || path.ends_with("/threading.py");
}

}  // namespace

std::optional<std::string> starting_thread_name() {
  if (!Py_IsInitialized() || PyGILState_Check() == 0) return std::nullopt;
  PyThreadState* state = _PyThreadState_UncheckedGet();
  if (state == nullptr || state->cframe == nullptr) return std::nullopt;
  _PyInterpreterFrame* frame = state->cframe->current_frame;
  if (frame == nullptr || frame->f_code == nullptr || !is_thread_start(frame->f_code)) return std::nullopt;
  PyObject* self = frame->localsplus[0];
  if (self == nullptr) return std::nullopt;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* name = PyObject_GetAttrString(self, "_name");
  std::optional<std::string> out = utf8_of(name);
  Py_XDECREF(name);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return out;
}

std::vector<std::pair<uint64_t, std::string>> live_thread_names() {
  std::vector<std::pair<uint64_t, std::string>> out;
  if (!Py_IsInitialized()) return out;
  keep_a_thread_state();
  PyGILState_STATE gil = PyGILState_Ensure();
  auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
  // threading's own table, read without importing the module into a program that never did.
  PyObject* active = loaded_module_attribute("threading", "_active");
  // A copy of the values: reading attributes may run code that changes the table.
  PyObject* threads = active != nullptr && PyDict_Check(active) ? PyDict_Values(active) : nullptr;
  for (Py_ssize_t i = 0; threads != nullptr && i < PyList_GET_SIZE(threads); ++i) {
    PyObject* thread = PyList_GET_ITEM(threads, i);
    PyObject* native_id = PyObject_GetAttrString(thread, "_native_id");
    PyObject* name = PyObject_GetAttrString(thread, "_name");
    if (native_id != nullptr && PyLong_Check(native_id)) {
      const unsigned long long id = PyLong_AsUnsignedLongLong(native_id);
      std::optional<std::string> text = utf8_of(name);
      if (!PyErr_Occurred() && text) out.emplace_back(static_cast<uint64_t>(id), std::move(*text));
    }
    Py_XDECREF(name);
    Py_XDECREF(native_id);
    PyErr_Clear();
  }
  Py_XDECREF(threads);
  Py_XDECREF(active);
  PyErr_Clear();
  return out;
}

void install_interpreter_sources() noexcept {
  set_source_line_provider(&linecache_getline);
  set_source_file_provider(&linecache_getlines);
  set_callstack_fingerprint_source(&get_current_thread_callstack_fingerprint);
}

}  // namespace kestrivan::pystack
