#include "memtrack/flamegraph_input.h"

#include <fmt/format.h>

namespace kestrivan {
namespace {

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    size_t length;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;  // overlong
      if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;  // overlong
      if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return i;
    }
    if (n - i < length) return i;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return i;
    for (size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

Result<std::string> post_process_flamegraph_svg(std::string_view svg, std::optional<std::string_view> subtitle) {
  if (auto bad = first_invalid_utf8(svg)) {
    return fail(fmt::format("flamegraph output is not valid UTF-8 (at byte {})", *bad));
  }
  std::string text(svg);
  if (subtitle) replace_all(text, kSubtitlePlaceholder, *subtitle);
  replace_all(text, "\uFF1B", ";");
  replace_all(text, "\u12E4", "\u00A0");
  replace_all(text, "\u2800", "");
  return text;
}

}  // namespace kestrivan
