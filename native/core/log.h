// One logger writing one line per record to standard error:
//   [2026-12-13T12:00:00.123456Z WARN  kestrivan::job] message
// Default level warning; KESTRIVAN_LOG (error, warn, info, debug, trace, off) overrides it.
// Nothing is written until the logger is installed.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrivan::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

void install();
bool enabled(Level level) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;
// The line without its trailing newline; exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message, long long unix_micros);
// Parses a level name; unknown names give nullopt-like Off with ok=false.
bool parse_level(std::string_view text, Level& out) noexcept;

}  // namespace kestrivan::log

#define KV_LOG(level, target, ...)                                                         \
  do {                                                                                     \
    if (::kestrivan::log::enabled(level))                                                  \
      ::kestrivan::log::write(level, target, ::fmt::format(__VA_ARGS__));                  \
  } while (0)
#define KV_ERROR(target, ...) KV_LOG(::kestrivan::log::Level::Error, target, __VA_ARGS__)
#define KV_WARN(target, ...) KV_LOG(::kestrivan::log::Level::Warn, target, __VA_ARGS__)
#define KV_INFO(target, ...) KV_LOG(::kestrivan::log::Level::Info, target, __VA_ARGS__)
#define KV_DEBUG(target, ...) KV_LOG(::kestrivan::log::Level::Debug, target, __VA_ARGS__)
