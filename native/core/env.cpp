/*
 * Reads environment variables and treats any value that is not strict UTF-8 as unset.
 */
#include "core/env.h"

#include <cstdlib>

namespace kestrivan {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the sequence length and the top bits of the code point. Stray
    // continuation bytes and bytes from F8 upward fail at the final else.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is rejected.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below 0x80, so it is an overlong form; ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view view(value);
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

bool env_switch(const char* name, std::string_view enabling) {
  auto value = env_var(name);
  // The comparison is exact and case-sensitive.
  return value && *value == enabling;
}

}  // namespace kestrivan
