// Reading an archive back and extracting it below a directory. The archive may come from
// elsewhere, so extraction never leaves the directory: names with ".." are skipped, links and
// special files are skipped, and existing symbolic links inside the directory are never followed.
// Nothing half-written is left: the files land in a hidden staging directory first and move into
// place only once all of them are complete ("index.html" last).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrivan::archive {

// How much an archive may put on disk: every entry counts its 512-byte header plus its bytes, so
// a flood of empty entries is bounded too.
struct UnpackLimits {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

// A file that only this copy gets, written after the archive's entries and replacing any of the
// same path; it moves into place with them.
struct LocalFile {
  std::string path;  // relative, "/"-separated
  std::string bytes;
};

// Reads an archive from the descriptor's current position into `dir`, which must exist.
Result<void> unpack(std::string_view key_text, int fd, const std::filesystem::path& dir, UnpackLimits limits = {},
                    std::span<const LocalFile> local_files = {});
// The version-1 body, after the magic. Decrypts everything before extracting anything.
Result<void> unpack_v1(std::string_view key_text, int fd, const std::filesystem::path& dir, UnpackLimits limits = {},
                       std::span<const LocalFile> local_files = {});
// `unpack` into `dir`, creating it and its missing parents first; on failure the directories it
// created are removed again.
Result<void> unpack_into_new_or_existing(std::string_view key_text, int fd, const std::filesystem::path& dir,
                                         UnpackLimits limits = {}, std::span<const LocalFile> local_files = {});

}  // namespace kestrivan::archive
