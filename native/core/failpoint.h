// Fault injection for tests, driven by KESTRIVAN_FAILPOINT (armed once the panic hook exists)
// and KESTRIVAN_FAILPOINT_PREINIT (armed from the start).
#pragma once

#include <string_view>

namespace kestrivan {

void failpoint(std::string_view name);

}  // namespace kestrivan
