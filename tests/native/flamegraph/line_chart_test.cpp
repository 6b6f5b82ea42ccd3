/*
 * Tests LineChart, which draws thread-count series as SVG. Charts are built with the calls in a
 * set order: set_axes, draw_mesh, one draw_series per series, draw_legend, then a single present.
 * They use the report's 1150 x 288 layout, parse the result with MiniXml, and check point
 * positions, colours, labels, escaping, and the errors from out-of-order calls or bad ranges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "flamegraph/line_chart.h"
#include "mini_xml.h"

namespace kestrivan::flamegraph {
namespace {

using testing::Element;
using testing::MiniXml;

// Series colours; as strokes they appear in hex as #b2b2ff and #ffb264.
constexpr Rgb kRunning{178, 178, 255};
constexpr Rgb kWaiting{255, 178, 100};

// The margins leave a plot height of 268, from y 278 up to y 10, and y labels must stay at x 35 or
// less.
LineChart native_chart_layout() {
  return LineChart(ChartLayout{.width = 1150, .height = 288, .margin_top = 10, .margin_bottom = 10, .y_label_area = 35});
}

// Gives each value an x equal to its index: 0, 1, 2, ...
std::vector<ChartPoint> indexed(std::initializer_list<double> ys) {
  std::vector<ChartPoint> out;
  double x = 0;
  for (const double y : ys) out.push_back({x++, y});
  return out;
}

// Reads the points attribute as whitespace-separated x,y pairs.
std::vector<std::pair<double, double>> polyline_points(const Element& e) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(e.at("points"));
  std::string pair;
  while (in >> pair) {
    const auto comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

// Draws the native-thread chart as the report does: axes 0..n-1 by 0..max+1, "# threads",
// one series per status, a black-bordered legend.
std::string draw_threads_chart(const std::vector<std::pair<Rgb, std::vector<ChartPoint>>>& series, std::int64_t n,
                               double max_threads, const std::vector<std::string>& labels) {
  LineChart chart = native_chart_layout();
  // The y axis runs to max_threads + 1, so the highest value is drawn below the top edge.
  EXPECT_TRUE(chart.set_axes(0, n - 1, 0.0, max_threads + 1).has_value());
  EXPECT_TRUE(chart.draw_mesh(ChartMesh{"# threads", static_cast<std::size_t>(max_threads), "monospace"}).has_value());
  for (std::size_t i = 0; i < series.size(); ++i)
    EXPECT_TRUE(chart.draw_series(series[i].second, series[i].first, labels[i]).has_value());
  EXPECT_TRUE(chart.draw_legend(Rgb{0, 0, 0}).has_value());
  auto svg = chart.present();
  EXPECT_TRUE(svg.has_value());
  return svg.value_or("");
}

TEST(LineChart, DrawsSeriesAcrossTheWholeAreaWithLegendAndAxisText) {
  // Three samples on x 0..2 put the middle one at 1150 / 2 = 575. On a 0..3 axis, y 2 sits 2/3 of
  // 268 above 278, at about 99.33.
  const std::string svg = draw_threads_chart({{kRunning, indexed({0, 2, 1})}, {kWaiting, indexed({1.5, 0.5, 0})}}, 3,
                                             2, {"CPU", "Waiting"});
  // The report turns the fixed width into a stretchable one with this exact replacement.
  EXPECT_TRUE(svg.starts_with("<svg width=\"1150\" height=\"288\" "));
  const auto root = MiniXml::parse(svg);
  EXPECT_EQ(root->at("viewBox"), "0 0 1150 288");

  const auto lines = root->all("polyline");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->at("stroke"), "#b2b2ff");
  EXPECT_EQ(lines[1]->at("stroke"), "#ffb264");
  const auto cpu = polyline_points(*lines[0]);
  ASSERT_EQ(cpu.size(), 3u);
  // x: 0..2 spans the full width; y: 0..3 spans 278 (bottom margin) to 10 (top margin).
  EXPECT_DOUBLE_EQ(cpu[0].first, 0);
  EXPECT_DOUBLE_EQ(cpu[1].first, 575);
  EXPECT_DOUBLE_EQ(cpu[2].first, 1150);
  EXPECT_DOUBLE_EQ(cpu[0].second, 278);
  EXPECT_NEAR(cpu[1].second, 278 - 2 * 268.0 / 3, 0.01);
  EXPECT_NEAR(polyline_points(*lines[1])[0].second, 278 - 1.5 * 268.0 / 3, 0.01);

  std::vector<std::string> texts;
  for (const auto* t : root->all("text")) texts.push_back(t->text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "# threads"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CPU"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Waiting"), texts.end());
  EXPECT_EQ(root->all("g")[0]->at("font-family"), "monospace");

  // Legend: a black-bordered box holding a 10 x 1 dash per series in the series colour.
  const auto rects = root->all("rect");
  const auto box = std::find_if(rects.begin(), rects.end(), [](const Element* r) {
    return r->attr("stroke") && *r->attr("stroke") == "#000000";
  });
  ASSERT_NE(box, rects.end());
  int dashes = 0;
  for (const auto* r : rects)
    if (r->at("width") == "10" && r->at("height") == "1") {
      EXPECT_TRUE(r->at("stroke") == "#b2b2ff" || r->at("stroke") == "#ffb264");
      EXPECT_EQ(r->at("fill"), "none");
      EXPECT_GT(std::stod(r->at("x")), std::stod((*box)->at("x")));
      ++dashes;
    }
  EXPECT_EQ(dashes, 2);
}

// Labels rise in steps of two and stop at max_threads: 10 gives 0 to 10, 1 gives only 0, and 0
// gives none. All are right-anchored inside the label area.
TEST(LineChart, YLabelsStayWithinTheLimitAndInsideTheLabelArea) {
  struct Case {
    double max_threads;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {2, {"0", "2"}},
      {1, {"0"}},
      {10, {"0", "2", "4", "6", "8", "10"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    LineChart chart = native_chart_layout();
    ASSERT_TRUE(chart.set_axes(0, 9, 0.0, c.max_threads + 1).has_value());
    ASSERT_TRUE(chart.draw_mesh(ChartMesh{"", static_cast<std::size_t>(c.max_threads), "monospace"}).has_value());
    const auto root = MiniXml::parse(chart.present().value());
    std::vector<std::string> labels;
    for (const auto* t : root->all("text")) {
      labels.push_back(t->text);
      EXPECT_EQ(t->at("text-anchor"), "end");
      EXPECT_LE(std::stod(t->at("x")), 35.0);
    }
    EXPECT_EQ(labels, c.want) << c.max_threads;
  }
}

TEST(LineChart, GapsAndSinglePointsAndEscapedText) {
  // An x range of 0..0 for a single sample is accepted, and a NaN value splits the series into two
  // polylines. Markup in the axis text, font and series label reads back as text, not elements.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LineChart chart = native_chart_layout();
  ASSERT_TRUE(chart.set_axes(0, 0, 0.0, 2.0).has_value());  // one sample: a degenerate x range
  ASSERT_TRUE(chart.draw_mesh(ChartMesh{"<b>&\"", 1, "mono\"><x"}).has_value());
  ASSERT_TRUE(chart.draw_series(indexed({1, nan, 1, 1}), kRunning, "</svg><script>x</script>").has_value());
  ASSERT_TRUE(chart.draw_legend(Rgb{0, 0, 0}).has_value());
  const std::string svg = chart.present().value();
  const auto root = MiniXml::parse(svg);
  EXPECT_EQ(root->all("polyline").size(), 2u);  // the NaN splits the line
  EXPECT_TRUE(root->all("script").empty());
  EXPECT_EQ(root->all("g")[0]->at("font-family"), "mono\"><x");
  std::vector<std::string> texts;
  for (const auto* t : root->all("text")) texts.push_back(t->text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "</svg><script>x</script>"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "<b>&\""), texts.end());
}

TEST(LineChart, StepsFailOutOfOrderOrWithBadRanges) {
  {
    // Every later step fails until set_axes has succeeded.
    LineChart chart = native_chart_layout();
    EXPECT_FALSE(chart.draw_mesh(ChartMesh{}).has_value());
    EXPECT_FALSE(chart.draw_series(indexed({1}), kRunning, "x").has_value());
    EXPECT_FALSE(chart.draw_legend(Rgb{}).has_value());
    EXPECT_FALSE(chart.present().has_value());
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct Range {
    std::int64_t x0, x1;
    double y0, y1;
  };
  // Ranges fail when x is reversed, y is empty or reversed, or y is infinite or NaN.
  for (const Range r : {Range{1, 0, 0, 1}, Range{0, 1, 1, 1}, Range{0, 1, 2, 1}, Range{0, 1, 0, inf},
                        Range{0, 1, std::nan(""), 1}}) {
    LineChart chart = native_chart_layout();
    EXPECT_FALSE(chart.set_axes(r.x0, r.x1, r.y0, r.y1).has_value()) << r.x0 << " " << r.x1 << " " << r.y0 << " " << r.y1;
  }
  // Margins that take the whole height leave no plot area, so set_axes fails.
  LineChart flat(ChartLayout{.width = 100, .height = 20, .margin_top = 10, .margin_bottom = 10});
  EXPECT_FALSE(flat.set_axes(0, 1, 0, 1).has_value());

  // present succeeds only once; a second call fails.
  LineChart once = native_chart_layout();
  ASSERT_TRUE(once.set_axes(0, 1, 0, 1).has_value());
  EXPECT_TRUE(once.present().has_value());
  EXPECT_FALSE(once.present().has_value());
}

}  // namespace
}  // namespace kestrivan::flamegraph
