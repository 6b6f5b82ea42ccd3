// Every setting of the library, read once per process from the environment.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "core/error.h"
#include "core/lazy.h"
#include "memory/commands.h"

namespace kestrivan {

inline constexpr const char* kDefaultServer = "https://reports.kestrivan.dev";
// How long the end of a job waits for the storage service (KESTRIVAN_UPLOAD_TIMEOUT): long enough
// for a report of several MiB on a slow link, short enough that a hung service does not hold a
// finished batch job for minutes.
inline constexpr std::chrono::seconds kDefaultUploadTimeout{60};

// A directory that lives as long as the process (it is never removed: children connect to the
// socket inside it until the very end).
struct TempDir {
  std::filesystem::path path;
};

struct ParentMode {
  // Absolute: made so at start-up, before the program can change its working directory.
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> job_id;
  std::string server;
  bool generate_report = true;
  TempDir ipc_directory;
  std::chrono::milliseconds upload_timeout = kDefaultUploadTimeout;
  // Where a report that has no other home is kept: "kestrivan-reports" in the start-up directory.
  std::filesystem::path fallback_report_root;
  // The local copy's page uses bundled front-end files instead of the network's.
  bool offline_report = false;
  // The summary names the call stacks that held the most memory and took the most CPU.
  bool summary_top_stacks = true;
};

struct ChildProcessMode {
  std::filesystem::path ipc_directory;
  // Taken once by the memory state machinery when it starts in a child.
  std::shared_ptr<std::mutex> sender_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<Sender<TrackingCommandEnum>>> tracking_sender;
  Receiver<TrackingCommandEnum> tracking_receiver;
  std::shared_ptr<std::atomic<bool>> ipc_finished = std::make_shared<std::atomic<bool>>(false);

  std::optional<Sender<TrackingCommandEnum>> take_tracking_sender();
};

using Mode = std::variant<ParentMode, ChildProcessMode>;

// Service credentials: filled on first need by the credentials loader.
struct Credentials {
  std::string access_key;
  std::string access_secret;
};

struct Configuration {
  Mode mode;
  bool trace = false;
  bool open_browser = false;
  std::shared_ptr<std::mutex> credentials_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<Credentials>> credentials = std::make_shared<std::optional<Credentials>>();

  bool is_child_process() const noexcept { return std::holds_alternative<ChildProcessMode>(mode); }
  ParentMode* parent() noexcept { return std::get_if<ParentMode>(&mode); }
  ChildProcessMode* child() noexcept { return std::get_if<ChildProcessMode>(&mode); }

  static Result<Configuration> load();
};

// Exits the process with status 1 when the configuration cannot be built.
KV_DECLARE_SAFE_LAZY(Configuration, CONFIGURATION);

}  // namespace kestrivan
