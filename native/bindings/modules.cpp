// The four extension modules. Thin: argument conversion and error translation only.
#include <pybind11/pybind11.h>

#include "bindings/initialize.h"
#include "config/credentials.h"
#include "core/panic.h"

namespace py = pybind11;
using kestrivan::InitializationMode;

namespace {

const char* mode_name(InitializationMode mode) {
  switch (mode) {
    case InitializationMode::ParentProcessSingleJob: return "InitializationMode.ParentProcessSingleJob";
    case InitializationMode::ParentProcessMultipleJobs: return "InitializationMode.ParentProcessMultipleJobs";
    case InitializationMode::ChildProcessPostFork: return "InitializationMode.ChildProcessPostFork";
  }
  return "InitializationMode.?";
}

// ==/!= take an int or another mode; anything else, and ordering, is NotImplemented.
py::object compare(InitializationMode self, const py::handle& other, bool equal) {
  py::int_ value(static_cast<int>(self));
  if (py::isinstance<InitializationMode>(other)) {
    bool same = other.cast<InitializationMode>() == self;
    return py::bool_(same == equal);
  }
  if (PyLong_Check(other.ptr())) {
    bool same = value.equal(other);
    return py::bool_(same == equal);
  }
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

constexpr const char* kInitializeDoc =
    "Minimal initialization, just enough that we can get some logging going in\n"
    "case things go wrong, and to do some other initialization. Call from Python\n"
    "on startup.";

}  // namespace

PYBIND11_MODULE(_kestrivan_setup, m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<InitializationMode> cls(m, "InitializationMode");
  cls.def("__repr__", &mode_name)
      .def("__int__", [](InitializationMode self) { return static_cast<int>(self); })
      .def("__hash__", [](InitializationMode self) { return static_cast<int>(self); })
      .def("__eq__", [](InitializationMode self, py::handle other) { return compare(self, other, true); })
      .def("__ne__", [](InitializationMode self, py::handle other) { return compare(self, other, false); });
  for (auto mode : {InitializationMode::ParentProcessSingleJob, InitializationMode::ParentProcessMultipleJobs,
                    InitializationMode::ChildProcessPostFork}) {
    std::string name = mode_name(mode);
    cls.attr(name.substr(name.find('.') + 1).c_str()) = py::cast(mode);
  }

  m.def(
      "kestrivan_initialize",
      [](InitializationMode mode) {
        auto result = kestrivan::kestrivan_initialize(mode);
        if (!result) throw std::runtime_error(result.error().full());
      },
      py::arg("mode"), kInitializeDoc);

  m.def(
      "store_api_token",
      [](const std::string& access_key, const std::string& access_secret) {
        auto path = kestrivan::get_api_token_filepath();
        if (!path) throw std::runtime_error(path.error().full());
        try {
          auto stored = kestrivan::store_api_token_in_file(*path, access_key, access_secret);
          if (!stored) throw std::runtime_error(stored.error().full());
        } catch (const kestrivan::Panic& p) {
          throw std::runtime_error(p.message());
        }
        return path->string();
      },
      py::arg("access_key"), py::arg("access_secret"), "Python API for storing an API token on the filesystem.");
}

PYBIND11_MODULE(_kestrivan_jobs, m) { m.doc() = "Job lifecycle of the profiler."; }

PYBIND11_MODULE(_kestrivan_fork, m) { m.doc() = "Fork handling of the profiler."; }

PYBIND11_MODULE(_kestrivan_child_ipc, m) { m.doc() = "Child-process side of the profiler's IPC."; }
