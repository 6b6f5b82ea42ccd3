#include "bindings/initialize.h"

#include <Python.h>
#include <stdlib.h>

#include "config/configuration.h"
#include "fork/fork.h"
#include "jobs/job.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/broken.h"
#include "core/util.h"
#include "pystack/frame_hook.h"
#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "pystack/function_ids.h"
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

void initialize(InitializationMode mode) {
  enable_tracking_on_thread_start();
  allocation::startup_environment_check();
  allocation::check_allocator_in_use();
  // Nothing initialisation allocates is recorded, whichever way it returns.
  const NoTracking no_tracking = prevent_tracking();

  if (is_parent_mode(mode)) {
    log::install();
    install_panic_hook();
  }

  Configuration& configuration = CONFIGURATION.get();
  if (mode == InitializationMode::ChildProcessPostFork && !configuration.is_child_process()) {
    panic("assertion failed: matches!(CONFIGURATION.mode, Mode :: ChildProcess { .. })");
  }

  // Programs this process starts must not get the library preloaded. os.environ keeps its copy.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("DYLD_INSERT_LIBRARIES");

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
  if (is_parent_mode(mode)) fork::register_fork_handlers();

  if (configuration.is_child_process()) {
    // Child side of the IPC and its exit hook: come with the parent/child protocol.
  } else {
    if (mode == InitializationMode::ParentProcessSingleJob) {
      register_shutdown_hook_for_process_mode();
      const ParentMode& parent = *configuration.parent();
      if (auto started = start_job(parent.job_id, parent.output_path); !started) {
        throw StartJobFailed{started.error().full()};
      }
    }
    // Parent side of the IPC into CHILD_PROCESS_MANAGER: comes with the parent/child protocol.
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
