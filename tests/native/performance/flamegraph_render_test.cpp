/*
 * Checks the memory flamegraph front end. memory_flamegraph_options picks renderer settings from
 * whether the graph is reversed and whether post-processing is on, and get_flamegraph renders
 * folded "frames count" lines into SVG text. With post-processing on, it then restores source text
 * encoded as look-alike characters and swaps kSubtitlePlaceholder for the given subtitle. The
 * tests cover both settings variants, post-processing on and off, MiB tooltips, renderer errors
 * and escaping of frame text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memtrack/flamegraph_input.h"
#include "performance/flamegraph_render.h"
#include "fakes.h"

namespace kestrivan {
namespace {

using performance::testing::count_of;

TEST(MemoryFlamegraph, SettingsFollowTheGraphKind) {
  const auto normal = memory_flamegraph_options(false, "Peak Tracked Memory Usage", "MiB", true);
  EXPECT_EQ(normal.title, "Peak Tracked Memory Usage");
  EXPECT_EQ(normal.count_name, "MiB");
  // With the last argument true, the subtitle holds the placeholder, which is replaced after
  // rendering; with false, as the reversed call below shows, no subtitle is set at all.
  EXPECT_EQ(normal.subtitle, std::string(kSubtitlePlaceholder));
  EXPECT_FALSE(normal.reverse_stack_order);
  EXPECT_EQ(normal.direction, flamegraph::Direction::Inverted);
  EXPECT_EQ(normal.font_type, "monospace");
  EXPECT_EQ(normal.font_size, 16u);
  EXPECT_EQ(normal.frame_height, 22u);
  EXPECT_DOUBLE_EQ(normal.min_width, 0.2);
  EXPECT_TRUE(normal.pretty_xml);
  EXPECT_TRUE(normal.color_diffusion);

  const auto reversed = memory_flamegraph_options(true, "Peak Tracked Memory Usage", "MiB", false);
  // Reversing appends ", Reversed" to the given title and turns on reverse_stack_order.
  EXPECT_EQ(reversed.title, "Peak Tracked Memory Usage, Reversed");
  EXPECT_TRUE(reversed.reverse_stack_order);
  EXPECT_FALSE(reversed.subtitle.has_value());
}

TEST(MemoryFlamegraph, PostProcessingRestoresSourceTextAndPlacesTheSubtitleVerbatim) {
  // As the with-source-lines form writes them: a marker before the code, indentation and
  // semicolons replaced by look-alikes that survive the folded format.
  const std::vector<std::string> lines = {
      "job.py:3 (main);\u2800\u12E4\u12E4x = 1\uFF1B y = 2;io.py:9 (load) 4096",
      "job.py:3 (main);\u2800\u12E4\u12E4x = 1\uFF1B y = 2 1024",
  };
  const std::string subtitle = "\u27F2 <b>as given</b> & unescaped \u27F2";
  // The arguments are the lines, reversed, title, subtitle, count name and post-processing on.
  auto svg = get_flamegraph(lines, false, "Peak Tracked Memory Usage", subtitle, "MiB", true);
  ASSERT_TRUE(svg) << svg.error().full();
  // The subtitle appears verbatim, tags and bare ampersand included, because it is put in place of
  // the placeholder after the renderer has escaped everything else.
  EXPECT_NE(svg->find(subtitle), std::string::npos);
  EXPECT_EQ(svg->find(kSubtitlePlaceholder), std::string::npos);
  // The two indentation look-alikes come back as non-breaking spaces, the semicolon look-alike as
  // a real ';', and the marker is dropped.
  EXPECT_NE(svg->find("\u00A0\u00A0x = 1; y = 2"), std::string::npos);
  EXPECT_EQ(count_of(*svg, "\u2800"), 0u);
  EXPECT_EQ(count_of(*svg, "\u12E4"), 0u);
  EXPECT_EQ(count_of(*svg, "\uFF1B"), 0u);
  EXPECT_NE(svg->find("Peak Tracked Memory Usage"), std::string::npos);

  auto reversed = get_flamegraph(lines, true, "Peak Tracked Memory Usage", subtitle, "MiB", true);
  ASSERT_TRUE(reversed);
  EXPECT_NE(reversed->find("Peak Tracked Memory Usage, Reversed"), std::string::npos);
}

TEST(MemoryFlamegraph, TooltipsShowTheByteCountsInMiB) {
  // Counts are bytes: 67108864 is 64 MiB and 2097152 is 2 MiB, so the root totals 66 MiB.
  const std::vector<std::string> lines = {"job.py:3 (main);io.py:9 (load) 67108864", "job.py:3 (main) 2097152"};
  auto svg = get_flamegraph(lines, false, "T", std::nullopt, "MiB", true);
  ASSERT_TRUE(svg) << svg.error().full();
  EXPECT_NE(svg->find("<title>all (66 MiB, 100%)</title>"), std::string::npos);
  // 64 of 66 MiB is 96.97%, rounded to two decimals.
  EXPECT_NE(svg->find("<title>io.py:9 (load) (64 MiB, 96.97%)</title>"), std::string::npos);
  // The raw byte count never shows, even with thousands separators.
  EXPECT_EQ(svg->find("67,108,864"), std::string::npos);
}

TEST(MemoryFlamegraph, PlaceholderStaysWithoutSubtitleAndTextIsUntouchedWithoutPostProcessing) {
  const std::vector<std::string> lines = {"a\uFF1Bb;c 5"};
  auto no_subtitle = get_flamegraph(lines, false, "T", std::nullopt, "MiB", true);
  ASSERT_TRUE(no_subtitle);
  EXPECT_NE(no_subtitle->find(kSubtitlePlaceholder), std::string::npos);
  // Without a subtitle the placeholder is left in, yet the look-alike semicolon is still restored,
  // giving "a;b".
  EXPECT_NE(no_subtitle->find("a;b"), std::string::npos);

  // With post-processing off, the subtitle is ignored, no placeholder is emitted and the
  // look-alike stays as written.
  auto raw = get_flamegraph(lines, false, "T", "ignored", "MiB", false);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("a\uFF1Bb"), std::string::npos);
  EXPECT_EQ(raw->find("ignored"), std::string::npos);
  EXPECT_EQ(raw->find(kSubtitlePlaceholder), std::string::npos);
}

TEST(MemoryFlamegraph, RendererFailureCarriesTheRendererText) {
  // Both an empty input and a single zero count leave the renderer nothing to draw.
  for (const auto& lines : {std::vector<std::string>{}, std::vector<std::string>{"a;b 0"}}) {
    auto svg = get_flamegraph(lines, false, "T", std::nullopt, "MiB", true);
    ASSERT_FALSE(svg);
    EXPECT_EQ(svg.error().full(), "No stack counts found");
  }
}

TEST(MemoryFlamegraph, HostileFrameTextIsEscaped) {
  const std::vector<std::string> lines = {"evil.py:1 (<script>alert(1)</script>);x\"&y 3"};
  auto svg = get_flamegraph(lines, false, "T", std::nullopt, "MiB", true);
  ASSERT_TRUE(svg);
  // Frame text reaches the SVG only in escaped form, so it cannot add elements.
  EXPECT_EQ(svg->find("<script>alert"), std::string::npos);
  EXPECT_NE(svg->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace kestrivan
