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

void failpoint(std::string_view name) {
  if (const auto& armed = FAILPOINT.force()) {
    if (!PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) return;
    if (*armed == name) panic("Failpoint injected: " + std::string(name));
  }
  if (const auto& preinit = FAILPOINT_PREINIT.force(); preinit && *preinit == name) {
    panic("Failpoint injected: " + std::string(name));
  }
}

}  // namespace kestrivan
