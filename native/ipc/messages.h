// The messages of the parent/child channel: what crosses the socket, and nothing of the sampler's
// or the memory state thread's own data model beyond the commands and the snapshot it carries.
#pragma once

#include <cstdint>
#include <variant>

#include "memory/commands.h"
#include "performance/process_sample.h"

namespace kestrivan::ipc {

// Parent to child: run the one command there is (a snapshot of the child's threads) and answer
// with `command_id`. The command itself is a unit and takes no bytes.
struct RunCommandInChild {
  uint64_t command_id = 0;
  friend bool operator==(const RunCommandInChild&, const RunCommandInChild&) = default;
};

// Child to parent.
struct UpdateFromChild {
  TrackingCommandEnum command;
};
struct Response {
  uint64_t command_id = 0;
  performance::ProcessPerformanceSample response;
};
using MessageFromChild = std::variant<UpdateFromChild, Response>;

}  // namespace kestrivan::ipc
