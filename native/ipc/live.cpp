#include "ipc/live.h"

#include <Python.h>

#include <atomic>

#include "config/configuration.h"
#include "core/broken.h"
#include "core/panic.h"
#include "ipc/protocol.h"
#include "memory/api.h"
#include "memory/interpreter.h"
#include "memory/thread_state.h"
#include "performance/live_sampler.h"
#include "performance/sampler.h"

namespace kestrivan::ipc {

namespace {

// Set once, never destroyed: the sampler may sweep until the very end of the process.
constinit std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

std::vector<ProcessPerformanceSample> sweep_children() {
  ChildProcessManager* manager = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
  return manager ? manager->run_command_in_children_blocking() : std::vector<ProcessPerformanceSample>{};
}

int register_exit_hook(void*) noexcept {
  PyObject* main_module = PyImport_AddModule("__main__");
  PyObject* ran = nullptr;
  if (main_module != nullptr) {
    PyObject* globals = PyModule_GetDict(main_module);
    ran = run_python_text(
        "\nimport atexit\nfrom kestrivan.api import _load_module\nchild_ipc = _load_module(\"_kestrivan_child_ipc\")\n"
        "atexit.register(child_ipc.clear_child_ipc_queue)\n",
        globals, globals);
  }
  if (ran != nullptr) {
    Py_DECREF(ran);
    return 0;
  }
  // Nothing may unwind into the interpreter, and an exception left set here would surface in
  // whatever the program runs next: report, break profiling, carry on.
  PyErr_Print();
  try {
    panic("Failed to register the child process exit hook");
  } catch (const Panic&) {
  }
  return 0;
}

}  // namespace

void run_ipc_parent(const std::filesystem::path& directory) {
  if (CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) != nullptr) {
    panic("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
  }
  auto manager = ChildProcessManager::start(directory, UPDATE_STATE->get_sender());
  if (!manager) panic(manager.error().full());
  ChildProcessManager* expected = nullptr;
  if (!CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, manager->get(), std::memory_order_acq_rel)) {
    panic("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
  }
  (void)manager->release();
  performance::set_child_process_sweep(&sweep_children);
}

void run_ipc_child(ChildProcessMode& child) {
  ipc::run_ipc_child(ChildIpcOptions{
      .ipc_directory = child.ipc_directory,
      .commands = child.tracking_receiver,
      .finished = child.ipc_finished,
      .snapshot = performance::process_snapshots(),
      // Nobody reads what this process records any more: stop recording instead of queueing.
      .on_forwarding_lost = [] { UPDATE_STATE->abort_profiling(); },
  });
}

void register_shutdown_hook() {
  if (Py_AddPendingCall(&register_exit_hook, nullptr) != 0) panic("Failed to schedule the child process exit hook");
}

void clear_child_ipc_queue() {
  if (PROFILING_BROKEN.is_broken()) return;
  PyThreadState* released = PyEval_SaveThread();
  UPDATE_STATE->shutdown();
  PyEval_RestoreThread(released);
}

}  // namespace kestrivan::ipc
