/*
 * Holds the non-template parts of frame decoding: turning a str object's fixed-width code points
 * into UTF-8, the byte window of frame fields a chain read copies, and the check that a layout's
 * offsets fit the fixed-size arrays the header's readers fill. The bounds tested in
 * layout_is_usable mirror those arrays: the frame window against kMaxFrameFields, the code header
 * against kMaxCodeHeader, the str header against kMaxStrHeader, and the linetable read against its
 * 32-byte buffer.
 */
#include "framedecode/decode.h"

namespace kestrivan::framedecode {

namespace {

// The surrogate and range test sits before the three-byte branch because surrogates fall inside
// that branch's range; each such value becomes a single '?'.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    // A lone surrogate, as the hook mode's "replace" encoding gives it (or a value no str holds).
    out.push_back('?');
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string utf8_from_code_points(const unsigned char* data, int64_t length, unsigned kind) {
  std::string out;
  // An estimate, not a bound: for length 10 and kind 2 it reserves 25 bytes.
  out.reserve(static_cast<size_t>(length) * kind + static_cast<size_t>(length) / 2);
  for (int64_t i = 0; i < length; ++i) {
    uint32_t c = 0;
    if (kind == 1) c = data[i];
    // field copies through memcpy, so data need not be aligned for the unit width.
    if (kind == 2) c = field<uint16_t>(data, static_cast<size_t>(i) * 2);
    if (kind == 4) c = field<uint32_t>(data, static_cast<size_t>(i) * 4);
    append_utf8(out, c);
  }
  return out;
}

FrameFields frame_fields(const InterpreterLayout& layout) noexcept {
  // The smallest window covering all four fields, the pointers taking 8 bytes and the entry flag
  // 1; offsets 0, 8, 56 and 70 give first 0, end max(8, 16, 64, 71) = 71, size 71.
  const size_t first = std::min({layout.frame_code, layout.frame_previous, layout.frame_instruction, layout.frame_is_entry});
  const size_t end = std::max({layout.frame_code + 8, layout.frame_previous + 8, layout.frame_instruction + 8,
                               layout.frame_is_entry + 1});
  return {first, end - first};
}

bool layout_is_usable(const InterpreterLayout& layout) noexcept {
  // Comparing size with within - offset only after offset <= within keeps the unsigned subtraction
  // from wrapping.
  const auto fits = [](size_t offset, size_t size, size_t within) { return offset <= within && size <= within - offset; };
  const size_t code = layout.code_units;
  // The shifts below 32 keep the shifts of the 32-bit str state defined, with kind_shift at most
  // 29 so the 3-bit kind mask stays inside it; the alignments are nonzero because the readers use
  // them as modulus divisors.
  return frame_fields(layout).size <= kMaxFrameFields && code <= kMaxCodeHeader &&
         fits(layout.object_type, 8, code) && fits(layout.object_size, 8, code) && fits(layout.code_filename, 8, code) &&
         fits(layout.code_name, 8, code) && fits(layout.code_linetable, 8, code) && fits(layout.code_first_line, 4, code) &&
         layout.str_ascii_header <= kMaxStrHeader && fits(layout.object_type, 8, layout.str_ascii_header) &&
         fits(layout.str_length, 8, layout.str_ascii_header) && fits(layout.str_state, 4, layout.str_ascii_header) &&
         layout.object_size + 8 <= 32 && layout.str_kind_shift <= 29 && layout.str_compact_bit < 32 &&
         layout.str_ascii_bit < 32 && layout.str_ready_bit < 32 && layout.frame_align != 0 && layout.code_align != 0 &&
         layout.thread_align != 0 && layout.thread_read_size <= kMaxThreadFields &&
         fits(layout.thread_next, 8, layout.thread_read_size) && fits(layout.thread_interp, 8, layout.thread_read_size) &&
         fits(layout.thread_frame_record, 8, layout.thread_read_size) &&
         fits(layout.thread_native_id, 8, layout.thread_read_size);
}

}  // namespace kestrivan::framedecode
