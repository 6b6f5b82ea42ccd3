// Service credentials: from two environment variables, or from a per-user TOML file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/configuration.h"
#include "core/error.h"

namespace kestrivan {

Result<std::filesystem::path> get_api_token_filepath();
// The error texts name the standard variables whatever names are passed.
Result<Credentials> load_unvalidated_api_token(const char* key_variable, const char* secret_variable);
Result<Credentials> load_unvalidated_api_token_from_file(const std::filesystem::path& path);
// Both variables together win; otherwise the file.
Result<Credentials> load_api_token();
// Writes the file private to the user (directory 0700, file 0600) and reads it back.
Result<void> store_api_token_in_file(const std::filesystem::path& path, const std::string& access_key,
                                     const std::string& access_secret);

// Like load_api_token, but tells "none configured" (no pair of variables, no file: nullopt) from
// a file that exists and cannot be used (an error naming the file and what is wrong in it), and
// warns when the file is open to other users.
Result<std::optional<Credentials>> find_api_token();
// The process's credentials: found on first need, then kept in the configuration.
Result<std::optional<Credentials>> configured_credentials(Configuration& configuration);

}  // namespace kestrivan
