/*
 * Builds 512-byte tar headers and writes entries and the end marker to a ByteSink. make_tar_header
 * checks the name, fills the size and mtime fields through put_numeric and writes the magic. It
 * calls seal_tar_header last because the checksum covers every other byte.
 */
#include "archive/tar_writer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kestrivan::archive {
namespace {

constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kNumericField = 12;

// Eleven octal digits and a NUL while the value fits; beyond that the GNU base-256 form
// (high bit of the first byte set, value big-endian in the remaining bytes).
void put_numeric(TarHeader& h, std::size_t offset, std::uint64_t value) {
  // Eleven octal digits hold up to 33 bits; size 1000 becomes "00000001750" followed by a NUL.
  if (value < (std::uint64_t{1} << 33)) {
    std::uint64_t v = value;
    for (std::size_t i = kNumericField - 1; i-- > 0;) {
      h[offset + i] = static_cast<std::uint8_t>('0' + (v & 7));
      v >>= 3;
    }
    h[offset + kNumericField - 1] = 0;
    return;
  }
  std::uint64_t v = value;
  // Bytes 11 down to 1 take the value starting from its low byte, giving 88 bits of room for a
  // 64-bit value; byte 0 holds only the 0x80 marker.
  for (std::size_t i = kNumericField; i-- > 1;) {
    h[offset + i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  h[offset] = 0x80;
}

}  // namespace

void seal_tar_header(TarHeader& h) {
  std::fill_n(h.begin() + kChecksumOffset, 8, std::uint8_t{' '});
  unsigned sum = 0;
  // A 512-byte header sums to at most 130560, which fits six octal digits (below 262144).
  for (std::uint8_t b : h) sum += b;
  // Six octal digits, NUL, space.
  for (std::size_t i = 6; i-- > 0;) {
    h[kChecksumOffset + i] = static_cast<std::uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  h[kChecksumOffset + 6] = 0;
  h[kChecksumOffset + 7] = ' ';
}

Result<TarHeader> make_tar_header(std::string_view name, std::uint64_t size, std::int64_t mtime) {
  if (name.empty()) return fail("Cannot add a file with an empty name to the archive");
  if (name.find('\0') != std::string_view::npos) {
    return fail("Cannot add a file whose name contains a NUL byte to the archive");
  }
  if (name.size() > kTarNameField) {
    return fail(fmt::format("File name too long for the archive ({} bytes, at most {}): {}", name.size(),
                            kTarNameField, name));
  }
  TarHeader h{};
  std::memcpy(h.data(), name.data(), name.size());
  put_numeric(h, kSizeOffset, size);
  // A negative mtime is stored as 0, since the octal form has no sign.
  put_numeric(h, kMtimeOffset, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  std::memcpy(h.data() + kMagicOffset, "ustar  ", 8);  // magic "ustar " and version " \0"
  seal_tar_header(h);
  return h;
}

Result<void> write_tar_entry(ByteSink& out, std::string_view name, ByteView data, std::int64_t mtime) {
  auto header = make_tar_header(name, data.size(), mtime);
  if (!header) return std::unexpected(std::move(header.error()));
  if (auto r = out.write(*header); !r) return r;
  if (auto r = out.write(data); !r) return r;
  static constexpr std::array<std::uint8_t, kTarBlock> zeros{};
  // A 1000-byte file leaves 488 bytes in its second block and gets 24 zero bytes of padding; an
  // exact multiple of the block size, or empty data, gets none.
  const std::size_t tail = data.size() % kTarBlock;
  if (tail != 0) return out.write(ByteView(zeros).first(kTarBlock - tail));
  return {};
}

Result<void> write_tar_end(ByteSink& out) {
  static constexpr std::array<std::uint8_t, 2 * kTarBlock> zeros{};
  return out.write(zeros);
}

}  // namespace kestrivan::archive
