// The parent/child protocol wired to the running profiler: the state thread's sender, the
// sampler's sweep hook, the configuration's child channel and the interpreter's exit.
#pragma once

#include <filesystem>

namespace kestrivan {

struct ChildProcessMode;

namespace ipc {

// Parent: listens in `directory` and lets the sampler sweep the children. Once per process
// ("assertion failed: CHILD_PROCESS_MANAGER.get().is_none()" otherwise); panics when the socket
// cannot be bound.
void run_ipc_parent(const std::filesystem::path& directory);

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
