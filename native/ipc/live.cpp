#include "ipc/live.h"

#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "config/configuration.h"
#include "core/broken.h"
#include "core/log.h"
#include "core/lost_children.h"
#include "core/panic.h"
#include "ipc/protocol.h"
#include "memory/api.h"
#include "memory/interpreter.h"
#include "memory/thread_state.h"
#include "performance/live_sampler.h"
#include "performance/sampler.h"

namespace kestrivan::ipc {

namespace {

// Made at the first fork, replaced when the program closed what it needs; never destroyed (the
// sampler may sweep until the very end of the process, and a manager given up may hold numbers
// that are the program's files now).
constinit std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};
// Where the manager listens, and the process it belongs to (a forked child inherits both, and
// must not listen).
constinit std::atomic<const std::filesystem::path*> IPC_DIRECTORY{nullptr};
constinit std::atomic<pid_t> IPC_PARENT_PID{0};
// Between the forking thread and the sampler; only ever taken in the parent.
constinit std::mutex MANAGER_MUTEX;

// A manager that is there and intact, made (or made anew) when `create` or when the current one
// was broken by the program. A manager that cannot be made leaves children unfollowed: each
// leaves a marker that the summary counts.
void ensure_manager(bool create) noexcept {
  const std::filesystem::path* directory = IPC_DIRECTORY.load(std::memory_order_acquire);
  if (directory == nullptr || IPC_PARENT_PID.load(std::memory_order_acquire) != ::getpid()) return;
  ChildProcessManager* current = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
  if (current != nullptr ? current->intact() : !create) return;
  try {
    const std::lock_guard lock(MANAGER_MUTEX);
    current = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
    if (current != nullptr ? current->intact() : !create) return;
    if (current != nullptr) CHILDREN_NOT_FOLLOWED.fetch_add(current->abandon(), std::memory_order_relaxed);
    auto made = ChildProcessManager::start(*directory, UPDATE_STATE->get_sender());
    if (!made) {
      KV_WARN("kestrivan::ipc", "Forked children will not be profiled: {}", made.error().full());
      CHILD_PROCESS_MANAGER.store(nullptr, std::memory_order_release);
      return;
    }
    CHILD_PROCESS_MANAGER.store(made->release(), std::memory_order_release);
  } catch (const std::exception& e) {
    KV_WARN("kestrivan::ipc", "Forked children will not be profiled: {}", e.what());
  }
}

std::vector<ProcessPerformanceSample> sweep_children() {
  // Once a tick: a manager broken by the program is replaced before grandchildren need it.
  ensure_manager(false);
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
  const std::filesystem::path* expected = nullptr;
  if (!IPC_DIRECTORY.compare_exchange_strong(expected, new std::filesystem::path(directory), std::memory_order_acq_rel)) {
    panic("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()");
  }
  IPC_PARENT_PID.store(::getpid(), std::memory_order_release);
  performance::set_child_process_sweep(&sweep_children);
}

void prepare_for_fork() noexcept { ensure_manager(true); }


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
