/*
 * Sets the log level from KESTRIVAN_LOG and formats records with a UTC timestamp. Each record goes
 * to the kept standard error as one line.
 */
#include "core/log.h"

#include "core/descriptors.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "core/env.h"

namespace kestrivan::log {

namespace {
// Off until installed; a forked child keeps the parent's setting.
constinit std::atomic<int> MAX_LEVEL{static_cast<int>(Level::Off)};

// Every name is five characters wide, so the columns after the level line up.
std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "?????";
}
}  // namespace

bool parse_level(std::string_view text, Level& out) noexcept {
  std::string lower;
  // ASCII-only lowercasing makes "WARN" and "Warning" match.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn}, {"warning", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

void install() {
  Level level = Level::Warn;
  if (auto configured = env_var("KESTRIVAN_LOG")) {
    Level parsed;
    // An unknown name keeps the warning default. On failure parse_level leaves `parsed` unset, and
    // it is not read then.
    if (parse_level(*configured, parsed)) level = parsed;
  }
  MAX_LEVEL.store(static_cast<int>(level), std::memory_order_relaxed);
}

// Lower numbers are more severe. With Warn (2), Error (1) and Warn pass but Info (3) does not;
// with Off (0), nothing passes.
bool enabled(Level level) noexcept { return static_cast<int>(level) <= MAX_LEVEL.load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view target, std::string_view message, long long unix_micros) {
  time_t secs = static_cast<time_t>(unix_micros / 1000000);
  // For example, 1700000000123456 splits into 1700000000 seconds and 123456 microseconds.
  long micros = static_cast<long>(unix_micros % 1000000);
  struct tm tm_utc;
  gmtime_r(&secs, &tm_utc);
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}] {}", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                     tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, micros, level_name(level), target,
                     message);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::string line = format_line(level, target, message, now.tv_sec * 1000000LL + now.tv_usec);
    line += '\n';
    // One write per record, so lines from several threads do not interleave.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      // The target is fetched on every pass. When original_stderr() gives -1, the write fails and
      // the rest of the line is dropped.
      ssize_t n = ::write(original_stderr(), data, left);
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

}  // namespace kestrivan::log
