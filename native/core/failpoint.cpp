/*
 * Panics when a named failpoint matches a fault-injection environment variable. Each variable is
 * read at most once.
 */
#include "core/failpoint.h"

#include <optional>
#include <string>

#include "core/env.h"
#include "core/lazy.h"
#include "core/panic.h"

namespace kestrivan {

namespace {
std::optional<std::string> read_failpoint() { return env_var("KESTRIVAN_FAILPOINT"); }
std::optional<std::string> read_failpoint_preinit() { return env_var("KESTRIVAN_FAILPOINT_PREINIT"); }

// Read at first use and never again, not even in a forked child.
constinit LazyCell<std::optional<std::string>> FAILPOINT{&read_failpoint};
constinit LazyCell<std::optional<std::string>> FAILPOINT_PREINIT{&read_failpoint_preinit};
}  // namespace

bool failpoint_fires(std::string_view name, const std::optional<std::string>& armed,
                     const std::optional<std::string>& preinit, bool panic_hook_installed) noexcept {
  // An armed main variable blocks the preinit one as well until the hook exists. For example,
  // armed "a", preinit "b" and no hook give false for "b".
  if (armed) {
    if (!panic_hook_installed) return false;
    if (*armed == name) return true;
  }
  return preinit && *preinit == name;
}

void failpoint(std::string_view name) {
  if (failpoint_fires(name, FAILPOINT.force(), FAILPOINT_PREINIT.force(),
                      PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire))) [[unlikely]] {
    // panic() runs the current hook and then throws.
    panic("Failpoint injected: " + std::string(name));
  }
}

}  // namespace kestrivan
