// Identity of natively started threads: the library whose code a thread was started from. Every
// thread created through pthread_create passes through this library's pthread_create, which
// remembers the origin in a thread-local (for memory attribution of Python-less threads) and in a
// table by kernel thread id (for the runtime sampler).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "memtrack/callstack.h"

namespace kestrivan::threads {

// Carried by threads this interposition never saw; never registered, so it renders "UNKNOWN".
inline constexpr FunctionId kUnknownThreadOrigin = FunctionId::make(UINT64_MAX);

// The path of the shared object that contains `address`, invalid UTF-8 replaced.
std::optional<std::string> get_dll_name(const void* address);

// Absent for threads started by the profiler's own library.
std::optional<FunctionId> get_current_thread_function_id() noexcept;
void set_current_thread_function_id(std::optional<FunctionId> id) noexcept;
// One frame, the origin at line 0; absent when the thread has no identity.
std::optional<Callstack> get_current_thread_callstack();

// A copy of the kernel-thread-id table: the live threads started through pthread_create.
class NativeThreadsIdentifier {
 public:
  static NativeThreadsIdentifier new_();
  std::optional<FunctionId> get_function_id(uint64_t thread_id) const;
  size_t size() const noexcept { return map_.size(); }

 private:
  absl::flat_hash_map<uint64_t, std::optional<FunctionId>> map_;
};

// The name of the Python thread whose creation is under way on the calling thread, asked in
// pthread_create; installed by the interpreter side (null, and never asked, in other programs).
using StartingThreadName = std::optional<std::string> (*)();
void set_starting_thread_name_source(StartingThreadName source) noexcept;
// Records a Python thread's name; later names replace earlier ones.
void remember_python_thread_name(uint64_t thread_id, std::string name);
// The name of a Python thread by kernel id, kept after the thread ended (a job's report names the
// threads it saw, finished ones too).
std::optional<std::string> python_thread_name(uint64_t thread_id);

// Fails with "Failed to load pthread_create()" when there is no real pthread_create behind us.
void startup_environment_check();

// After fork, in the child: the forking thread's identity goes back to unknown, the tables empty.
void reinitialize_THREAD_LOCAL_DLL() noexcept;
void reinitialize_TID_TO_DLL() noexcept;

// The text that becomes a thread's identity: its origin, or "Unknown" without one.
std::string origin_filename(const std::optional<std::string>& origin);
// Threads of OpenBLAS never record: their allocations are the library's own pools.
bool is_never_tracked_origin(const std::optional<std::string>& origin);

}  // namespace kestrivan::threads
