// Internal failures. panic() runs the current panic hook (which, once installed, marks profiling
// broken before printing) and then throws Panic, to be caught at the library's boundaries.
#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace kestrivan {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn, gnu::cold]] void panic(std::string message);

// Panics with "assertion failed: <text>" unless cond holds.
#define KV_ASSERT(cond)                                         \
  do {                                                          \
    if (!(cond)) [[unlikely]] ::kestrivan::panic("assertion failed: " #cond); \
  } while (0)

using PanicHook = void (*)(const std::string& message) noexcept;

// Replaces the hook; returns the previous one.
PanicHook set_panic_hook(PanicHook hook) noexcept;
// The hook in force before any install: prints the message to standard error.
void default_panic_hook(const std::string& message) noexcept;

extern constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED;

// Installs a hook that marks profiling broken and then runs the previous hook.
void install_panic_hook() noexcept;

}  // namespace kestrivan
