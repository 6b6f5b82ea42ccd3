#include "performance/procfs.h"

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace kestrivan::performance {
namespace {

// The whole file, or nullopt when it cannot be opened or read (e.g. the thread is gone).
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<uint64_t> parse_id(std::string_view name) noexcept {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

ThreadStatus status_of_stat(std::string_view stat_line) noexcept {
  const auto state = parse_stat_state(stat_line);
  return state ? thread_status_from_state(*state) : ThreadStatus::Other;
}

}  // namespace

ThreadStatus thread_status_from_state(char state) noexcept {
  switch (state) {
    case 'R':
      return ThreadStatus::Running;
    case 'S':
      return ThreadStatus::Waiting;
    case 'D':
    case 'I':
      return ThreadStatus::Uninterruptible;
    default:
      return ThreadStatus::Other;
  }
}

std::optional<char> parse_stat_state(std::string_view stat_line) noexcept {
  const auto close = stat_line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S ..." : a single space, then the letter, then a separator or the end.
  const std::string_view rest = stat_line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\n') return std::nullopt;
  if (rest.size() > 2 && rest[2] != ' ' && rest[2] != '\n') return std::nullopt;
  return rest[1];
}

std::optional<ThreadStatuses> get_thread_statuses(ProcessUid pid, const std::string& proc_root) {
  const std::string process_dir = fmt::format("{}/{}", proc_root, pid.value);
  const auto process_stat = read_small_file(process_dir + "/stat");
  if (!process_stat) return std::nullopt;

  ThreadStatuses out;
  const std::string task_dir = process_dir + "/task";
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(task_dir.c_str()), &::closedir); dir) {
    // Relative to the open task directory, into a stack buffer: this runs for every thread on
    // every tick, and the path walk and allocations were most of a tick's cost.
    const int task_fd = ::dirfd(dir.get());
    char path[sizeof(dirent::d_name) + 8];
    char line[1024];
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto tid = parse_id(entry->d_name);
      if (!tid) continue;
      std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
      const int fd = ::openat(task_fd, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // the thread ended after the listing
      const ssize_t n = ::read(fd, line, sizeof line);
      ::close(fd);
      if (n <= 0) continue;
      out[ThreadId{*tid}] = status_of_stat(std::string_view(line, static_cast<size_t>(n)));
    }
  }
  // The process's own line is the main thread's state and wins over its task entry.
  out[ThreadId{pid.value}] = status_of_stat(*process_stat);
  return out;
}

}  // namespace kestrivan::performance
