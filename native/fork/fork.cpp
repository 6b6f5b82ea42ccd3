#include "fork/fork.h"

#include <Python.h>
#include <pthread.h>

#include <atomic>

#include "config/configuration.h"
#include "core/descriptors.h"
#include "core/log.h"
#include "core/panic.h"
#include "jobs/job.h"
#include "memory/api.h"
#include "memory/interpreter.h"
#include "memory/thread_state.h"
#include "pystack/code_ids.h"
#include "pystack/frame_walk.h"
#include "pystack/function_ids.h"
#include "pystack/thread_stack.h"
#include "threads/native_threads.h"

namespace kestrivan::fork {

namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local bool FORK_WITHOUT_EXECVE = false;
constinit std::atomic<PostForkInitializer> POST_FORK_INITIALIZER{nullptr};
constinit std::atomic<PreForkPreparation> PRE_FORK_PREPARATION{nullptr};

void after_fork_in_parent_process() noexcept { FORK_WITHOUT_EXECVE = false; }

// Runs inside fork(), in the child, on its only thread: nothing here may wait for a lock that
// another (now vanished) thread could have held, so the copied globals are overwritten, never
// dropped.
//
// A fork that did not come through Python's hook (native code calling fork(), or a subprocess
// launch that runs code before exec) is reset all the same but not initialised: it stays an
// unprofiled copy, and the reset is what keeps it from blocking on a lock copied in the locked
// state or from joining the parent's threads at its exit.
void reset_after_fork() noexcept {
  const bool through_python = FORK_WITHOUT_EXECVE;
  FORK_WITHOUT_EXECVE = false;
  reinitialize_THREAD_STATE();
  {
    NoTracking guard = prevent_tracking();
    pystack::reinitialize_THREAD_STACK();
    threads::reinitialize_THREAD_LOCAL_DLL();
    reinitialize_PID_static();
    reinitialize_UPDATE_STATE_static();
    threads::reinitialize_TID_TO_DLL();
    pystack::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    pystack::forget_own_walks();
    pystack::reinitialize_ALL_THREAD_FRAMES_static();
    pystack::reinitialize_CODE_IDS_static();
    pystack::reset_sampled_threads();
    reinitialize_CONFIGURATION_static();
    reinitialize_JOB_SESSION_static();
    // Every descriptor the parent's profiler kept: its sockets (a copy here would hide the
    // parent's exit from its other children, and let new children connect to a socket nobody
    // serves), its event loop, its stat files and memory reader. The child makes its own.
    close_inherited_own_descriptors();
  }
  if (!through_python) {
    // An unprofiled copy writes nothing of ours.
    drop_original_stderr();
    return;
  }
  const PostForkInitializer initialize = POST_FORK_INITIALIZER.load(std::memory_order_acquire);
  if (initialize == nullptr) return;
  if (auto initialized = initialize(); !initialized) {
    KV_ERROR("kestrivan::fork", "Error reinitializing Kestrivan in subprocess: {}", initialized.error().full());
  }
}

}  // namespace

void before_fork_without_execve() noexcept {
  FORK_WITHOUT_EXECVE = true;
  if (const PreForkPreparation prepare = PRE_FORK_PREPARATION.load(std::memory_order_acquire)) prepare();
}

void register_fork_handlers(PostForkInitializer initialize, PreForkPreparation prepare) {
  POST_FORK_INITIALIZER.store(initialize, std::memory_order_release);
  PRE_FORK_PREPARATION.store(prepare, std::memory_order_release);
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* main_module = PyImport_AddModule("__main__");
    PyObject* ran = nullptr;
    if (main_module != nullptr) {
      ran = run_python_text(
          "\nimport os\nimport sys\ndef __handler():\n    from kestrivan.api import _load_module\n    module =  "
          "_load_module(\"_kestrivan_fork\")\n    os.register_at_fork(before=module.before_fork_without_execve)\n"
          "__handler()\n",
          PyModule_GetDict(main_module), PyModule_GetDict(main_module));
    }
    bool ok = ran != nullptr;
    Py_XDECREF(ran);
    if (!ok) PyErr_Print();
    PyGILState_Release(gil);
    if (!ok) panic("Failed to register the fork handlers");
  }
  if (::pthread_atfork(nullptr, &after_fork_in_parent_process, &reset_after_fork) != 0) {
    panic("Failed to register the fork handlers");
  }
}

}  // namespace kestrivan::fork
