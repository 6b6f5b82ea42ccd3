/*
 * Handles text around the flamegraph renderer: merging folded lines that render alike, and
 * checking and rewriting the SVG it returns. Merging groups lines by the text before their last
 * space and rebuilds each group once with the summed count.
 */
#include "memtrack/flamegraph_input.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include <absl/container/flat_hash_map.h>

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
    // Some leads narrow the second byte's range: after E0, bytes 80–9F would be overlong, so E0 80
    // 80 fails at the lead.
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
      // Continuation bytes 80–BF as a lead, C0, C1 and F5–FF all stop here.
      return i;
    }
    // A sequence cut short by the end of the text is reported at its lead byte.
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
  // The search resumes after the match in the original text, so inserted text is never rescanned.
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::vector<std::string> merge_equal_stacks(std::vector<std::string> lines) {
  struct Line {
    std::string text;
    size_t frames_end;  // npos: not a folded line, kept as it is
    uint64_t count;
  };
  std::vector<Line> out;
  out.reserve(lines.size());
  absl::flat_hash_map<std::string, size_t> index;
  for (std::string& line : lines) {
    // Frames may contain spaces, so only the last space separates them from the count.
    const size_t space = line.rfind(' ');
    uint64_t count = 0;
    bool folded = space != std::string::npos && space + 1 < line.size();
    if (folded) {
      const char* end = line.data() + line.size();
      const auto [parsed, ec] = std::from_chars(line.data() + space + 1, end, count);
      // Trailing text after the digits, or a count beyond uint64, makes the line unfolded; it is
      // kept verbatim and never merged.
      folded = ec == std::errc() && parsed == end;
    }
    if (!folded) {
      out.push_back({std::move(line), std::string::npos, 0});
      continue;
    }
    // Keyed by frame text; the value is the first occurrence's slot, which fixes output order.
    const auto [it, inserted] = index.try_emplace(line.substr(0, space), out.size());
    if (inserted) {
      out.push_back({std::move(line), space, count});
    } else {
      uint64_t& sum = out[it->second].count;
      // Saturates instead of wrapping: max−1 plus 5 gives max.
      sum = sum > std::numeric_limits<uint64_t>::max() - count ? std::numeric_limits<uint64_t>::max() : sum + count;
    }
  }
  std::vector<std::string> merged;
  merged.reserve(out.size());
  for (Line& line : out) {
    if (line.frames_end != std::string::npos) {
      // Keeps the frames and the space, then the sum: "a;b 3" and "a;b 4" become "a;b 7".
      line.text.resize(line.frames_end + 1);
      line.text += std::to_string(line.count);
    }
    merged.push_back(std::move(line.text));
  }
  return merged;
}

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
