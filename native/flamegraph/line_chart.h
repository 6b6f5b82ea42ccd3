// A small SVG line-chart plotter: one plotting area with a left label area drawn over it, integer
// x, floating-point y, line series with a legend. Steps run in order: axes, mesh, series, legend,
// present; each step fails on its own so the caller can say which one went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "flamegraph/flamegraph.h"

namespace kestrivan::flamegraph {

struct ChartLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t margin_top = 0;
  std::uint32_t margin_bottom = 0;
  // Width of the y-label strip on the left; it overlaps the plotting area, which spans the width.
  std::uint32_t y_label_area = 0;
};

struct ChartMesh {
  std::string y_description;
  std::size_t max_y_labels = 10;
  std::string label_font = "sans-serif";
  std::uint32_t label_font_size = 12;
};

struct ChartPoint {
  double x = 0;
  double y = 0;
};

enum class TextAnchor { Start, Middle, End };

// A labelled tick on the x axis.
struct XLabel {
  double x = 0;
  std::string text;
  TextAnchor anchor = TextAnchor::Middle;
};

class LineChart {
 public:
  explicit LineChart(ChartLayout layout) : layout_(layout) {}

  Result<void> set_axes(std::int64_t x_min, std::int64_t x_max, double y_min, double y_max);
  Result<void> draw_mesh(const ChartMesh& mesh);
  // Points that are not finite break the line. The legend mark is a 10-pixel dash in colour.
  Result<void> draw_series(std::span<const ChartPoint> points, Rgb colour, std::string label);
  // Ticks below the x axis with their labels under them, in the bottom margin.
  Result<void> draw_x_labels(std::span<const XLabel> labels);
  // A filled dot at `at` with its label beside it, towards the wider side of the chart; `id` names
  // the group that holds both.
  Result<void> draw_marker(ChartPoint at, Rgb colour, std::string label, std::string id);
  // A line of text in the middle of the plotting area, for a chart with nothing to draw.
  Result<void> draw_note(std::string text);
  // A white box with a border in the top right corner, one row per series.
  Result<void> draw_legend(Rgb border);
  // The finished document; the root element starts "<svg width=\"W\" height=\"H\" ...".
  Result<std::string> present();

 private:
  struct Series {
    Rgb colour;
    std::string label;
  };

  double px_x(double x) const noexcept;
  double px_y(double y) const noexcept;

  ChartLayout layout_;
  std::optional<std::pair<std::int64_t, std::int64_t>> x_range_;
  std::pair<double, double> y_range_{0, 1};
  std::string font_ = "sans-serif";
  std::uint32_t font_size_ = 12;
  std::vector<Series> series_;
  std::string body_;
  bool presented_ = false;
};

}  // namespace kestrivan::flamegraph
