// The parent/child protocol wired to the running profiler: the state thread's sender, the
// sampler's sweep hook, the configuration's child channel and the interpreter's exit.
#pragma once

#include <filesystem>

namespace kestrivan {

struct ChildProcessMode;

namespace ipc {

// Parent: children will connect in `directory`, and the sampler sweeps them. Once per process
// ("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()" otherwise). The socket and its event
// loop are made at the first fork (a program that never forks holds none of their descriptors,
// and one that closes descriptors at start cannot close them), checked before every fork and on
// every sampler tick, and made anew when the program closed or replaced them.
void run_ipc_parent(const std::filesystem::path& directory);
// Parent: before a fork that the child will be profiled after. Does nothing elsewhere.
void prepare_for_fork() noexcept;

// Child: starts the detached IPC thread that forwards this process's tracking commands.
void run_ipc_child(ChildProcessMode& child);

// Child: asks the interpreter to register the exit hook (clear_child_ipc_queue) at its next
// opportunity; runs no Python itself, so it is safe inside fork handling.
void register_shutdown_hook();

// The exit hook: lets the IPC thread drain what is queued to the parent, waiting about a second
// at most. Releases the interpreter lock while it waits; the caller holds it.
void clear_child_ipc_queue();

}  // namespace ipc
}  // namespace kestrivan
