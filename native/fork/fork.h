// Forks without exec (os.fork() and the pools built on it): the child starts from fresh profiler
// globals instead of the byte copies of the parent's, whose locks a vanished thread may hold.
#pragma once

#include "core/error.h"

namespace kestrivan::fork {

// Brings a forked child up as a child process of the profiled tree.
using PostForkInitializer = Result<void> (*)();

// Runs before every fork through Python, on the forking thread, in the parent.
using PreForkPreparation = void (*)() noexcept;

// Parent modes only, once: Python's before-fork hook plus the pthread_atfork handlers.
void register_fork_handlers(PostForkInitializer initialize, PreForkPreparation prepare);
// Called by os.register_at_fork(before=...) on the thread about to fork.
void before_fork_without_execve() noexcept;

}  // namespace kestrivan::fork
