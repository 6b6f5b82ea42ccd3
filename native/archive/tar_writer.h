// Writer of tar streams with GNU-form headers in which only name, size, mtime, magic and checksum
// are set: every other header byte is zero, so entries are regular files with default permissions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "archive/byte_io.h"
#include "core/error.h"

namespace kestrivan::archive {

inline constexpr std::size_t kTarBlock = 512;
inline constexpr std::size_t kTarNameField = 100;

using TarHeader = std::array<std::uint8_t, kTarBlock>;

// Fails when the name is empty, contains a NUL byte or does not fit the 100-byte name field.
Result<TarHeader> make_tar_header(std::string_view name, std::uint64_t size, std::int64_t mtime);

// One entry: header, data, zero padding to the block size.
Result<void> write_tar_entry(ByteSink& out, std::string_view name, ByteView data, std::int64_t mtime);
// The end-of-archive marker: two zero blocks.
Result<void> write_tar_end(ByteSink& out);

// Stores the header checksum, computed with the checksum field read as eight spaces.
void seal_tar_header(TarHeader& header);

}  // namespace kestrivan::archive
