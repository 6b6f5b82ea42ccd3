/*
 * Runs render and its helpers (parse_line, parse_frame_attributes, parse_hex_color, frames_script)
 * on folded-stack text and checks the SVG they produce. Most tests render through draw, which
 * parses the output with MiniXml. read_image then turns each child of the #frames element into a
 * FrameView holding its tooltip, label, fill, percentage geometry and fg:x/fg:w sample span. Image
 * finds frames by display name, so assertions can name a frame instead of counting positions.
 * Error cases call render directly to see the returned error and what was left in the output
 * string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flamegraph/flamegraph.h"
#include "flamegraph/folded.h"
#include "mini_xml.h"

namespace kestrivan::flamegraph {
namespace {

using testing::Element;
using testing::MiniXml;

// Every position check below rests on these two values: levels sit 22 units apart and each rect is
// 21 high, and the 16px size shows up in the style checks.
Options base_options() {
  Options o;
  o.font_size = 16;
  o.frame_height = 22;
  return o;
}

// One drawn frame. x, width and label_x are percentages of the frames area with the % removed, y
// and height are whole units, and fg_x/fg_w are the frame's start and width in samples. node
// points into the owning Image's parsed tree, so a FrameView is only usable while that Image
// lives.
struct FrameView {
  const Element* node;
  std::string title, label, fill;
  double x = 0, width = 0, label_x = 0;
  long y = 0, height = 0;
  std::uint64_t fg_x = 0, fg_w = 0;
  std::string label_y;

  // Start and width in samples as one value, compared against Span in the flame-chart and
  // reverse-order tests.
  std::pair<std::uint64_t, std::uint64_t> span() const { return {fg_x, fg_w}; }
};

using Span = std::pair<std::uint64_t, std::uint64_t>;

// Keeps the SVG text, its parsed tree and the frames in document order together; every
// FrameView::node refers into root.
struct Image {
  std::string svg;
  std::unique_ptr<Element> root;
  std::vector<FrameView> frames;

  // The frame whose tooltip starts with "<name> (", or whose title is exactly name.
  const FrameView& frame(std::string_view name) const {
    for (const auto& f : frames)
      if (f.title == name || f.title.starts_with(std::string(name) + " (")) return f;
    // Throwing ends the test at the failed lookup instead of handing back a dangling reference.
    throw std::runtime_error("no frame " + std::string(name));
  }
  // Display names in document order: each tooltip is cut at its first " (", and a title with no "
  // (" is kept whole.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.title.substr(0, f.title.find(" (")));
    return out;
  }
  // Unlike frame, this matches only tooltips of the form "name (", so a frame whose title was
  // replaced through frame attributes is never counted here.
  std::vector<const FrameView*> all_named(std::string_view name) const {
    std::vector<const FrameView*> out;
    for (const auto& f : frames)
      if (f.title.starts_with(std::string(name) + " (")) out.push_back(&f);
    return out;
  }
};

// std::stod reads the leading number and stops at the %, so "25%" gives 25.0; the EXPECT reports
// values written without the unit.
double percent(const std::string& v) {
  EXPECT_TRUE(v.ends_with("%")) << v;
  return std::stod(v);
}

// The error image has no #frames element, so it comes back with an empty frame list. In a frame
// group, rect supplies geometry, fill and the fg: sample span, and text supplies the label and its
// position.
Image read_image(std::string svg) {
  Image img{std::move(svg), nullptr, {}};
  img.root = MiniXml::parse(img.svg);
  const Element* frames = img.root->by_id("frames");
  if (!frames) return img;
  for (const auto& c : frames->children) {
    EXPECT_TRUE(c->name == "g" || c->name == "a") << c->name;
    EXPECT_EQ(c->children.size(), 3u);
    const Element* title = c->child("title");
    const Element* rect = c->child("rect");
    const Element* text = c->child("text");
    EXPECT_TRUE(title && rect && text);
    FrameView f{c.get(), title->text, text->text, rect->at("fill")};
    f.x = percent(rect->at("x"));
    f.width = percent(rect->at("width"));
    f.label_x = percent(text->at("x"));
    f.label_y = text->at("y");
    f.y = std::stol(rect->at("y"));
    f.height = std::stol(rect->at("height"));
    f.fg_x = std::stoull(rect->at("fg:x"));
    f.fg_w = std::stoull(rect->at("fg:w"));
    img.frames.push_back(f);
  }
  return img;
}

// A failed render is reported with its full error message, and whatever was written is still
// parsed so later checks can run.
Image draw(std::string_view folded, const Options& o = base_options()) {
  std::string out;
  const auto r = render(folded, o, out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
  return read_image(std::move(out));
}

// Overlapping matches are counted because each search resumes one byte after the previous hit.
std::size_t occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Two stacks under main: bar (1) sorts before foo (3), so bar covers samples 0..1 and foo 1..4 of
// 4, giving x 0% width 25% and x 25% width 75%. The root is drawn at the bottom with levels 22
// apart, so bar at depth 2 sits at y 49, main at 71 and all at 93.
TEST(Flamegraph, MergesSortsAndLaysOutFrames) {
  const Image img = draw("main;foo 3\nmain;bar 1\n");
  EXPECT_EQ(img.root->at("width"), "1200");
  EXPECT_EQ(img.root->at("height"), "156");
  EXPECT_EQ(img.root->at("viewBox"), "0 0 1200 156");
  const Element* frames = img.root->by_id("frames");
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(frames->at("x"), "10");
  EXPECT_EQ(frames->at("width"), "1180");
  EXPECT_EQ(frames->at("total_samples"), "4");

  // Document order is the order frames close in.
  EXPECT_EQ(img.names(), (std::vector<std::string>{"bar", "all", "main", "foo"}));
  const auto& bar = img.frame("bar");
  EXPECT_EQ(bar.x, 0.0);
  EXPECT_EQ(bar.width, 25.0);
  EXPECT_EQ(bar.y, 49);
  EXPECT_EQ(bar.height, 21);
  EXPECT_EQ(bar.fg_x, 0u);
  EXPECT_EQ(bar.fg_w, 1u);
  EXPECT_EQ(bar.label_x, 0.25);
  EXPECT_EQ(bar.label_y, "62.50");
  const auto& foo = img.frame("foo");
  EXPECT_EQ(foo.x, 25.0);
  EXPECT_EQ(foo.width, 75.0);
  EXPECT_EQ(foo.fg_x, 1u);
  EXPECT_EQ(foo.fg_w, 3u);
  EXPECT_EQ(img.frame("main").y, 71);
  EXPECT_EQ(img.frame("all").y, 93);

  // The root's share is written as a bare 100% while every other frame gets two decimals, and the
  // root carries no label.
  EXPECT_EQ(img.frame("all").title, "all (4 samples, 100%)");
  EXPECT_EQ(img.frame("main").title, "main (4 samples, 100.00%)");
  EXPECT_EQ(foo.title, "foo (3 samples, 75.00%)");
  EXPECT_EQ(img.frame("all").label, "");
  EXPECT_EQ(foo.label, "foo");

  EXPECT_EQ(img.root->by_id("title")->at("y"), "32.00");
  EXPECT_EQ(img.root->by_id("details")->at("y"), "135.00");
  EXPECT_EQ(img.root->by_id("matched")->at("y"), "135.00");
  // search sits at the right edge of the frames area, 10 + 1180.
  EXPECT_EQ(img.root->by_id("search")->at("x"), "1190");
  // Nothing is zoomed when the image loads, so the unzoom control starts with the hide class.
  EXPECT_EQ(img.root->by_id("unzoom")->at("class"), "hide");

  // Compact output: the frames and the root close together, nothing after.
  EXPECT_TRUE(img.svg.ends_with("</text></g></svg></svg>"));
  EXPECT_EQ(occurrences(img.svg, "</svg></svg>"), 1u);
  EXPECT_EQ(img.svg.find('\n', img.svg.find("</script>")), std::string::npos);
}

// The a;b lines are not adjacent yet merge into one b of 1 + 2 = 3, and a's own line adds 1 for 4.
// Sorting puts a before c, so c starts at sample 4 and covers 6 of 10, i.e. 60%.
TEST(Flamegraph, WidthsFollowCountsAndEqualStacksMergeWhereverTheyAre) {
  const Image img = draw("a;b 1\nc 6\na;b 2\na 1\n");
  EXPECT_EQ(img.all_named("a").size(), 1u);
  EXPECT_EQ(img.all_named("b").size(), 1u);
  EXPECT_EQ(img.frame("a").fg_w, 4u);
  EXPECT_EQ(img.frame("b").fg_w, 3u);
  EXPECT_EQ(img.frame("c").fg_x, 4u);
  EXPECT_DOUBLE_EQ(img.frame("a").width, 40.0);
  EXPECT_DOUBLE_EQ(img.frame("b").width, 30.0);
  EXPECT_DOUBLE_EQ(img.frame("c").width, 60.0);
  // Self time is implicit: a's own line adds to its width but not to b's.
  EXPECT_EQ(img.frame("a").title, "a (4 samples, 40.00%)");
}

// count_name replaces the word samples in every tooltip, and counts get comma thousands
// separators: 598,400 of 600,000 is 99.733..., shown as 99.73%.
TEST(Flamegraph, CountNameAndThousandsInTooltips) {
  Options o = base_options();
  o.count_name = "MiB";
  const Image img = draw("main;foo 3\nmain;bar 1\n", o);
  EXPECT_EQ(img.frame("all").title, "all (4 MiB, 100%)");
  EXPECT_EQ(img.frame("foo").title, "foo (3 MiB, 75.00%)");

  const Image big = draw("a 598400\nb 1600\n");
  EXPECT_EQ(big.frame("all").title, "all (600,000 samples, 100%)");
  EXPECT_EQ(big.frame("a").title, "a (598,400 samples, 99.73%)");
}

TEST(Flamegraph, FactorScalesTooltipCountsButNotTheirPercentages) {
  // Widths, fg:w and total_samples stay in input units; the counts shown are scaled and rounded,
  // the percentages come from the exact counts.
  Options o = base_options();
  o.count_name = "MiB";
  o.factor = 1.0 / 1024;
  // The total is 3072 + 511 + 513 = 4096, shown as 4 MiB. half's 513 / 1024 = 0.501 rounds to 1
  // and small's 511 / 1024 = 0.499 rounds to 0, yet their percentages stay exact: 513 / 4096 =
  // 12.52% and 511 / 4096 = 12.48%.
  const Image img = draw("main;big 3072\nmain;small 511\nmain;half 513\n", o);
  EXPECT_EQ(img.frame("all").title, "all (4 MiB, 100%)");
  EXPECT_EQ(img.frame("big").title, "big (3 MiB, 75.00%)");
  EXPECT_EQ(img.frame("half").title, "half (1 MiB, 12.52%)");
  EXPECT_EQ(img.frame("small").title, "small (0 MiB, 12.48%)");
  EXPECT_DOUBLE_EQ(img.frame("big").width, 75.0);
}

// Inverted puts all at the top (y 100), with each deeper level 22 lower. With the subtitle the
// image is 192 high against 156 for the straight first test, details move up under the subtitle to
// 84, and matched stays at the bottom.
TEST(Flamegraph, InvertedPutsTheRootOnTopAndSubtitleMovesTheDetails) {
  Options o = base_options();
  o.direction = Direction::Inverted;
  o.subtitle = "S";
  const Image img = draw("main;foo 3\nmain;bar 1\n", o);
  EXPECT_EQ(img.root->at("height"), "192");
  EXPECT_EQ(img.frame("all").y, 100);
  EXPECT_EQ(img.frame("main").y, 122);
  EXPECT_EQ(img.frame("foo").y, 144);
  EXPECT_EQ(img.frame("bar").y, 144);
  const Element* sub = img.root->by_id("subtitle");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->text, "S");
  EXPECT_EQ(sub->at("y"), "64.00");
  EXPECT_EQ(sub->attr("fill"), nullptr);
  EXPECT_EQ(img.root->by_id("details")->at("y"), "84.00");
  EXPECT_EQ(img.root->by_id("matched")->at("y"), "179.00");
  EXPECT_NE(img.svg.find("var inverted = true;"), std::string::npos);

  const Image straight = draw("main;foo 3\nmain;bar 1\n");
  EXPECT_EQ(straight.root->by_id("subtitle"), nullptr);
  EXPECT_NE(straight.svg.find("var inverted = false;"), std::string::npos);
  // In the default direction the root sits below its descendants, so its y is larger.
  EXPECT_GT(straight.frame("all").y, straight.frame("foo").y);
}

// min_width is a percent of the total. With 1000 samples the cut-off is 2 samples, so x (1 sample,
// 0.1%) is dropped but still leaves its 0.1% gap before y, and the total still counts it.
TEST(Flamegraph, MinimumWidthIsAPercentOfTheTotalAndLeavesGaps) {
  Options o = base_options();
  o.min_width = 0.2;
  const Image img = draw("a;x 1\na;y 2\nb 997\n", o);
  EXPECT_TRUE(img.all_named("x").empty());
  const auto& y = img.frame("y");  // 2 of 1000 is exactly 0.2 %: kept
  EXPECT_EQ(y.x, 0.1);
  EXPECT_EQ(y.width, 0.2);
  EXPECT_EQ(img.frame("all").title, "all (1,000 samples, 100%)");
  EXPECT_EQ(img.frame("a").label, "");  // 0.3 % has no room for a label

  // Pruned frames take their children with them and shrink the image.
  const Image pruned = draw("a;x 5\nb 2995\n", o);
  EXPECT_TRUE(pruned.all_named("a").empty());
  EXPECT_TRUE(pruned.all_named("x").empty());
  // a has 5 of 3000 samples, about 0.167%, under the 0.2% cut. Only all and b remain, one level
  // fewer than the three-level first test: 156 - 22 = 134.
  EXPECT_EQ(pruned.root->at("height"), "134");
  EXPECT_EQ(pruned.root->by_id("frames")->at("total_samples"), "3000");

  // With no minimum, zero-count lines still split frames and are drawn with no width.
  Options none = base_options();
  none.min_width = 0;
  const Image zero = draw("a 0\nb 2\n", none);
  EXPECT_EQ(zero.frame("a").fg_w, 0u);
  EXPECT_EQ(zero.frame("a").width, 0.0);
  none.color_diffusion = true;
  // A frame of zero width takes this lightest shade under colour diffusion.
  EXPECT_EQ(draw("a 0\nb 2\n", none).frame("a").fill, "rgb(250,250,250)");
}

TEST(Flamegraph, CountsAreTruncatedAndBadLinesIgnored) {
  // Fractions are truncated (1.9 gives 1, 2. gives 2), while .5, 1.5.2 and a tab before the count
  // are rejected. The "# note 9" line adds nothing but "#y 1" is a real stack, so the total is 1 +
  // 2 + 3 + 1 = 7.
  const Image img = draw("a 1.9\nb 2.\nc .5\nd 1.5.2\ne 3\n# note 9\n\nx\t4\n#y 1\n");
  EXPECT_EQ(img.root->by_id("frames")->at("total_samples"), "7");
  EXPECT_EQ(img.frame("a").fg_w, 1u);
  EXPECT_EQ(img.frame("b").fg_w, 2u);
  EXPECT_EQ(img.frame("e").fg_w, 3u);
  EXPECT_EQ(img.frame("#y").fg_w, 1u);
  for (const char* gone : {"c", "d", "x", "#", "note"}) EXPECT_TRUE(img.all_named(gone).empty()) << gone;
}

// The count is the last token and must follow a space, and further whitespace before it is trimmed
// from the stack ("x y;z  \t 3"). fraction is set only when a nonzero fractional part was dropped,
// so "2." and "2.000" leave it false. The largest 64-bit value parses and one more does not. A
// line with no stack ("42") is rejected.
TEST(FoldedLine, OnlyTheLastTokenIsACount) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string_view, std::uint64_t>> want;
    bool fraction;
  };
  const Case cases[] = {
      {"a 1.9", std::pair{"a", 1}, true},
      {"a 2.", std::pair{"a", 2}, false},
      {"a 2.000", std::pair{"a", 2}, false},
      {"a 007", std::pair{"a", 7}, false},
      {"a .5", std::nullopt, false},
      {"a 1.5.2", std::nullopt, false},
      {"a -3", std::nullopt, false},
      {"a +3", std::nullopt, false},
      {"a 1e3", std::nullopt, false},
      {"a .", std::nullopt, false},
      {"a 18446744073709551615", std::pair{"a", 18446744073709551615ull}, false},
      {"a 18446744073709551616", std::nullopt, false},
      {"a\t4", std::nullopt, false},
      {"42", std::nullopt, false},
      // A name whose last word is a number stays part of the stack.
      {"main;handler 2 5", std::pair{"main;handler 2", 5}, false},
      {"x y;z  \t 3", std::pair{"x y;z", 3}, false},
  };
  for (const auto& c : cases) {
    bool fraction = false;
    const auto got = parse_line(c.line, &fraction);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->stack, c.want->first) << c.line;
    EXPECT_EQ(got->count, c.want->second) << c.line;
    EXPECT_EQ(fraction, c.fraction) << c.line;
  }
}

TEST(Flamegraph, NoValidInputGivesASmallErrorImage) {
  // Each input gives no positive count: empty, unparsable, comment and blank lines only, all
  // zeros, or a bare CRLF. render fails yet still writes an 80-high image with one error text and
  // no frames, script or style.
  for (const std::string_view input : {"", "garbage", "# note 9\n\n  \n", "a 0\nb 0\n", "\r\n"}) {
    Options o = base_options();
    std::string out;
    const auto r = render(input, o, out);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().full(), "No stack counts found");
    const auto root = MiniXml::parse(out);
    EXPECT_EQ(root->at("height"), "80");
    EXPECT_EQ(root->at("viewBox"), "0 0 1200 80");
    EXPECT_EQ(root->by_id("frames"), nullptr);
    EXPECT_TRUE(root->all("script").empty());
    EXPECT_TRUE(root->all("style").empty());
    ASSERT_EQ(root->all("text").size(), 1u);
    EXPECT_EQ(root->all("text")[0]->text, "ERROR: No valid input provided to flamegraph");
    EXPECT_EQ(root->all("text")[0]->at("y"), "32.00");
    EXPECT_EQ(occurrences(out, "</svg>"), 1u);
    EXPECT_TRUE(out.ends_with("flamegraph</text></svg>"));
  }
}

// Flame-chart mode lays lines out from last to first and merges only equal neighbours. The final
// main;a (1) takes 0..1, b takes 1..2, and the first two a lines merge into 1 + 2 = 3 at 2..5.
// That makes the first a 1 of 5 samples, or 20% wide.
TEST(Flamegraph, FlameChartDrawsTheLastLineLeftmostAndMergesOnlyNeighbours) {
  Options o = base_options();
  o.flame_chart = true;
  const Image img = draw("main;a 1\nmain;a 2\nmain;b 1\nmain;a 1\n", o);
  const auto as = img.all_named("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0]->span(), Span(0, 1));
  EXPECT_EQ(as[1]->span(), Span(2, 3));
  EXPECT_EQ(img.frame("b").span(), Span(1, 1));
  EXPECT_EQ(img.frame("main").fg_w, 5u);
  EXPECT_EQ(img.frame("all").fg_w, 5u);
  EXPECT_EQ(as[0]->width, 20.0);

  // Flame-chart mode is neither sorted nor checked.
  o.no_sort = true;
  // Under flame_chart, no_sort does not reject b before a, and the last line, a, is drawn
  // leftmost.
  const Image unsorted = draw("b 1\na 1\n", o);
  EXPECT_EQ(unsorted.frame("a").fg_x, 0u);
  EXPECT_EQ(unsorted.frame("b").fg_x, 1u);
}

TEST(Flamegraph, NoSortKeepsInputOrderAndRejectsUnsortedInputWithoutOutput) {
  Options o = base_options();
  o.no_sort = true;
  std::string out = "stale";
  // With no_sort, lines must already be in order: b before a fails, and the output, seeded with
  // stale text, is cleared.
  const auto r = render(std::string_view("b 1\na 1\n"), o, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "unsorted input lines detected");
  EXPECT_TRUE(out.empty());

  // Adjacent equal stacks still merge (2 + 1 = 3), so c starts at sample 3, one level above b.
  const Image img = draw("a 2\na 1\nb;c 1\n", o);
  EXPECT_EQ(img.frame("a").fg_w, 3u);
  EXPECT_EQ(img.frame("c").fg_x, 3u);
  EXPECT_EQ(img.frame("c").y, img.frame("b").y - 22);

  // The default sorted mode renders the same input either way round.
  EXPECT_EQ(draw("b 1\na 1\n").svg, draw("a 1\nb 1\n").svg);
}

TEST(Flamegraph, ReverseStackOrderPutsLeavesNextToTheRoot) {
  Options o = base_options();
  o.reverse_stack_order = true;
  o.no_sort = true;  // ignored under reverse
  // Each stack is reversed before merging: main;a;leaf becomes leaf;a;main, and main;b becomes
  // b;main, which sorts first at 0..1. leaf covers 1..6, with a at 1..3 and the second b at 3..6.
  // main therefore appears three times, and four levels make the image 156 + 22 = 178 high.
  const Image img = draw("main;a;leaf 2\nmain;b;leaf 3\nmain;b 1\n", o);
  const auto bs = img.all_named("b");
  ASSERT_EQ(bs.size(), 2u);
  const long depth1_y = img.frame("leaf").y;
  EXPECT_EQ(bs[0]->y, depth1_y);
  EXPECT_EQ(bs[0]->span(), Span(0, 1));
  EXPECT_EQ(img.frame("leaf").span(), Span(1, 5));
  EXPECT_EQ(img.frame("a").span(), Span(1, 2));
  EXPECT_EQ(bs[1]->span(), Span(3, 3));
  EXPECT_EQ(img.all_named("main").size(), 3u);
  EXPECT_EQ(img.root->at("height"), "178");
}

// Under diffusion, fill depends only on a frame's share of the total. In the last two channels
// 100% gives 100, 75% gives 120, 60% gives 133, 25% gives 175 and 20% gives 182, so frames of
// equal width get equal fills even in different stacks.
TEST(Flamegraph, ColourDiffusionDependsOnWidthOnly) {
  Options o = base_options();
  o.color_diffusion = true;
  const Image img = draw("main;foo 3\nmain;bar 1\n", o);
  EXPECT_EQ(img.frame("all").fill, "rgb(255,100,100)");
  EXPECT_EQ(img.frame("main").fill, "rgb(255,100,100)");
  EXPECT_EQ(img.frame("foo").fill, "rgb(255,120,120)");
  EXPECT_EQ(img.frame("bar").fill, "rgb(255,175,175)");

  o.flame_chart = true;
  const Image chart = draw("main;a 1\nmain;a 2\nmain;b 1\nmain;a 1\n", o);
  EXPECT_EQ(chart.all_named("a")[0]->fill, "rgb(255,182,182)");
  EXPECT_EQ(chart.frame("b").fill, "rgb(255,182,182)");
  EXPECT_EQ(chart.all_named("a")[1]->fill, "rgb(255,133,133)");
  // The background keeps its gradient.
  EXPECT_NE(chart.svg.find(R"(<stop stop-color="#eeeeee" offset="5%"/><stop stop-color="#eeeeb0" offset="95%"/>)"),
            std::string::npos);
}

TEST(Flamegraph, PaletteColoursAreStablePerNameAndSpecialNamesAreGrey) {
  // Palette colours follow the frame name, so the main under all and the main under x share a
  // fill, while "--" and "-" get fixed greys.
  const Image img = draw("main;foo 3\nmain;bar 1\n--;- 2\nx;main 1\n");
  EXPECT_EQ(img.frame("main").fill, "rgb(247,83,46)");
  EXPECT_EQ(img.frame("foo").fill, "rgb(247,199,47)");
  EXPECT_EQ(img.frame("all").fill, "rgb(255,230,55)");
  EXPECT_EQ(img.all_named("main")[1]->fill, "rgb(247,83,46)");
  EXPECT_EQ(img.frame("--").fill, "rgb(160,160,160)");
  EXPECT_EQ(img.frame("-").fill, "rgb(200,200,200)");
  // A second render gives the same colours.
  EXPECT_EQ(draw("main;foo 3\nmain;bar 1\n--;- 2\nx;main 1\n").svg, img.svg);
}

// background sets both gradient stops to one colour, written in lower case. parse_hex_color
// accepts only # followed by exactly six hex digits, in either case.
TEST(Flamegraph, FlatBackground) {
  Options o = base_options();
  o.background = parse_hex_color("#AbCdEf");
  ASSERT_TRUE(o.background.has_value());
  const Image img = draw("a 1\n", o);
  EXPECT_NE(img.svg.find(R"(<stop stop-color="#abcdef" offset="5%"/><stop stop-color="#abcdef" offset="95%"/>)"),
            std::string::npos);
  for (const char* bad : {"abcdef", "#abcde", "#abcdeg", "#abcdef0", ""})
    EXPECT_FALSE(parse_hex_color(bad).has_value()) << bad;
  EXPECT_EQ(parse_hex_color("#fcfcfc"), (Rgb{252, 252, 252}));
}

// Labels are cut by character count to fit the frame, ending in "..": at 5% five characters fit
// whole, six become four plus "..", and at 2% no label is drawn.
TEST(Flamegraph, StaticLabelsAreCutByCharacters) {
  struct Case {
    std::string_view input;
    std::string_view name;
    std::string_view label;
  };
  const Case cases[] = {
      {"abcde 5\nzz 95\n", "abcde", "abcde"},
      {"abcdef 5\nzz 95\n", "abcdef", "abcd.."},
      {"ab 2\nzz 98\n", "ab", ""},
      // Characters, not bytes: four 3-byte characters fit in a 6-character frame.
      {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97 5\nzz 95\n", "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97",
       "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97"},
      {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97 5\nzz 95\n",
       "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97", "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97.."},
  };
  for (const auto& c : cases) {
    const Image img = draw(c.input);
    EXPECT_EQ(img.frame(c.name).label, c.label) << c.input;
    EXPECT_EQ(img.frame("all").label, "");
  }
}

TEST(Flamegraph, AnnotationsAreStrippedForDisplayAndEscapingKeepsNamesIntact) {
  // The _[k] suffix is removed from both tooltip and label while _[x] stays. Markup characters in
  // names reach the tooltip as entities and parse back unchanged.
  const Image img = draw("m<a>&\"q';f_[k] 3\nm<a>&\"q';g_[x] 2\n");
  EXPECT_EQ(img.frame("m<a>&\"q'").title, "m<a>&\"q' (5 samples, 100.00%)");
  EXPECT_NE(img.svg.find("<title>m&lt;a&gt;&amp;&quot;q&apos; (5 samples"), std::string::npos);
  EXPECT_EQ(img.frame("f").label, "f");
  EXPECT_EQ(img.frame("g_[x]").label, "g_[x]");
}

// Every place untrusted text lands: frame tooltips and labels, frame attributes (values, title
// override), title, subtitle, count name and font. The image must stay well-formed, hold no
// element the renderer did not write, and give the text back unchanged when read.
TEST(Flamegraph, HostileTextCannotAddMarkup) {
  // Each string goes into every text option and every frame-attribute value, and it also names a
  // frame both under root and at the top level. That gives six frames: all, root, the string
  // twice, leaf and titled, with 3 + 1 + 2 = 6 samples.
  const std::string hostile[] = {
      "<script>alert(1)</script>",
      "\"><script>x</script><g a=\"",
      "a'b\"c&amp d&#60",  // no ";": it separates frames
      "]]><script>x</script>",
      "</svg></svg><svg onload=\"x\">",
      "<![CDATA[x]]>",
      "<!--x-->",
  };
  for (const std::string& h : hostile) {
    Options o = base_options();
    o.title = h;
    o.subtitle = h;
    o.count_name = h;
    o.font_type = h;
    o.frame_attributes = parse_frame_attributes("leaf\tclass=" + h + "\tid=" + h + "\thref=" + h +
                                                "\ntitled\ttitle=" + h + "\n");
    const std::string folded = "root;" + h + ";leaf 3\nroot;titled 1\n" + h + " 2\n";
    const Image img = draw(folded, o);
    SCOPED_TRACE(h);
    // The attribute table drops one pair of surrounding quotes.
    const std::string value = h.size() >= 2 && h.front() == '"' && h.back() == '"' ? h.substr(1, h.size() - 2) : h;

    // Only the renderer's own elements exist.
    for (const char* tag : {"script", "style", "defs"}) EXPECT_EQ(img.root->all(tag).size(), 1u) << tag;
    EXPECT_EQ(img.root->all("svg").size(), 2u);  // the root and the nested frames
    EXPECT_EQ(img.frames.size(), 6u);
    EXPECT_EQ(occurrences(img.svg, "</svg></svg>"), 1u);
    EXPECT_TRUE(img.svg.ends_with("</svg></svg>"));
    EXPECT_EQ(img.svg.find("<script>"), std::string::npos);
    // The string never appears verbatim, so every place it was written had to escape it.
    EXPECT_EQ(img.svg.find(h), std::string::npos);

    // The text reads back as given.
    EXPECT_EQ(img.root->by_id("title")->text, h);
    EXPECT_EQ(img.root->by_id("subtitle")->text, h);
    EXPECT_EQ(img.all_named(h).size(), 2u);
    EXPECT_EQ(img.frame("all").title, "all (6 " + h + ", 100%)");
    const Element* leaf = img.frame("leaf").node;
    EXPECT_EQ(leaf->name, "a");
    EXPECT_EQ(leaf->at("class"), value);
    EXPECT_EQ(leaf->at("id"), value);
    EXPECT_EQ(leaf->at("xlink:href"), value);
    // The override replaces the whole tooltip, so the frame is found by exact title instead of
    // through all_named.
    const auto titled = std::find_if(img.frames.begin(), img.frames.end(), [&](const FrameView& f) { return f.title == value; });
    ASSERT_NE(titled, img.frames.end());  // the title override
    EXPECT_EQ(titled->label, "titled");
    // Labels may be cut short, so only the part before ".." has to be a prefix of the string.
    for (const auto* f : img.all_named(h)) EXPECT_TRUE(h.starts_with(f->label.substr(0, f->label.find(".."))));

    // The font name stays inside its CSS string.
    const std::string& css = img.root->all("style")[0]->text;
    const auto family = css.find("font-family:\"");
    ASSERT_NE(family, std::string::npos);
    // 13 is the length of font-family:" so the search starts inside the name, and the first quote
    // found there must be the closing one.
    EXPECT_EQ(css.find('"', family + 13), css.find("\"; font-size:16px }"));
  }
}

TEST(Flamegraph, CharactersXmlCannotCarryAreReplaced) {
  // Byte \x01, byte \x1b and the three-byte sequence before z are each replaced by the same
  // three-byte substitute, and the text around them stays in the name.
  const Image img = draw("a\x01" "b;c\x1b[0m;\xEF\xBF\xBEz 2\n");
  EXPECT_EQ(img.frame("a\xEF\xBF\xBD" "b").fg_w, 2u);
  EXPECT_EQ(img.frame("c\xEF\xBF\xBD[0m").fg_w, 2u);
  EXPECT_EQ(img.frame("\xEF\xBF\xBDz").fg_w, 2u);

  std::string out = "stale";
  // Invalid UTF-8 fails the whole render instead, and the output is emptied.
  const auto r = render(std::string_view("a\xff 1\n"), base_options(), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(out.empty());
}

TEST(FrameAttributes, ApplyToFramesByExactRawName) {
  // Attributes are matched on the frame's raw name. A later class wins over an earlier one, an
  // unknown key such as bogus is dropped, quotes around id are removed, and title replaces the
  // tooltip while the label keeps the name. href turns the frame into an <a> with target _top and
  // an escaped URL.
  Options o = base_options();
  o.frame_attributes = parse_frame_attributes(
      "main\tclass=hot path\tid=\"x&y\"\ttitle=Custom <t>\tclass=second\tbogus=1\n"
      "leaf\thref=http://e.com/?a=1&b=2\n");
  const Image img = draw("main;leaf 3\nmain;noattrs 1\n", o);
  const FrameView& main = img.frame("Custom <t>");
  EXPECT_EQ(main.node->name, "g");
  EXPECT_EQ(main.node->attrs, (std::vector<std::pair<std::string, std::string>>{{"class", "second"}, {"id", "x&y"}}));
  EXPECT_NE(img.svg.find(R"(<g class="second" id="x&amp;y"><title>Custom &lt;t&gt;</title>)"), std::string::npos);
  EXPECT_EQ(main.label, "main");

  const FrameView& leaf = img.frame("leaf");
  EXPECT_EQ(leaf.node->name, "a");
  EXPECT_NE(img.svg.find(R"(<a xlink:href="http://e.com/?a=1&amp;b=2" target="_top"><title>leaf (3 samples)"),
            std::string::npos);
  EXPECT_TRUE(img.frame("noattrs").node->attrs.empty());
  EXPECT_TRUE(img.frame("all").node->attrs.empty());
  EXPECT_EQ(img.frame("noattrs").node->name, "g");
}

TEST(FrameAttributes, ParsingRules) {
  // Leading spaces are trimmed from names and \r is dropped, as are items with no = or an empty
  // key. g_extra spreads its key=value words into separate attributes, with quoted values keeping
  // their spaces. A second line for the same name appends, href becomes xlink:href, and a link
  // with no target gets _top. Bytes that are not valid UTF-8 are replaced in names and values.
  const auto map = parse_frame_attributes(
      "  f\tclass=a\tnoequals\t =x\tg_extra=data-a=\"1 2\" stray data-b=3\r\n"
      "f\tid=second-line\ttarget=_blank\thref=u\n"
      "   \n"
      "bare\n"
      "bad\tg_extra=on<x=1 ok=2 open=\"unterminated\n"
      "link\ta_extra=data-q=\"'\"\thref=\"quoted\"\n");
  ASSERT_TRUE(map.contains("f"));
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(map.at("f").attributes,
            (Attrs{{"class", "a"}, {"data-a", "1 2"}, {"data-b", "3"}, {"id", "second-line"}, {"target", "_blank"},
                   {"xlink:href", "u"}}));
  EXPECT_FALSE(map.at("f").title.has_value());
  EXPECT_EQ(map.size(), 4u);  // f, bare, bad, link; the blank line is skipped
  EXPECT_TRUE(map.at("bare").attributes.empty());
  // An attribute name that is not a plain XML name is dropped rather than written raw.
  EXPECT_EQ(map.at("bad").attributes, (Attrs{{"ok", "2"}}));
  EXPECT_EQ(map.at("link").attributes, (Attrs{{"data-q", "'"}, {"xlink:href", "quoted"}, {"target", "_top"}}));
  EXPECT_TRUE(map.at("link").is_link());
  EXPECT_TRUE(parse_frame_attributes("").empty());
  EXPECT_EQ(parse_frame_attributes("x\xff\tclass=c\xfe").at("x\xEF\xBF\xBD").attributes,
            (Attrs{{"class", "c\xEF\xBF\xBD"}}));
}

TEST(FrameAttributes, StateTableGivesFramesTheirClass) {
  Options o = base_options();
  o.frame_attributes = parse_frame_attributes(
      "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7\tclass=unstarted-frame\n"
      "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
      "\xE2\xA7\x97 Waiting \xE2\xA7\x97\tclass=waiting-frame\n");
  o.flame_chart = true;
  o.no_sort = true;
  // Class lookup works on names with non-ASCII characters, spaces and parentheses, and in
  // flame-chart order.
  const Image img = draw(
      "main;\xE2\x9E\xA4 CPU \xE2\x9E\xA4 47\nmain;\xE2\xA7\x97 Waiting \xE2\xA7\x97 47\n"
      "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7 47\n",
      o);
  EXPECT_EQ(img.frame("\xE2\x9E\xA4 CPU \xE2\x9E\xA4").node->at("class"), "running-frame");
  EXPECT_EQ(img.frame("\xE2\xA7\x97 Waiting \xE2\xA7\x97").node->at("class"), "waiting-frame");
  EXPECT_EQ(img.frame("\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7").node->at("class"), "unstarted-frame");
  EXPECT_TRUE(img.frame("main").node->attrs.empty());
}

TEST(Flamegraph, PrettyOutputSplitsTheClosingTags) {
  // pretty_xml indents four spaces per level and puts closing tags on their own lines, yet it
  // draws the same frames as compact output, one for one.
  Options o = base_options();
  o.pretty_xml = true;
  const Image pretty = draw("main;foo 3\nmain;bar 1\n", o);
  EXPECT_TRUE(pretty.svg.ends_with("</g>\n    </svg>\n</svg>"));
  EXPECT_EQ(pretty.svg.find("</svg></svg>"), std::string::npos);
  EXPECT_TRUE(pretty.svg.starts_with("<?xml version=\"1.0\" standalone=\"no\"?>\n<!DOCTYPE svg"));
  EXPECT_NE(pretty.svg.find("\n        <g>\n            <title>bar (1 samples, 25.00%)</title>\n"), std::string::npos);
  EXPECT_NE(pretty.svg.find("\n            <text x=\"0.2500%\" y=\"62.50\">bar</text>\n        </g>"), std::string::npos);

  // The same frames either way.
  const Image compact = draw("main;foo 3\nmain;bar 1\n");
  ASSERT_EQ(pretty.frames.size(), compact.frames.size());
  for (std::size_t i = 0; i < pretty.frames.size(); ++i) {
    EXPECT_EQ(pretty.frames[i].title, compact.frames[i].title);
    EXPECT_EQ(pretty.frames[i].x, compact.frames[i].x);
    EXPECT_EQ(pretty.frames[i].label, compact.frames[i].label);
  }
}

TEST(Flamegraph, FontFamilyInTheStyle) {
  struct Case {
    std::string font;
    bool quote_generic;
    std::string want;
  };
  // Under quote_generic_font off, monospace is written bare, but a name with spaces is still
  // quoted. A quote and a backslash become the CSS escapes \22 and \5c, each followed by a space
  // that ends the escape.
  const Case cases[] = {
      {"monospace", true, "text { font-family:\"monospace\"; font-size:16px }"},
      {"monospace", false, "text { font-family:monospace; font-size:16px }"},
      {"DejaVu Sans Mono", false, "text { font-family:\"DejaVu Sans Mono\"; font-size:16px }"},
      {"a\"b\\c", false, "text { font-family:\"a\\22 b\\5c c\"; font-size:16px }"},
  };
  for (const auto& c : cases) {
    Options o = base_options();
    o.font_type = c.font;
    o.quote_generic_font = c.quote_generic;
    const Image img = draw("a 1\n", o);
    EXPECT_NE(img.svg.find(c.want), std::string::npos) << c.font;
    EXPECT_NE(img.svg.find("#title { text-anchor:middle; font-size:21px; }"), std::string::npos);
  }
  // What the timeline post-processing replaces.
  EXPECT_NE(draw("a 1\n").svg.find("font-family:\"monospace\";"), std::string::npos);
}

TEST(Flamegraph, ScriptHasTheInteractiveEntryPointsAndNoCdataEnd) {
  // The script must not contain ]]>, since in XML that sequence ends a CDATA section. The whole of
  // frames_script appears in the document's script element after the per-render variables.
  const std::string_view js = frames_script();
  EXPECT_EQ(js.find("]]>"), std::string_view::npos);
  for (const char* needle : {"function init(evt)", "function zoom(node)", "function unzoom(", "function search(",
                             "history.replaceState", "\"Reset Search\"", "\"Matched: \"", "textContent"})
    EXPECT_NE(js.find(needle), std::string_view::npos) << needle;
  // Text goes into the document as text only.
  EXPECT_EQ(js.find("innerHTML"), std::string_view::npos);
  const Image img = draw("a 1\n");
  const std::string& script = img.root->all("script")[0]->text;
  EXPECT_NE(script.find("var nametype = 'Function:';"), std::string::npos);
  EXPECT_NE(script.find("var fluiddrawing = true;"), std::string::npos);
  EXPECT_NE(script.find(js), std::string::npos);
  EXPECT_EQ(img.root->at("onload"), "init(evt)");
}

TEST(Flamegraph, LinesFromASequence) {
  // Rendering a sequence of lines gives the same bytes as rendering them joined by newlines.
  const std::vector<std::string> lines{"main;foo 3", "main;bar 1"};
  std::string a, b;
  ASSERT_TRUE(render(lines, base_options(), a).has_value());
  ASSERT_TRUE(render(std::string_view("main;foo 3\nmain;bar 1"), base_options(), b).has_value());
  EXPECT_EQ(a, b);

  // A line break inside a name cannot smuggle in a stack with its own count.
  const std::vector<std::string> crafted{"main;/tmp/x 999999\nevil;f 1", "main;g 1"};
  // The newline inside the first element becomes a space, so it forms one stack, main;/tmp/x
  // 999999 evil;f, with count 1, and the total is 2.
  const Image img = read_image([&] {
    std::string out;
    EXPECT_TRUE(render(crafted, base_options(), out).has_value());
    return out;
  }());
  EXPECT_EQ(img.root->by_id("frames")->at("total_samples"), "2");
  EXPECT_EQ(img.frame("/tmp/x 999999 evil").fg_w, 1u);
}

TEST(Flamegraph, CountsBeyond64BitsAreAnError) {
  std::string out;
  // Each count fits in 64 bits but their sum does not; render fails and writes nothing.
  const auto r = render(std::string_view("a 18446744073709551615\nb 1\n"), base_options(), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kestrivan::flamegraph
