// Reading an archive back and extracting it below a directory. The archive may come from
// elsewhere, so extraction never leaves the directory: names with ".." are skipped, links and
// special files are skipped, and existing symbolic links inside the directory are never followed.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kestrivan::archive {

// Reads an archive from the descriptor's current position.
Result<void> unpack(std::string_view key_text, int fd, const std::filesystem::path& dir);
// The version-1 body, after the magic. Decrypts everything before extracting anything.
Result<void> unpack_v1(std::string_view key_text, int fd, const std::filesystem::path& dir);

}  // namespace kestrivan::archive
