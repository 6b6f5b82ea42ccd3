// Random folded input and attribute tables, for the parsers under the sanitizers: whatever comes
// in, the renderer either fails with one of its errors or writes a well-formed image whose frames
// fit inside the total.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

#include "flamegraph/flamegraph.h"
#include "flamegraph/xml.h"
#include "mini_xml.h"

namespace kestrivan::flamegraph {
namespace {

using testing::MiniXml;

// The index is rng() % size, so the span must not be empty; every table passed here has entries.
const char* pick(std::mt19937_64& rng, std::span<const char* const> from) { return from[rng() % from.size()]; }

// Fragments aimed at the escaping and parsing paths: stack and count separators, whitespace,
// comment and markup characters, quotes, CDATA delimiters, attribute-like text, multi-byte
// sequences and control bytes.
constexpr const char* kPieces[] = {
    "main", "f_[k]", "g_[j]", ";", " ", "  ", "\t", "\r\n", "# ", "#", "1", "42", "0", ".", "<", ">", "&", "\"", "'",
    "]]>", "<![CDATA[", "</svg></svg>", "--", "-", "=", "\xC3\xA9", "\xE2\x9E\xA4", "\xF0\x9F\x94\xA5",
    "\xEF\xBF\xBE", "\x01", "\x7F", "\xE2\x80\xA8", "\xC2\xA0", "class=", "href=", "title=", "g_extra=",
    "a=\"b c\""};
// Counts at the edges of the count parser: zero, fractions, a malformed number, the largest 64-bit
// value, a value beyond 64 bits, a non-number, an empty count and two numbers.
constexpr const char* kCounts[] = {"1", "7", "0", "2.5", ".5", "1.5.2", "18446744073709551615", "99999999999999999999",
                                   "x", "", "3 4"};
constexpr const char* kBroken[] = {"\xff", "\xC3", "\xE2\x9E", "\xED\xA0\x80"};

std::string random_text(std::mt19937_64& rng, std::size_t pieces) {
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += pick(rng, kPieces);
  return s;
}

// Lines of frames and a count, mostly well-formed; now and then a broken UTF-8 sequence.
std::string random_folded(std::mt19937_64& rng) {
  std::string s;
  // Zero lines is possible, which gives an input with no counts at all.
  const std::size_t lines = rng() % 12;
  for (std::size_t l = 0; l < lines; ++l) {
    const std::size_t frames = 1 + rng() % 5;
    for (std::size_t f = 0; f < frames; ++f) {
      if (f > 0) s += ';';
      s += random_text(rng, 1 + rng() % 3);
    }
    s += ' ';
    s += pick(rng, kCounts);
    s += '\n';
  }
  // About one input in twenty gets a bad sequence. The s.size() + 1 choices include the very end,
  // so an empty input can get one too, and the insert may split an existing multi-byte character.
  if (rng() % 20 == 0) s.insert(rng() % (s.size() + 1), pick(rng, kBroken));
  return s;
}

TEST(RandomInput, RendersWellFormedImagesOrFailsCleanly) {
  // A fixed seed makes every round, and so any failure, repeat exactly.
  std::mt19937_64 rng(20240611);
  int rendered = 0;
  for (int round = 0; round < 1500; ++round) {
    Options o;
    o.font_size = 16;
    o.frame_height = 22;
    // A min_width of 0 in some rounds draws every frame, however narrow.
    o.min_width = (rng() % 3 == 0) ? 0.0 : 0.2;
    o.direction = rng() % 2 ? Direction::Inverted : Direction::Straight;
    o.reverse_stack_order = rng() % 4 == 0;
    o.flame_chart = rng() % 3 == 0;
    o.no_sort = rng() % 4 == 0;
    o.color_diffusion = rng() % 2;
    o.pretty_xml = rng() % 4 == 0;
    if (rng() % 2) o.subtitle = random_text(rng, 3);
    o.title = random_text(rng, 2);
    // The attribute table is parsed from random text; whatever came in, each name kept must pass
    // is_xml_name.
    o.frame_attributes = parse_frame_attributes(random_text(rng, 30));
    for (const auto& [func, entry] : o.frame_attributes)
      for (const auto& [name, value] : entry.attributes) ASSERT_TRUE(is_xml_name(name)) << name;

    const std::string input = random_folded(rng);
    std::string out;
    const auto r = render(input, o, out);
    // The input is printed with any failure below, so a failing round can be reproduced by hand.
    SCOPED_TRACE(input);
    if (!r) {
      const std::string msg = r.error().full();
      // With no counts an image is still written, and it must parse.
      if (msg == "No stack counts found") {
        EXPECT_NO_THROW(MiniXml::parse(out));
      } else {
        EXPECT_TRUE(msg == "unsorted input lines detected" || msg == "stream did not contain valid UTF-8" ||
                    msg == "sample counts add up to more than 2^64")
            << msg;
        // Every other error must leave out empty: nothing partial is written.
        EXPECT_TRUE(out.empty());
      }
      continue;
    }
    ++rendered;
    std::unique_ptr<testing::Element> root;
    ASSERT_NO_THROW(root = MiniXml::parse(out)) << out;
    // Compact output ends with the nested and outer svg close tags back to back; pretty output
    // must not end that way.
    EXPECT_EQ(out.ends_with("</svg></svg>"), !o.pretty_xml);
    const auto* frames = root->by_id("frames");
    ASSERT_NE(frames, nullptr);
    const std::uint64_t total = std::stoull(frames->at("total_samples"));
    for (const auto& f : frames->children) {
      const auto* rect = f->child("rect");
      ASSERT_NE(rect, nullptr);
      const std::uint64_t x = std::stoull(rect->at("fg:x"));
      const std::uint64_t w = std::stoull(rect->at("fg:w"));
      // x is checked against total first so that total - x below cannot wrap. With total 10 and x
      // 7, w may be at most 3, so x + w <= total is checked without overflow.
      EXPECT_LE(x, total);
      EXPECT_LE(w, total - x);
    }
  }
  // The generator must reach the drawing code, not only the error paths.
  EXPECT_GT(rendered, 300);
}

}  // namespace
}  // namespace kestrivan::flamegraph
