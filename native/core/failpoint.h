// Fault injection for tests, driven by KESTRIVAN_FAILPOINT (armed once the panic hook exists)
// and KESTRIVAN_FAILPOINT_PREINIT (armed from the start).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrivan {

void failpoint(std::string_view name);

// The decision alone, for tests: an armed KESTRIVAN_FAILPOINT silences everything until the panic
// hook exists, KESTRIVAN_FAILPOINT_PREINIT fires from the start.
bool failpoint_fires(std::string_view name, const std::optional<std::string>& armed,
                     const std::optional<std::string>& preinit, bool panic_hook_installed) noexcept;

}  // namespace kestrivan
