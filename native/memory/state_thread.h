// The memory state thread: owns the allocation tracker and everything needed to turn call-stack
// fingerprints into call stacks and function ids into names, and executes commands in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/channel.h"
#include "memory/commands.h"
#include "memtrack/allocation_tracker.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "memtrack/linetable.h"

namespace kestrivan {

struct FunctionNames {
  std::string filename;
  std::string function;
};
using FunctionMap = HashMap<FunctionId, FunctionNames>;

class FunctionLocationsReader final : public ReadFunctionLocations {
 public:
  FunctionLocationsReader(std::unordered_map<std::string, std::string> display_names,
                          std::shared_ptr<const FunctionMap> functions)
      : display_names_(std::move(display_names)), functions_(std::move(functions)) {}
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override;

 private:
  std::unordered_map<std::string, std::string> display_names_;
  std::shared_ptr<const FunctionMap> functions_;
};

// Maps a file name to the name a report shows (a notebook cell's label inside Jupyter). Installed
// by the Python-facing code; without it every file shows under its own name.
using DisplayNamesProvider = std::unordered_map<std::string, std::string> (*)(const std::vector<std::string>& files);
void set_display_names_provider(DisplayNamesProvider provider) noexcept;

// The function registry. Copies share the map until one of them writes, so a report takes its
// snapshot in constant time.
class HashingFunctionLocations {
 public:
  HashingFunctionLocations() : functions_(std::make_shared<FunctionMap>()) {}
  void add_function(FunctionId id, std::string filename, std::string function);
  HashingFunctionLocations cheap_clone() const { return *this; }
  FunctionLocationsReader to_reader() const;
  const FunctionMap& functions() const noexcept { return *functions_; }

 private:
  std::shared_ptr<FunctionMap> functions_;
};

class FingerprintToCallstackId {
 public:
  void register_(CallstackFingerprint fingerprint, CallstackId id);
  std::optional<CallstackId> get_callstack_id(CallstackFingerprint fingerprint) const;

 private:
  HashMap<CallstackFingerprint, CallstackId> map_;
};

class CallstackCleanup {
 public:
  void insert_function_linetable(FunctionId id, Linetable linetable) { linetables_[id] = std::move(linetable); }
  void insert_entrypoint_function(FunctionId id) { entrypoints_.insert(id); }
  // From the first entry-point frame inward, with every bytecode offset resolved to a line.
  Callstack cleanup(const Callstack& callstack) const;

 private:
  HashMap<FunctionId, Linetable> linetables_;
  HashSet<FunctionId> entrypoints_;
};

struct TrackerState {
  CallstackCleanup cleanup;
  FingerprintToCallstackId fingerprints;
  AllocationTracker<HashingFunctionLocations> tracker{HashingFunctionLocations()};
};

// Writes and stores the job's report from the state (the memory flamegraphs among it). Installed
// by the job code; without it a dump only answers.
using DumpHandler = void (*)(const std::shared_ptr<CurrentJob>& job, TrackerState& state);
void set_dump_handler(DumpHandler handler) noexcept;

// The trace line's payload: the record's name and fields.
std::string command_debug(const TrackingCommandEnum& command);

void run(TrackingCommandEnum& command, TrackerState& state);

// The thread's body. `receiver_alive` goes false when it ends, by any path.
void run_parent_state_thread(Receiver<TrackingCommandEnum> receiver, bool trace);

}  // namespace kestrivan
