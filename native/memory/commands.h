// The commands executed in order by the memory state thread. The first eight and the remap travel
// from child processes to the parent; the two with a reply channel and the end of a child process
// stay in-process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/channel.h"
#include "memtrack/callstack.h"
#include "memtrack/linetable.h"

namespace kestrivan {

struct CurrentJob;  // the job being finished

struct AddAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;  // the attributed (sampled) size, not the block size
};
struct RemoveAllocationCommand {
  ProcessUid pid;
  uint64_t address = 0;
};
struct AddMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
};
struct RemoveMmapCommand {
  ProcessUid pid;
  uint64_t address = 0;
  uint64_t size = 0;
};
// An anonymous mapping moved, grown or shrunk by mremap: if the old range was recorded, it is
// released and the new range recorded in its place.
struct RemapMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t old_address = 0;
  uint64_t old_size = 0;
  uint64_t new_address = 0;
  uint64_t new_size = 0;
};
struct RegisterFunctionCommand {
  FunctionId id;
  std::string filename;
  std::string function;
  Linetable linetable;
};
struct RegisterCallstackCommand {
  CallstackFingerprint fingerprint;
  Callstack callstack;
};
struct ResetCommand {};
// A child process is gone (its connection closed): whatever it still held is no longer in use.
// Parent-side only; never travels.
struct ProcessEndedCommand {
  ProcessUid pid;
};
struct Noop {
  uint64_t value = 0;
};

struct Empty {};
struct AllocatedMemory {
  size_t peak_allocated_bytes = 0;
  size_t current_allocated_bytes = 0;
};

struct DumpCommand {
  std::shared_ptr<CurrentJob> current_job;
  Sender<Empty> sender;
};
struct GetCurrentAllocatedMemoryCommand {
  Sender<AllocatedMemory> sender;
};

using TrackingCommandEnum =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, Noop, DumpCommand,
                 GetCurrentAllocatedMemoryCommand, RemapMmapCommand, ProcessEndedCommand>;

}  // namespace kestrivan
