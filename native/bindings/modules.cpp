// The four extension modules. Thin: argument conversion and error translation only.
#include <pybind11/pybind11.h>

#include <pybind11/stl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bindings/initialize.h"
#include "config/configuration.h"
#include "core/broken.h"
#include "fork/fork.h"
#include "ipc/live.h"
#include "jobs/job.h"
#include "memory/api.h"
#include "archive/unpack.h"
#include "config/credentials.h"
#include "core/descriptors.h"
#include "core/panic.h"
#include "pystack/main_program.h"

namespace py = pybind11;
using kestrivan::InitializationMode;

namespace {

// Gives the qualified name used both by __repr__ and, after the dot, as the class attribute name;
// the last return is reached only by a value that matches none of the three enumerators.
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
  // The int is built so that int comparisons use Python's own equality, e.g.
  // ParentProcessMultipleJobs == 1 gives True. same == equal turns one equality test into the
  // answer for either == or !=.
  py::int_ value(static_cast<int>(self));
  if (py::isinstance<InitializationMode>(other)) {
    bool same = other.cast<InitializationMode>() == self;
    return py::bool_(same == equal);
  }
  // PyLong_Check also accepts bool, so a mode compares equal to True exactly when its value is 1.
  if (PyLong_Check(other.ptr())) {
    bool same = value.equal(other);
    return py::bool_(same == equal);
  }
  // Returning NotImplemented lets Python try the other operand's reflected method, then fall back
  // to identity.
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// Defined through the C API so run_as_main receives the fastcall argument vector directly. The
// cast through void (*)() converts between unrelated function pointer types, and the struct has
// static storage because the function object keeps pointing at it.
PyMethodDef RUN_AS_MAIN_DEF = {
    "run_as_main", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&kestrivan::pystack::run_as_main)),
    METH_FASTCALL,
    "run_as_main(code, globals) or run_as_main(callable, args): runs the profiled program as the\n"
    "interpreter's outermost code, without the launcher's frames."};

constexpr const char* kInitializeDoc =
    "Minimal initialization, just enough that we can get some logging going in\n"
    "case things go wrong, and to do some other initialization. Call from Python\n"
    "on startup.";

}  // namespace

PYBIND11_MODULE(_kestrivan_setup, m) {
  py::options options;
  // Suppresses pybind11's generated signature line, so each docstring is exactly the text given.
  options.disable_function_signatures();
  // A plain class rather than an enum binding; the methods below give it int conversion, hashing
  // and equality by hand.
  py::class_<InitializationMode> cls(m, "InitializationMode");
  cls.def("__repr__", &mode_name)
      .def("__int__", [](InitializationMode self) { return static_cast<int>(self); })
      .def("__hash__", [](InitializationMode self) { return static_cast<int>(self); })
      .def("__eq__", [](InitializationMode self, py::handle other) { return compare(self, other, true); })
      .def("__ne__", [](InitializationMode self, py::handle other) { return compare(self, other, false); });
  // Each enumerator becomes a class attribute named by the text after the dot, e.g.
  // "InitializationMode.ChildProcessPostFork" yields InitializationMode.ChildProcessPostFork.
  for (auto mode : {InitializationMode::ParentProcessSingleJob, InitializationMode::ParentProcessMultipleJobs,
                    InitializationMode::ChildProcessPostFork}) {
    std::string name = mode_name(mode);
    cls.attr(name.substr(name.find('.') + 1).c_str()) = py::cast(mode);
  }

  m.def(
      "kestrivan_initialize",
      [](InitializationMode mode) {
        auto result = kestrivan::kestrivan_initialize(mode);
        // A failed Result is raised as RuntimeError carrying the error's full text, causes
        // included.
        if (!result) throw std::runtime_error(result.error().full());
      },
      py::arg("mode"), kInitializeDoc);

  m.def("original_stderr", &kestrivan::original_stderr,
        "The descriptor of the standard error the program started with, kept for the profiler's summary.");
  // reinterpret_steal takes over the new reference; no self object or module is bound to the
  // function.
  m.add_object("run_as_main", py::reinterpret_steal<py::object>(PyCFunction_NewEx(&RUN_AS_MAIN_DEF, nullptr, nullptr)));

  m.def(
      "store_api_token",
      [](const std::string& access_key, const std::string& access_secret) {
        auto path = kestrivan::get_api_token_filepath();
        if (!path) throw std::runtime_error(path.error().full());
        // store_api_token_in_file panics when the read-back differs from what was written; that
        // panic is caught here and reaches Python as RuntimeError. On success the token file's
        // path is returned.
        try {
          auto stored = kestrivan::store_api_token_in_file(*path, access_key, access_secret);
          if (!stored) throw std::runtime_error(stored.error().full());
        } catch (const kestrivan::Panic& p) {
          throw std::runtime_error(p.message());
        }
        return path->string();
      },
      py::arg("access_key"), py::arg("access_secret"), "Python API for storing an API token on the filesystem.");

  m.def(
      "unpack_report",
      [](const std::string& archive_path, const std::string& key_text, const std::string& directory,
         uint64_t max_bytes) {
        // The interpreter lock is released for the whole decrypt-and-unpack; the guard takes it
        // back while the exceptions below unwind, before pybind11 translates them.
        py::gil_scoped_release release;
        int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(archive_path + ": " + std::strerror(errno));
        // The descriptor is closed right after the unpack returns, before its result is checked,
        // so no path leaks it.
        auto unpacked = kestrivan::archive::unpack_into_new_or_existing(key_text, fd, directory, {max_bytes});
        ::close(fd);
        if (!unpacked) throw std::runtime_error(unpacked.error().full());
      },
      py::arg("archive_path"), py::arg("key_text"), py::arg("directory"), py::arg("max_bytes"),
      "Decrypt a downloaded report archive with its decryption key and unpack it into a directory (created if\n"
      "missing), writing at most max_bytes; on failure nothing of it is left.");
}

PYBIND11_MODULE(_kestrivan_jobs, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Job lifecycle of the profiler.";

  m.def(
      "set_job_id",
      [](std::optional<std::string> job_id) {
        // JOB_SESSION is never waited for while holding the interpreter lock.
        py::gil_scoped_release release;
        kestrivan::set_job_id(std::move(job_id));
      },
      py::arg("job_id"), "Set the job ID for the current job. Called from kestrivan/api.py.");
  m.def(
      "start_job",
      [](std::optional<std::string> job_id, py::object output_path) {
        // Any path-like object is accepted through os.fspath; None leaves the job without an
        // explicit output path.
        std::optional<std::filesystem::path> path;
        if (!output_path.is_none()) {
          path = std::filesystem::path(py::str(py::module_::import("os").attr("fspath")(output_path)).cast<std::string>());
        }
        // Declared outside the released block, so the error is raised only after the interpreter
        // lock is held again.
        kestrivan::Result<void> started;
        {
          py::gil_scoped_release release;
          started = kestrivan::start_job(std::move(job_id), std::move(path));
        }
        if (!started) throw std::runtime_error(started.error().full());
      },
      py::arg("job_id"), py::arg("output_path") = py::none(), "Start a new job, the Python API.");
  m.def(
      "finish_job",
      [] {
        // When profiling is marked broken, finishing does nothing at all.
        if (kestrivan::PROFILING_BROKEN.is_broken()) return;
        // Also the exit hook: the program's exit status must survive the report.
        kestrivan::pystack::KeepUnhandledInterrupt keep;
        py::gil_scoped_release release;
        kestrivan::finish_job();
      },
      "Finish the current job.");
  m.def(
      "job_status",
      [] {
        // Outside a job, only in_job is present. A registered job without a download key gives
        // None, and an unregistered job shows "N/A" for both keys.
        kestrivan::JobStatus status;
        {
          py::gil_scoped_release release;
          status = kestrivan::job_status();
        }
        py::dict result;
        result["in_job"] = status.in_job;
        if (!status.in_job) return result;
        result["id"] = status.id;
        result["peak_memory_kb"] = status.peak_memory_kb;
        if (status.registered) {
          result["download_key"] = status.download_key ? py::object(py::str(*status.download_key)) : py::none();
          result["decryption_key"] = status.decryption_key;
        } else {
          result["download_key"] = "N/A";
          result["decryption_key"] = "N/A";
        }
        return result;
      },
      "Get the job status.");
  m.def(
      "abort_profiling", [] { kestrivan::UPDATE_STATE->abort_profiling(); }, "Completely shut down profiling.");
  m.def(
      "is_parent_process", [] { return !kestrivan::CONFIGURATION->is_child_process(); }, "Are we parent process?");
}

namespace {

// subprocess runs the before-fork hooks when it has a preexec_fn to call, and that child execs a
// moment later: like every other launch it must stay an unprofiled copy, never a reporting child.
bool forking_to_launch_a_program() {
  // Only the innermost Python frame is inspected; with no Python frame running, the fork is not
  // treated as a launch.
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  // PyFrame_GetCode returns a new reference, released below on both paths.
  PyCodeObject* code = PyFrame_GetCode(frame);
  const char* name = PyUnicode_AsUTF8(code->co_name);
  const char* file = PyUnicode_AsUTF8(code->co_filename);
  bool launching = false;
  // When either name cannot be converted, the pending Python error is cleared so the hook does not
  // return with an exception set.
  if (name != nullptr && file != nullptr) {
    const std::string_view path(file);
    // A path matches as a bare file name or after a slash, e.g. "/usr/lib/python3/subprocess.py"
    // matches but "mysubprocess.py" does not.
    launching = std::string_view(name) == "_execute_child" &&
                (path == "subprocess.py" || path.ends_with("/subprocess.py"));
  } else {
    PyErr_Clear();
  }
  Py_DECREF(code);
  return launching;
}

}  // namespace

PYBIND11_MODULE(_kestrivan_fork, m) {
  m.doc() = "Fork handling of the profiler.";
  m.def("before_fork_without_execve", [] {
    // Forks made by subprocess to launch a program skip the profiler's before-fork step entirely.
    if (!forking_to_launch_a_program()) kestrivan::fork::before_fork_without_execve();
  });
}

PYBIND11_MODULE(_kestrivan_child_ipc, m) {
  m.doc() = "Child-process side of the profiler's IPC.";
  m.def("clear_child_ipc_queue", [] { kestrivan::ipc::clear_child_ipc_queue(); },
        "At exit: let the IPC thread send what is queued to the parent, waiting about a second at most.");
}
