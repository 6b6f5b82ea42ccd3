// Reading the process environment. A value that is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrivan {

bool is_valid_utf8(std::string_view text) noexcept;
std::optional<std::string> env_var(const char* name);
// True only when the variable holds exactly `enabling`.
bool env_switch(const char* name, std::string_view enabling);

}  // namespace kestrivan
