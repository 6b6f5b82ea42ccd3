/*
 * Creates and parses the archive key text. generate_combo_key encodes 39 random bytes as unpadded
 * standard base64. decode_combo_key splits the decoded bytes into the 32-byte key and the 7-byte
 * nonce prefix. Both call ensure_sodium first, and raw key bytes in temporary buffers are zeroed.
 */
#include "archive/combo_key.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/panic.h"
#include "core/util.h"

namespace kestrivan::archive {

ComboKey::~ComboKey() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

void ensure_sodium() {
  // sodium_init returns 1 when already initialised, so repeated calls are harmless; only a
  // negative result panics.
  if (sodium_init() < 0) panic("libsodium failed to initialise");
}

std::string generate_combo_key() {
  ensure_sodium();
  std::array<std::uint8_t, kComboKeyBytes> raw;
  randombytes_buf(raw.data(), raw.size());
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The encoded length counts a terminating NUL: 39 bytes give 52 characters plus 1, which is 53.
  std::string text(sodium_base64_ENCODED_LEN(kComboKeyBytes, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), variant);
  sodium_memzero(raw.data(), raw.size());
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return text;
}

Result<ComboKey> decode_combo_key(std::string_view text) {
  ensure_sodium();
  // For 52 characters this gives 52 / 4 * 3 + 3 = 42 bytes, enough for the 39 decoded ones.
  auto raw = drop_guard(std::vector<std::uint8_t>(text.size() / 4 * 3 + 3),
                        [](std::vector<std::uint8_t> v) { sodium_memzero(v.data(), v.size()); });
  std::size_t raw_len = 0;
  // With no end pointer the decoder rejects anything it cannot consume, and it rejects
  // non-canonical trailing bits, so only one text maps to each key.
  if (sodium_base642bin(raw->data(), raw->size(), text.data(), text.size(), nullptr, &raw_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return fail("Invalid key text: not unpadded standard base64");
  }
  // Decoded input longer than 39 bytes is accepted, and only its first 39 bytes are copied.
  if (raw_len < kComboKeyBytes) return fail("Key is too short");
  ComboKey out;
  std::copy_n(raw->begin(), kKeyBytes, out.key.begin());
  std::copy_n(raw->begin() + kKeyBytes, kNoncePrefixBytes, out.nonce_prefix.begin());
  return out;
}

}  // namespace kestrivan::archive
