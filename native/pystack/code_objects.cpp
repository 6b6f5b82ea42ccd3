#include "pystack/code_objects.h"

#include <algorithm>

#include <string>

#include "core/panic.h"
#include "pystack/accessors.h"
#include "pystack/function_ids.h"
#include "pystack/python_internals.h"

namespace kestrivan::pystack {

constinit std::atomic<int64_t> PYCODE_INDEX{-1};
constinit std::atomic<bool> EXTRA_LAYOUT_KNOWN{false};

namespace {

// Names may hold lone surrogates (undecodable file names); those become replacement marks.
std::string lossy_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace

std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) noexcept {
  void* slot = PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code), PYCODE_INDEX.load(std::memory_order_relaxed));
  if (slot == nullptr) return std::nullopt;
  return FunctionId::make(reinterpret_cast<uintptr_t>(slot) - 1);
}

FunctionId set_code_object_function_id(const NoTracking& guard, PyCodeObject* code) {
  std::string filename = lossy_utf8(code->co_filename);
  std::string function_name = lossy_utf8(code->co_name);
  int32_t first_line = code->co_firstlineno;
  FunctionId id = calculate_and_register_function_id(guard, std::move(filename), std::move(function_name), first_line,
                                                     linetable_from_code(code));
  uint64_t stored = id.as_u64() == UINT64_MAX ? UINT64_MAX : id.as_u64() + 1;
  const auto index = PYCODE_INDEX.load(std::memory_order_relaxed);
  if (code->co_extra == nullptr && index >= 0 && EXTRA_LAYOUT_KNOWN.load(std::memory_order_relaxed)) {
    // The interpreter would size the array for every index requested so far, and then call the
    // free function of each later index with null for every code object the profiler touched. An
    // array that ends at our slot leaves other users' slots to be created by their own writes.
    auto* extra = static_cast<Py_ssize_t*>(PyMem_Malloc(sizeof(Py_ssize_t) + (index + 1) * sizeof(void*)));
    if (extra != nullptr) {
      extra[0] = index + 1;
      std::fill_n(reinterpret_cast<void**>(extra + 1), index + 1, nullptr);
      code->co_extra = extra;
    }
  }
  int result = _PyCode_SetExtra(reinterpret_cast<PyObject*>(code),
                                static_cast<Py_ssize_t>(PYCODE_INDEX.load(std::memory_order_relaxed)),
                                reinterpret_cast<void*>(static_cast<uintptr_t>(stored)));
  KV_ASSERT(result == 0);
  return id;
}

Linetable linetable_from_code(PyCodeObject* code) {
  Linetable linetable;
  PyObject* table = code->co_linetable;
  if (table != nullptr && PyBytes_Check(table)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(table));
    linetable.table.assign(data, data + PyBytes_GET_SIZE(table));
  }
  linetable.function_line_number = code->co_firstlineno;
  return linetable;
}

}  // namespace kestrivan::pystack
