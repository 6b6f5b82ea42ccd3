#include "bindings/initialize.h"

#include <Python.h>
#include <stdlib.h>

#include "config/configuration.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"

namespace kestrivan {

namespace {

std::string compute_python_version() {
  PyGILState_STATE gil = PyGILState_Ensure();
  std::string version = Py_GetVersion();
  PyGILState_Release(gil);
  return version;
}

constinit LazyCell<std::string> PYTHON_VERSION{&compute_python_version};

bool is_parent_mode(InitializationMode mode) { return mode != InitializationMode::ChildProcessPostFork; }

void initialize(InitializationMode mode) {
  // Steps that come with the allocator interposition: enable tracking for this thread, check
  // that malloc is glibc's, and hold a no-tracking guard for the rest of initialisation.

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

  // Memory state thread: comes with the memory state thread.
  // Interpreter version check: comes with the frame hook.
  // Native-thread check: comes with thread-creation interposition.
  (void)python_version();
  // Frame-evaluation hook install: comes with the frame hook.
  // Fork handlers (parent modes): come with fork handling.

  if (configuration.is_child_process()) {
    // Child side of the IPC and its exit hook: come with the parent/child protocol.
  } else {
    // Process mode's exit hook and first job: come with the job lifecycle.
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
  }
}

}  // namespace kestrivan
