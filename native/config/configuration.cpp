/*
 * Builds the process-wide Configuration from environment variables. The first process to load it
 * creates a private IPC directory, exports its path in __KESTRIVAN_IPC_DIRECTORY, and resolves and
 * checks the output path into a ParentMode. A process that inherits that variable becomes a
 * ChildProcessMode with a fresh tracking channel instead, and skips all parent-only settings.
 * CONFIGURATION is built lazily through load_or_exit, which prints the full error chain and exits
 * with status 1 on failure. An atexit handler removes the IPC directory, but only in the process
 * that created it.
 */
#include "config/configuration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/env.h"
#include "core/log.h"

namespace kestrivan {

namespace fs = std::filesystem;

namespace {

Error io_error(std::string context, const std::error_code& ec) { return os_error(ec.value()).context(std::move(context)); }

// Paths are shown with invalid UTF-8 replaced.
std::string display_path(const fs::path& path) {
  // The whole-string check is the fast path; otherwise the lead byte gives the expected length
  // (0xF0 and above 4, 0xE0 and above 3, 0xC0 and above 2, else 1). A sequence is kept only if it
  // fits and validates; otherwise one byte is replaced and the scan resumes at the next byte.
  // Example: for "a\xFFb" (size 3), at i=1 the byte 0xFF gives len 4, 1+4 > 3, so it is replaced
  // and i becomes 2.
  const std::string& raw = path.native();
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= raw.size() && is_valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The directory outlives every use of it; removing it at the parent's exit keeps /tmp clean.
// Forked children inherit the handler but are not the owner.
constinit std::atomic<pid_t> IPC_DIRECTORY_OWNER{0};
// A constinit char array has no destructor, so the atexit handler can read it whatever the order
// of static destruction.
constinit char IPC_DIRECTORY_PATH[4096] = {};

void remove_ipc_directory() {
  // A forked child inherits both the handler and the stored pid, but its own pid differs, so it
  // returns without removing anything; removal errors are ignored.
  if (IPC_DIRECTORY_OWNER.load(std::memory_order_relaxed) != ::getpid() || IPC_DIRECTORY_PATH[0] == 0) return;
  std::error_code ignored;
  fs::remove_all(IPC_DIRECTORY_PATH, ignored);
}

Result<TempDir> create_ipc_directory() {
  fs::path base = "/tmp";
  // An unset or empty TMPDIR falls back to /tmp.
  if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty()) base = *tmp;
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the directory's real path,
  // which is stored and returned below.
  std::string pattern = (base / "kestrivan-ipc-XXXXXX").native();
  // mkdtemp creates the directory private to the user (0700): the socket inside must not be
  // reachable by other users.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(io_error("Failed to create the IPC directory", std::error_code(errno, std::generic_category())));
  }
  // The owner and path are recorded before the handler is registered, so the handler never sees a
  // registered-but-empty state for this directory.
  IPC_DIRECTORY_OWNER.store(::getpid(), std::memory_order_relaxed);
  std::snprintf(IPC_DIRECTORY_PATH, sizeof(IPC_DIRECTORY_PATH), "%s", pattern.c_str());
  static std::atomic<bool> registered{false};
  // exchange makes sure the handler is registered at most once per process, even if a directory is
  // created again.
  if (!registered.exchange(true)) std::atexit(&remove_ipc_directory);
  return TempDir{fs::path(pattern)};
}

// For an existing directory, writability is proven by creating and deleting a ".test" file. For a
// missing one, the whole chain is created and then only the last component is removed again, so
// any missing parents created on the way stay.
Result<void> check_output_path(const fs::path& path) {
  std::string shown = display_path(path);
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return std::unexpected(io_error("Couldn't check if output directory " + shown + " exists", ec));
  if (exists) {
    fs::path test_file = path / ".test";
    int fd = ::open(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(
          io_error("Output directory " + shown + " is not writable", std::error_code(errno, std::generic_category())));
    }
    ::close(fd);
    // remove returns false without setting ec when the file is already gone; ec is then filled in
    // so the error still carries a cause.
    if (!fs::remove(test_file, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(io_error("Couldn't delete test file in output directory?!", ec));
    }
  } else {
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(io_error("Could not create output directory " + shown, ec));
    if (!fs::remove(path, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(io_error("Couldn't clean up output directory", ec));
    }
  }
  return {};
}

// Seconds, fractions allowed; anything else counts as unset.
std::chrono::milliseconds upload_timeout_setting() {
  auto value = env_var("KESTRIVAN_UPLOAD_TIMEOUT");
  if (!value) return kDefaultUploadTimeout;
  char* end = nullptr;
  double seconds = std::strtod(value->c_str(), &end);
  // !(seconds > 0) also rejects NaN; an empty value, trailing text, zero or negatives, and
  // anything over a day all fall back to the default with a warning.
  if (value->empty() || *end != 0 || !(seconds > 0) || seconds > 86400) {
    KV_WARN("kestrivan::configuration", "KESTRIVAN_UPLOAD_TIMEOUT=\"{}\" is not a number of seconds; using {} s",
            *value, kDefaultUploadTimeout.count());
    return kDefaultUploadTimeout;
  }
  // Rounds to the nearest millisecond, e.g. "1.2345" gives 1234.5 + 0.5, truncated to 1235 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// "short" leaves the top call stacks out of the summary; "full" (the default) has them.
bool summary_top_stacks_setting() {
  auto value = env_var("KESTRIVAN_SUMMARY");
  if (!value || value->empty() || *value == "full") return true;
  if (*value == "short") return false;
  KV_WARN("kestrivan::configuration", "KESTRIVAN_SUMMARY=\"{}\" is neither short nor full; using full", *value);
  return true;
}

// The message goes straight to descriptor 2 with write. ::exit runs atexit handlers, so a
// directory created before the failure is still removed.
Configuration load_or_exit() {
  auto loaded = Configuration::load();
  if (!loaded) {
    // With its causes: "Could not create output directory X" alone does not say what to fix.
    std::string text = "Kestrivan configuration error, exiting!\n" + loaded.error().full() + "\n";
    (void)!::write(2, text.data(), text.size());
    ::exit(1);
  }
  return std::move(*loaded);
}

}  // namespace

// The mutex and the slot are behind shared_ptrs, so every copy of this ChildProcessMode shares
// them. The moved-from optional stays engaged until reset, and resetting it makes every later call
// return nullopt.
std::optional<Sender<TrackingCommandEnum>> ChildProcessMode::take_tracking_sender() {
  std::lock_guard lock(*sender_mutex);
  auto taken = std::move(*tracking_sender);
  tracking_sender->reset();
  return taken;
}

Result<Configuration> Configuration::load() {
  bool trace = env_switch("KESTRIVAN_TRACE", "1");
  std::string server = env_var("KESTRIVAN_SERVER").value_or(kDefaultServer);
  bool generate_report = !env_switch("KESTRIVAN_NO_REPORT", "1");
  std::optional<std::string> job_id = env_var("KESTRIVAN_JOB_ID");
  // A forked child loads this inside fork(), where setenv could wait for libc's environment lock
  // held by a thread that no longer exists; it inherited the value already.
  if (env_var("KESTRIVAN_MODE") != std::optional<std::string>("process")) ::setenv("KESTRIVAN_MODE", "process", 1);

  // Only a process whose environment already has the directory variable takes this branch. Output
  // path, job id, server and report settings are not read for it, and open_browser is always
  // false.
  if (auto ipc_directory = env_var("__KESTRIVAN_IPC_DIRECTORY")) {
    ChildProcessMode child;
    child.ipc_directory = fs::path(*ipc_directory);
    auto [sender, receiver] = channel<TrackingCommandEnum>();
    child.tracking_sender = std::make_shared<std::optional<Sender<TrackingCommandEnum>>>(std::move(sender));
    child.tracking_receiver = std::move(receiver);
    return Configuration{.mode = std::move(child), .trace = trace, .open_browser = false};
  }

  // The directory is created and exported before anything that can fail, so children launched
  // later find it in their environment.
  auto ipc_directory = create_ipc_directory();
  if (!ipc_directory) return std::unexpected(std::move(ipc_directory.error()));
  ::setenv("__KESTRIVAN_IPC_DIRECTORY", ipc_directory->path.c_str(), 1);

  std::error_code cwd_error;
  // A failing current_path does not fail the load by itself. It matters only for a relative output
  // path, which then cannot be resolved, and it leaves fallback_report_root empty.
  fs::path start_directory = fs::current_path(cwd_error);
  std::optional<fs::path> output_path;
  if (auto value = env_var("KESTRIVAN_OUTPUT_PATH")) {
    // Resolved now: the program may change its working directory before the report is written.
    output_path = fs::path(*value);
    if (output_path->is_relative()) {
      if (cwd_error) return std::unexpected(io_error("Couldn't resolve the output directory " + *value, cwd_error));
      // Made absolute against the start-up directory and normalized, e.g. start directory /home/u
      // with "../out" gives /home/out.
      output_path = (start_directory / *output_path).lexically_normal();
    }
  }
  bool open_browser = env_switch("KESTRIVAN_OPEN_BROWSER", "yes");
  if (output_path) {
    if (auto checked = check_output_path(*output_path); !checked) return std::unexpected(std::move(checked.error()));
  }
  ParentMode parent{.output_path = std::move(output_path),
                    .job_id = std::move(job_id),
                    .server = std::move(server),
                    .generate_report = generate_report,
                    .ipc_directory = std::move(*ipc_directory),
                    .upload_timeout = upload_timeout_setting(),
                    .fallback_report_root = cwd_error ? fs::path() : start_directory / "kestrivan-reports",
                    .offline_report = env_switch("KESTRIVAN_OFFLINE_REPORT", "1"),
                    .summary_top_stacks = summary_top_stacks_setting()};
  return Configuration{.mode = std::move(parent), .trace = trace, .open_browser = open_browser};
}

// CONFIGURATION is built by load_or_exit on first use.
KV_DEFINE_SAFE_LAZY(Configuration, CONFIGURATION, &load_or_exit)

}  // namespace kestrivan
