// Forked children whose data never reached the profiling parent: the connection to them was lost
// (the program closed or replaced descriptors of the profiler, or a child could not connect). The
// parent counts those it sees; a child that cannot reach the parent leaves a marker file in the
// private IPC directory for the parent to count. The summary says how many.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kestrivan {

inline constinit std::atomic<uint64_t> CHILDREN_NOT_FOLLOWED{0};
// A child's marker is this prefix followed by its process id.
inline constexpr const char* kLostChildMarkerPrefix = "lost.";

// All of them: those the parent saw and the markers in `ipc_directory`.
inline uint64_t children_not_followed(const std::filesystem::path& ipc_directory) {
  uint64_t markers = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ipc_directory, ec), end; !ec && it != end; it.increment(ec)) {
    markers += it->path().filename().native().starts_with(kLostChildMarkerPrefix);
  }
  return CHILDREN_NOT_FOLLOWED.load(std::memory_order_relaxed) + markers;
}

}  // namespace kestrivan
