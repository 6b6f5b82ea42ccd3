// The two places where the memory state machinery needs the interpreter: waiting for the state
// thread without blocking it (it takes the interpreter lock to answer a dump), and asking IPython
// for notebook cells' display names. Registered at load time; storing two pointers is safe even
// in programs that are not Python, and the functions only run once Python has called in.
#include "memory/interpreter.h"

#include "core/log.h"
#include "memory/api.h"
#include "memory/state_thread.h"

namespace kestrivan {

PyObject* run_python_text(const char* code, PyObject* globals, PyObject* locals) {
  PyObject* compiled = Py_CompileString(code, "<kestrivan>", Py_file_input);
  if (compiled == nullptr) return nullptr;
  PyObject* result = PyEval_EvalCode(compiled, globals, locals);
  Py_DECREF(compiled);
  return result;
}

namespace {

void wait_without_interpreter_lock(void (*wait)(void*), void* context) {
  if (!Py_IsInitialized()) {
    wait(context);
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  Py_BEGIN_ALLOW_THREADS
  wait(context);
  Py_END_ALLOW_THREADS
  PyGILState_Release(gil);
}

constexpr const char* kDisplayNamesCode =
    "\nresult = {}\ntry:\n    ishell = get_ipython()\nexcept NameError:\n    # Not in Jupyter\n    ishell = None\n"
    "if ishell is not None:\n    for filename in files:\n        updated = ishell.compile.format_code_name(filename)\n"
    "        if updated is not None:\n            result[filename] = \" \".join(map(str, updated))\n";

std::string python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text = "unknown Python error";
  if (PyObject* shown = value ? PyObject_Str(value) : nullptr) {
    if (const char* utf8 = PyUnicode_AsUTF8(shown)) text = utf8;
    Py_DECREF(shown);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// Fills `out`; false with the Python error pending.
bool compute_display_names(const std::vector<std::string>& files, std::unordered_map<std::string, std::string>& out) {
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (!main_module) return false;
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  PyObject* locals = PyDict_New();
  PyObject* list = PyList_New(0);
  bool ok = locals && list;
  for (size_t i = 0; ok && i < files.size(); ++i) {
    PyObject* name = PyUnicode_DecodeUTF8(files[i].data(), static_cast<Py_ssize_t>(files[i].size()), "replace");
    ok = name && PyList_Append(list, name) == 0;
    Py_XDECREF(name);
  }
  ok = ok && PyDict_SetItemString(locals, "files", list) == 0;
  if (ok) {
    PyObject* ran = run_python_text(kDisplayNamesCode, globals, locals);
    ok = ran != nullptr;
    Py_XDECREF(ran);
  }
  if (ok) {
    PyObject* result = PyDict_GetItemString(locals, "result");  // borrowed
    if (!result || !PyDict_Check(result)) {
      PyErr_SetString(PyExc_KeyError, "not found");
      ok = false;
    } else {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (ok && PyDict_Next(result, &pos, &key, &value)) {
        const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        const char* v = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
        if (!k || !v) {
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "display names must be strings");
          ok = false;
        } else {
          out.emplace(k, v);
        }
      }
    }
  }
  Py_XDECREF(list);
  Py_XDECREF(locals);
  return ok;
}

std::unordered_map<std::string, std::string> display_names(const std::vector<std::string>& files) {
  std::unordered_map<std::string, std::string> names;
  if (!Py_IsInitialized()) return names;
  PyGILState_STATE gil = PyGILState_Ensure();
  if (!compute_display_names(files, names)) {
    KV_ERROR("kestrivan::memory::api", "=kestrivan=: {}", python_error_text());
    names.clear();
  }
  PyGILState_Release(gil);
  return names;
}

[[gnu::used]] const bool REGISTERED = [] {
  set_interpreter_releasing_wait(&wait_without_interpreter_lock);
  set_display_names_provider(&display_names);
  return true;
}();

}  // namespace

}  // namespace kestrivan
