// The per-job archive key: a ChaCha20-Poly1305 key plus the nonce prefix of the chunk stream,
// exchanged only as unpadded standard base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrivan::archive {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNoncePrefixBytes = 7;
inline constexpr std::size_t kComboKeyBytes = kKeyBytes + kNoncePrefixBytes;
inline constexpr std::size_t kComboKeyTextLength = 52;

struct ComboKey {
  std::array<std::uint8_t, kKeyBytes> key{};
  std::array<std::uint8_t, kNoncePrefixBytes> nonce_prefix{};

  ComboKey() = default;
  ComboKey(const ComboKey&) = default;
  ComboKey& operator=(const ComboKey&) = default;
  // Key material is wiped rather than left behind in freed memory.
  ~ComboKey();
};

// Makes libsodium usable; panics if the library cannot start (no usable random source).
void ensure_sodium();

std::string generate_combo_key();
Result<ComboKey> decode_combo_key(std::string_view text);

}  // namespace kestrivan::archive
