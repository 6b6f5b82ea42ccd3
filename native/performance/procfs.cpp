#include "performance/procfs.h"

#include "core/descriptors.h"

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace kestrivan::performance {
namespace {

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

// What follows the command name of a stat line. The name may hold any byte, ')' included, so it
// ends at the last ')'; it is at most 64 bytes (15 for user threads), so that parenthesis lies in
// the first 96 bytes and the numeric fields after it hold none. Searching only there spares a
// scan of the whole line for every thread on every tick.
std::optional<std::string_view> fields_after_name(std::string_view stat_line) noexcept {
  const auto close = stat_line.substr(0, 96).rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return stat_line.substr(close + 1);
}

// ") S ..." : a single space, then the letter, then a separator or the end.
std::optional<char> state_of_fields(std::string_view rest) noexcept {
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\n') return std::nullopt;
  if (rest.size() > 2 && rest[2] != ' ' && rest[2] != '\n') return std::nullopt;
  return rest[1];
}

std::optional<uint64_t> cpu_ticks_of_fields(std::string_view rest) noexcept {
  if (rest.size() < 3) return std::nullopt;
  // ") S f4 ... f13 utime stime": eleven single spaces from the one after the state letter.
  const char* p = rest.data() + 2;
  const char* const end = rest.data() + rest.size();
  // The fields between are short numbers: one pass over their bytes beats a call per field.
  for (int spaces = 0; spaces < 11; ++p) {
    if (p == end) return std::nullopt;
    spaces += *p == ' ';
  }
  uint64_t utime = 0, stime = 0;
  auto [after_utime, ec] = std::from_chars(p, end, utime);
  if (ec != std::errc() || after_utime == end || *after_utime != ' ') return std::nullopt;
  auto [after_stime, ec2] = std::from_chars(after_utime + 1, end, stime);
  if (ec2 != std::errc() || (after_stime != end && *after_stime != ' ' && *after_stime != '\n')) return std::nullopt;
  return utime + stime;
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
  const auto fields = fields_after_name(stat_line);
  return fields ? state_of_fields(*fields) : std::nullopt;
}

std::optional<uint64_t> parse_stat_cpu_ticks(std::string_view stat_line) noexcept {
  const auto fields = fields_after_name(stat_line);
  return fields ? cpu_ticks_of_fields(*fields) : std::nullopt;
}

ThreadStatus CpuShare::sample(char state, std::optional<uint64_t> cpu_ticks, int64_t now_ns) noexcept {
  static const double kNsPerClockTick = 1e9 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const ThreadStatus status = thread_status_from_state(state);
  // A thread seen for the first time: its state is all there is to go by.
  double share = status == ThreadStatus::Running ? 1.0 : 0.0;
  // Not capped at 1: CPU time comes in whole clock ticks, so a tick that got one clock tick too
  // many is made up by the next getting one too few.
  if (cpu_ticks && read_at_ns_ >= 0 && now_ns > read_at_ns_ && *cpu_ticks >= cpu_ticks_) {
    share = static_cast<double>(*cpu_ticks - cpu_ticks_) * kNsPerClockTick / static_cast<double>(now_ns - read_at_ns_);
  }
  if (cpu_ticks) {
    cpu_ticks_ = *cpu_ticks;
    read_at_ns_ = now_ns;
  }
  credit_ = std::min(credit_ + share, kMaxCredit);
  if (status != ThreadStatus::Running) return status;
  if (credit_ >= 0.5) {
    credit_ -= 1;
    return ThreadStatus::Running;
  }
  return ThreadStatus::Waiting;
}

std::optional<uint64_t> parse_stat_thread_count(std::string_view line) noexcept {
  const auto fields = fields_after_name(line);
  if (!fields) return std::nullopt;
  std::string_view rest = *fields;
  // Fields 3 (the state) to 19 come first: skip 17 of them.
  for (int field = 3; field < 20; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = rest.find(' ', start);
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  return parse_id(rest.substr(0, rest.find_first_of(" \n")));
}

std::optional<ThreadStatuses> get_thread_statuses(ProcessUid pid, const std::string& proc_root) {
  return ThreadStatusReader(proc_root, 0).read(pid);
}

namespace {

constexpr std::size_t kStatLineCapacity = 1024;
// Kept stat files take at most 1/64 of the soft descriptor limit (16 of 1024): re-reading a kept
// file costs about half of opening it afresh, but every kept one is a file the program cannot open.
constexpr std::size_t kStatFilesShareDivisor = 64;

enum class Reread { kOk, kGone, kNotOurs };

// Whether a stat line is the one of `id`: it starts with "<id> (".
bool is_stat_of(std::string_view line, uint64_t id) noexcept {
  char prefix[24];
  const auto [end, ec] = std::to_chars(prefix, prefix + sizeof prefix - 2, id);
  if (ec != std::errc()) return false;
  end[0] = ' ';
  end[1] = '(';
  return line.starts_with(std::string_view(prefix, static_cast<std::size_t>(end + 2 - prefix)));
}

Reread reread(int fd, uint64_t id, char* line, std::size_t& length) noexcept {
  ssize_t n;
  do {
    n = ::pread(fd, line, kStatLineCapacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ESRCH ? Reread::kGone : Reread::kNotOurs;
  if (!is_stat_of(std::string_view(line, static_cast<std::size_t>(n)), id)) return Reread::kNotOurs;
  length = static_cast<std::size_t>(n);
  return Reread::kOk;
}

// Re-reads a kept descriptor; when that fails the descriptor is let go: closed when its thread is
// gone (and the descriptor still ours), only forgotten when it may no longer be ours.
bool reread_or_let_go(int fd, uint64_t id, char* line, std::size_t& length) noexcept {
  const Reread result = reread(fd, id, line, length);
  if (result == Reread::kGone) release_own_descriptor(fd);
  if (result == Reread::kNotOurs) forget_own_descriptor(fd);
  return result == Reread::kOk;
}

// The sampled status of a thread whose kept stat file read `line`.
ThreadStatus sampled_status(std::string_view line, CpuShare& cpu, int64_t now_ns) noexcept {
  const auto fields = fields_after_name(line);
  const auto state = fields ? state_of_fields(*fields) : std::nullopt;
  if (!state) return ThreadStatus::Other;
  return cpu.sample(*state, cpu_ticks_of_fields(*fields), now_ns);
}

int64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Lets go of a kept descriptor: closed only when it is still provably ours.
void release(int fd, uint64_t id) noexcept {
  char line[kStatLineCapacity];
  std::size_t length = 0;
  if (reread(fd, id, line, length) != Reread::kNotOurs) {
    release_own_descriptor(fd);
  } else {
    forget_own_descriptor(fd);
  }
}

// Opens and reads a stat file; the descriptor is returned open when `keep`, else closed (-1).
// `length` is 0 when nothing could be read.
int read_fresh(int directory_fd, const char* path, bool keep, char* line, std::size_t& length) noexcept {
  length = 0;
  const int fd = ::openat(directory_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, line, kStatLineCapacity);
  } while (n < 0 && errno == EINTR);
  length = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n <= 0 || !keep) {
    ::close(fd);
    return -1;
  }
  const int kept = move_descriptor_high(fd);
  if (!register_own_descriptor(kept)) {
    ::close(kept);
    return -1;
  }
  return kept;
}

}  // namespace

ThreadStatusReader::ThreadStatusReader(std::string proc_root, std::size_t max_open)
    : proc_root_(std::move(proc_root)), max_open_(max_open) {}

ThreadStatusReader::~ThreadStatusReader() { forget_all(); }

std::size_t ThreadStatusReader::open_files() const {
  const std::lock_guard lock(mutex_);
  return open_.size() + (process_fd_ >= 0 ? 1 : 0);
}

void ThreadStatusReader::forget_all() {
  for (const auto& [tid, open] : open_) release(open.fd, tid);
  open_.clear();
  if (process_fd_ >= 0) release(process_fd_, pid_);
  process_fd_ = -1;
}

std::optional<ThreadStatuses> ThreadStatusReader::read(ProcessUid pid) {
  const std::lock_guard lock(mutex_);
  if (pid.value != pid_ || process_stat_path_.empty()) {
    forget_all();
    pid_ = pid.value;
    process_stat_path_ = fmt::format("{}/{}/stat", proc_root_, pid.value);
    task_path_ = fmt::format("{}/{}/task", proc_root_, pid.value);
  }
  const uint64_t this_read = ++reads_;
  const int64_t now_ns = monotonic_ns();
  char line[kStatLineCapacity];
  std::size_t length = 0;
  // The budget follows the soft limit as it is now: a program that lowers it gets descriptors back.
  const std::size_t budget = max_open_ == 0 ? 0 : std::min(max_open_, descriptor_budget(kStatFilesShareDivisor));
  while (!open_.empty() && open_.size() + (process_fd_ >= 0 ? 1 : 0) > budget) {
    release(open_.begin()->second.fd, open_.begin()->first);
    open_.erase(open_.begin());
  }

  // The process's own line: the process is gone (or /proc unreadable) when it cannot be read.
  if (process_fd_ >= 0 && !reread_or_let_go(process_fd_, pid.value, line, length)) process_fd_ = -1;
  if (process_fd_ < 0) {
    process_fd_ = read_fresh(AT_FDCWD, process_stat_path_.c_str(), budget > 0, line, length);
    if (length == 0) return std::nullopt;
  }
  const std::optional<char> process_state = parse_stat_state(std::string_view(line, length));
  const std::optional<uint64_t> thread_count = parse_stat_thread_count(std::string_view(line, length));

  ThreadStatuses out;
  out.reserve(open_.size() + 1);  // the threads seen last time, as a rule all there are now
  // The process's own line is the main thread's state and wins over its task entry; its CPU
  // times are the whole process's, so the main thread's own come from its task entry.
  std::optional<uint64_t> main_cpu_ticks;
  const auto status_of = [&](uint64_t tid, std::string_view task_line, CpuShare& cpu) {
    if (tid == pid.value) {
      main_cpu_ticks = parse_stat_cpu_ticks(task_line);
      return ThreadStatus::Other;  // replaced below
    }
    return sampled_status(task_line, cpu, now_ns);
  };
  const auto add_process_status = [&] {
    const auto main = open_.find(pid.value);
    if (!process_state) {
      out[ThreadId{pid.value}] = ThreadStatus::Other;
    } else if (main == open_.end()) {
      out[ThreadId{pid.value}] = thread_status_from_state(*process_state);
    } else {
      out[ThreadId{pid.value}] = main->second.cpu.sample(*process_state, main_cpu_ticks, now_ns);
    }
  };
  // Listing the task directory is skipped while the membership cannot have changed: the last
  // listing's threads are all open, the process still counts that many, and every one of them
  // still reads as itself (a thread that ended fails its read, even when a new one took its id).
  if (thread_count && listed_threads_ && *thread_count == *listed_threads_ && open_.size() == *listed_threads_) {
    bool unchanged = true;
    for (auto& [tid, open] : open_) {
      if (reread(open.fd, tid, line, length) != Reread::kOk) {
        unchanged = false;
        break;
      }
      out[ThreadId{tid}] = status_of(tid, std::string_view(line, length), open.cpu);
    }
    if (unchanged) {
      add_process_status();
      return out;
    }
    out.clear();
  }
  listed_threads_.reset();
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(task_path_.c_str()), &::closedir); dir) {
    const int task_fd = ::dirfd(dir.get());
    char path[sizeof(dirent::d_name) + 8];
    while (const dirent* entry = ::readdir(dir.get())) {
      const auto tid = parse_id(entry->d_name);
      if (!tid) continue;
      if (auto it = open_.find(*tid); it != open_.end()) {
        if (reread_or_let_go(it->second.fd, *tid, line, length)) {
          it->second.listed_in = this_read;
          out[ThreadId{*tid}] = status_of(*tid, std::string_view(line, length), it->second.cpu);
          continue;
        }
        open_.erase(it);  // read afresh below; a thread that has ended fails to open
      }
      std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
      const int fd = read_fresh(task_fd, path, open_.size() + 1 < budget, line, length);
      if (length == 0) continue;  // the thread ended after the listing
      if (fd >= 0) {
        auto [kept, inserted] = open_.emplace(*tid, OpenStat{fd, this_read, CpuShare{}});
        out[ThreadId{*tid}] = status_of(*tid, std::string_view(line, length), kept->second.cpu);
      } else {
        out[ThreadId{*tid}] = status_of_stat(std::string_view(line, length));
      }
    }
  }
  listed_threads_ = out.size();
  // Threads no longer listed: their descriptors are closed once the kernel confirms they are gone.
  for (auto it = open_.begin(); it != open_.end();) {
    const auto& [tid, open] = *it;
    if (open.listed_in == this_read) {
      ++it;
      continue;
    }
    if (reread_or_let_go(open.fd, tid, line, length)) {
      ++it;
    } else {
      open_.erase(it++);
    }
  }
  add_process_status();
  return out;
}

}  // namespace kestrivan::performance
