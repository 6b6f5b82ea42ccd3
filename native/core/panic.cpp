/*
 * Keeps a chain of panic hooks. After installation, a panic marks profiling broken and then runs
 * the hook that was current before. panic() runs the current hook and then throws.
 */
#include "core/panic.h"

#include <unistd.h>

#include "core/broken.h"
#include "core/descriptors.h"

namespace kestrivan {

constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

namespace {
constinit std::atomic<PanicHook> CURRENT_HOOK{&default_panic_hook};
constinit std::atomic<PanicHook> PREVIOUS_HOOK{nullptr};

void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void broken_then_previous(const std::string& message) noexcept {
  PROFILING_BROKEN.set_broken();
  if (PanicHook previous = PREVIOUS_HOOK.load(std::memory_order_acquire)) previous(message);
}
}  // namespace

void default_panic_hook(const std::string& message) noexcept {
  static constexpr char kPrefix[] = "Kestrivan internal error: ";
  const int fd = original_stderr();
  // The size minus one leaves out the terminating null.
  write_all(fd, kPrefix, sizeof(kPrefix) - 1);
  write_all(fd, message.data(), message.size());
  write_all(fd, "\n", 1);
}

PanicHook set_panic_hook(PanicHook hook) noexcept { return CURRENT_HOOK.exchange(hook, std::memory_order_acq_rel); }

void install_panic_hook() noexcept {
  // The previous hook is saved before the swap. The flag is set last, so the main failpoint arms
  // only after the chain is complete.
  PREVIOUS_HOOK.store(CURRENT_HOOK.load(std::memory_order_acquire), std::memory_order_release);
  set_panic_hook(&broken_then_previous);
  PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release);
}

void panic(std::string message) {
  // The hook sees the message before it is moved into the exception.
  CURRENT_HOOK.load(std::memory_order_acquire)(message);
  throw Panic(std::move(message));
}

}  // namespace kestrivan
