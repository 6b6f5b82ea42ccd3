#include "bindings/initialize.h"

#include <Python.h>
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "fork/fork.h"
#include "ipc/live.h"
#include "jobs/job.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/broken.h"
#include "core/descriptors.h"
#include "core/util.h"
#include "pystack/accessors.h"
#include "pystack/frame_hook.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "pystack/function_ids.h"
#include "pystack/thread_names.h"
#include "threads/native_threads.h"

namespace kestrivan {

namespace {

std::string compute_python_version() {
  PyGILState_STATE gil = PyGILState_Ensure();
  std::string version = Py_GetVersion();
  PyGILState_Release(gil);
  return version;
}

constinit LazyCell<std::string> PYTHON_VERSION{&compute_python_version};

// Initialisation stops at a failed job start and reports start_job's own text.
struct StartJobFailed {
  std::string text;
};

bool is_parent_mode(InitializationMode mode) { return mode != InitializationMode::ChildProcessPostFork; }

// What the launcher changed in the environment, so that the program gets back what it would have
// had under plain python. Fields separated by ';': "set=NAME" (added by the launcher), "was=NAME:HEX"
// (the launcher replaced the value whose bytes are HEX), "stack=BYTES" (the soft stack limit the
// launcher raised for the main thread).
constexpr const char* kLauncherVariable = "__KESTRIVAN_LAUNCHER";

std::string canonical_path(const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// `value` without the entries that name this library; nullopt when there were none.
std::optional<std::string> without_own_entry(const std::string& value) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&without_own_entry), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  const std::string own = canonical_path(info.dli_fname);
  std::string kept;
  bool removed = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of(": ", start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    if (!entry.empty() && !own.empty() && canonical_path(entry.c_str()) == own) {
      removed = true;
    } else if (!entry.empty()) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    start = end + 1;
  }
  if (!removed) return std::nullopt;
  return kept;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// New threads get the stack size they would have had before the launcher raised the limit
// (glibc derives the default from the limit the process started with).
void restore_default_thread_stack(std::string_view bytes) {
  size_t size = 0;
  for (char c : bytes) {
    if (c < '0' || c > '9') return;
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size = std::max<size_t>((size + page - 1) / page * page, PTHREAD_STACK_MIN);
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, size) == 0) (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

// The program's environment is what it would be under plain python: the library leaves it, and the
// launcher's settings, which it has read by now, go. Both the process environment and `os.environ`
// (a copy taken before the library was initialised) change, so that neither `subprocess` with the
// inherited environment nor one with a copy of `os.environ` preloads the library into a child.
void remove_launcher_environment() {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // name -> new value
  for (const char* name : {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (auto kept = without_own_entry(value)) {
      changes.emplace_back(name, kept->empty() ? std::nullopt : std::optional(*kept));
    }
  }
  if (const char* launcher = std::getenv(kLauncherVariable)) {
    std::string_view fields(launcher);
    changes.emplace_back(kLauncherVariable, std::nullopt);
    while (!fields.empty()) {
      size_t end = fields.find(';');
      std::string_view field = fields.substr(0, end);
      fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
      if (field.starts_with("set=")) {
        changes.emplace_back(std::string(field.substr(4)), std::nullopt);
      } else if (field.starts_with("was=")) {
        std::string_view rest = field.substr(4);
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        if (auto original = from_hex(rest.substr(colon + 1))) changes.emplace_back(std::string(rest.substr(0, colon)), original);
      } else if (field.starts_with("stack=")) {
        restore_default_thread_stack(field.substr(6));
      }
    }
  }
  if (changes.empty()) return;
  for (const auto& [name, value] : changes) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
  PyObject* environ = pystack::loaded_module_attribute("os", "environ");
  if (environ == nullptr) return;
  for (const auto& [name, value] : changes) {
    PyObject* key = PyUnicode_DecodeFSDefault(name.c_str());
    if (key == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (value) {
      PyObject* item = PyUnicode_DecodeFSDefaultAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
      if (item == nullptr || PyObject_SetItem(environ, key, item) != 0) PyErr_Clear();
      Py_XDECREF(item);
    } else if (PyMapping_HasKey(environ, key) && PyObject_DelItem(environ, key) != 0) {
      PyErr_Clear();
    }
    Py_DECREF(key);
  }
  Py_DECREF(environ);
}

// A forked child initialises itself from inside fork handling.
Result<void> initialize_forked_child() { return kestrivan_initialize(InitializationMode::ChildProcessPostFork); }

void initialize(InitializationMode mode) {
  enable_tracking_on_thread_start();
  allocation::startup_environment_check();
  allocation::check_allocator_in_use();
  // Nothing initialisation allocates is recorded, whichever way it returns.
  const NoTracking no_tracking = prevent_tracking();

  if (is_parent_mode(mode)) {
    keep_original_stderr();
    log::install();
    install_panic_hook();
  }

  Configuration& configuration = CONFIGURATION.get();
  if (mode == InitializationMode::ChildProcessPostFork && !configuration.is_child_process()) {
    panic("assertion failed: matches!(CONFIGURATION.mode, Mode :: ChildProcess { .. })");
  }

  remove_launcher_environment();

  UPDATE_STATE->start_thread(configuration);
  pystack::startup_environment_check();
  threads::startup_environment_check();
  pystack::set_native_thread_callstack_source(&threads::get_current_thread_callstack);
  (void)python_version();
  // Should profiling break, the interpreter gets its default frame evaluation back.
  PROFILING_BROKEN.set_on_broken(&pystack::schedule_reinstall_default_eval_function);
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    auto release = drop_guard(gil, [](PyGILState_STATE g) { PyGILState_Release(g); });
    pystack::install_custom_eval_function();
  }
  pystack::install_interpreter_sources();
  threads::set_starting_thread_name_source(&pystack::starting_thread_name);
  if (is_parent_mode(mode)) fork::register_fork_handlers(&initialize_forked_child, &ipc::prepare_for_fork);

  if (ChildProcessMode* child = configuration.child()) {
    ipc::run_ipc_child(*child);
    ipc::register_shutdown_hook();
  } else {
    if (mode == InitializationMode::ParentProcessSingleJob) {
      register_shutdown_hook_for_process_mode();
      const ParentMode& parent = *configuration.parent();
      if (auto started = start_job(parent.job_id, parent.output_path); !started) {
        throw StartJobFailed{started.error().full()};
      }
    }
    ipc::run_ipc_parent(configuration.parent()->ipc_directory.path);
  }
}

}  // namespace

const std::string& python_version() { return PYTHON_VERSION.force(); }


Result<void> kestrivan_initialize(InitializationMode mode) {
  try {
    initialize(mode);
    return {};
  } catch (const Panic& p) {
    return fail(p.message());
  } catch (const StartJobFailed& failed) {
    return fail(failed.text);
  }
}

}  // namespace kestrivan
