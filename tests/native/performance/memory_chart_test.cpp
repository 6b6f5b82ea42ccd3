/*
 * Checks MemoryOverTimeChart, built from a MemorySeries of per-entry highest tracked bytes plus a
 * period, and the tracker's overall peak. The chart derives timing, the peak entry and the byte
 * values to draw, and renders them as SVG and JSON. MiniXml parses the SVG so the tests can check
 * the step line, the peak marker and the axis labels by geometry. dump_memory_over_time writes the
 * SVG and then the JSON through a FileSink writer, which can be told to fail on one path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "../flamegraph/mini_xml.h"
#include "fakes.h"
#include "performance/memory_chart.h"

namespace kestrivan::performance {
namespace {

using flamegraph::testing::MiniXml;
using testing::FileSink;

constexpr uint64_t kMiB = 1 << 20;

// The period defaults to 1.
MemorySeries series(std::vector<uint64_t> highest, uint32_t period = 1) { return {std::move(highest), period}; }

TEST(MemoryOverTime, PeakIsTheFirstEntryAtTheTrackersPeak) {
  const MemoryOverTimeChart chart(series({1 * kMiB, 5 * kMiB, 2 * kMiB, 5 * kMiB, 3 * kMiB}, 4), 5 * kMiB);
  // ms_per_entry scales with the period: 4 gives 188 here and 2 gives 94 below, so 47 ms per unit.
  EXPECT_EQ(chart.ms_per_entry(), 188u);
  EXPECT_EQ(chart.total_ms(), 5 * 188u);
  // Entries 1 and 3 both hold the 5 MiB peak; the first one wins.
  EXPECT_EQ(chart.peak_index(), 1u);
  EXPECT_EQ(chart.bytes(), (std::vector<uint64_t>{1 * kMiB, 5 * kMiB, 2 * kMiB, 5 * kMiB, 3 * kMiB}));
}

TEST(MemoryOverTime, APeakAfterTheLastEntryIsShownInIt) {
  // Reached in the unfinished last period, or after the last tick: the summary's peak still shows.
  const MemoryOverTimeChart chart(series({1 * kMiB, 4 * kMiB, 2 * kMiB}), 9 * kMiB);
  // The 9 MiB summary peak is higher than every entry, so the last entry is raised to it and
  // becomes the peak.
  EXPECT_EQ(chart.bytes(), (std::vector<uint64_t>{1 * kMiB, 4 * kMiB, 9 * kMiB}));
  EXPECT_EQ(chart.peak_index(), 2u);

  // With nothing above zero there is no peak entry, and with no entries there is none even though
  // the summary has a peak.
  const MemoryOverTimeChart nothing_tracked(series({0, 0}), 0);
  EXPECT_EQ(nothing_tracked.peak_index(), std::nullopt);
  const MemoryOverTimeChart no_entries(series({}), 3 * kMiB);
  EXPECT_EQ(no_entries.peak_index(), std::nullopt);
  EXPECT_EQ(no_entries.total_ms(), 0u);
}

TEST(MemoryOverTime, SvgDrawsStepsOnTheTimeAxisAndMarksThePeak) {
  // Four entries at period 2 are 94 ms each, 376 ms in all; across a width of 1200, each step is
  // 300 wide.
  const MemoryOverTimeChart chart(series({2 * kMiB, 8 * kMiB, 4 * kMiB, 0}, 2), 8 * kMiB);
  auto svg = chart.to_svg();
  ASSERT_TRUE(svg) << svg.error().full();
  const auto root = MiniXml::parse(*svg);
  EXPECT_EQ(root->at("viewBox"), "0 0 1200 300");

  // Each entry is one flat step as wide as its span: the x of step i runs i/4 to (i+1)/4 of the width.
  const auto lines = root->all("polyline");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<double> xs, ys;
  std::istringstream points(lines[0]->at("points"));
  for (std::string pair; points >> pair;) {
    xs.push_back(std::stod(pair.substr(0, pair.find(','))));
    ys.push_back(std::stod(pair.substr(pair.find(',') + 1)));
  }
  // Each entry contributes two points, the start and the end of its flat step.
  ASSERT_EQ(xs.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(xs[2 * i], 300.0 * i, 0.01);
    EXPECT_NEAR(xs[2 * i + 1], 300.0 * (i + 1), 0.01);
    EXPECT_EQ(ys[2 * i], ys[2 * i + 1]);
  }
  // SVG y grows downward, so step 1 (8 MiB) lies above step 0 (2 MiB).
  EXPECT_LT(ys[2], ys[0]);  // higher memory, nearer the top
  // Step 3 (0 bytes) lies below step 2 (4 MiB).
  EXPECT_GT(ys[6], ys[4]);

  // The marker sits in the middle of the peak's step, on its line.
  const auto* peak = root->by_id("peak");
  ASSERT_NE(peak, nullptr);
  const auto* dot = peak->child("circle");
  ASSERT_NE(dot, nullptr);
  // The middle of step 1 is (300 + 600) / 2 = 450.
  EXPECT_NEAR(std::stod(dot->at("cx")), 450.0, 0.01);
  EXPECT_NEAR(std::stod(dot->at("cy")), ys[2], 0.01);
  // 0.141 s is 1.5 entries of 94 ms, the middle of the peak's step.
  EXPECT_EQ(peak->child("text")->text, "Peak 8.0 MiB at 0.141s");

  // The time labels of the timelines' axis: 11 of them over the same total.
  std::vector<std::string> labels;
  // Only the axis labels use a hanging baseline, which sets them apart from the other text.
  for (const auto* text : root->all("text"))
    if (text->attr("dominant-baseline") && text->at("dominant-baseline") == "hanging") labels.push_back(text->text);
  ASSERT_EQ(labels.size(), 11u);
  EXPECT_EQ(labels.front(), "0.000s");
  // Eleven labels split 376 ms into tenths, so the sixth falls at 188 ms.
  EXPECT_EQ(labels[5], "0.188s");
  EXPECT_EQ(labels.back(), "0.376s");
}

TEST(MemoryOverTime, AnEmptySeriesSaysSoAndMarksNothing) {
  auto svg = MemoryOverTimeChart(series({}), 0).to_svg();
  ASSERT_TRUE(svg) << svg.error().full();
  const auto root = MiniXml::parse(*svg);
  EXPECT_EQ(root->by_id("peak"), nullptr);
  EXPECT_TRUE(root->all("polyline").empty());
  EXPECT_NE(svg->find("No memory data over time, perhaps the job was too short-lived"), std::string::npos);
}

TEST(MemoryOverTime, FilesAndJsonShape) {
  FileSink sink;
  // The series 3, 7, 5 at period 2 has its peak of 7 at index 1.
  const MemoryOverTimeChart chart(series({3, 7, 5}, 2), 7);
  ASSERT_TRUE(dump_memory_over_time(chart, sink.writer()));
  // The SVG is written before the JSON.
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"memory-over-time.svg", "memory-over-time.json"}));
  const auto json = nlohmann::ordered_json::parse(sink.at("memory-over-time.json"));
  // Parsing as ordered_json keeps the key order of the written text: total_ms is 3 entries × 94 ms
  // = 282.
  EXPECT_EQ(json.dump(), R"({"ms_per_entry":94,"total_ms":282,"peak_bytes":7,"peak_index":1,"bytes":[3,7,5]})");
  // With no peak, peak_index is present as null rather than left out.
  EXPECT_TRUE(nlohmann::json::parse(MemoryOverTimeChart(series({0}), 0).to_json().value())["peak_index"].is_null());

  FileSink failing;
  failing.fail_on = "memory-over-time.svg";
  EXPECT_FALSE(dump_memory_over_time(chart, failing.writer()));
  // Once the SVG write fails, the JSON is never attempted, so the sink records nothing.
  EXPECT_TRUE(failing.files.empty());
}

}  // namespace
}  // namespace kestrivan::performance
