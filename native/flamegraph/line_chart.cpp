/*
 * Builds an SVG line chart as text. Each draw method appends elements to body_, and present wraps
 * body_ in the root element with a white background and a font group. set_axes must succeed first:
 * every other method fails until x_range_ is set, and px_x and px_y rely on the ranges it checked.
 * draw_mesh records the font that draw_legend and present use, and draw_series records the series
 * that draw_legend lists. present succeeds once.
 */
#include "flamegraph/line_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "flamegraph/utf8.h"
#include "flamegraph/xml.h"

namespace kestrivan::flamegraph {

namespace {

// Every coordinate is written with exactly two decimals.
std::string num(double v) { return fmt::format("{:.2f}", v); }
// Produces lower-case #rrggbb from the three channels.
std::string hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// The widest "nice" step (1, 2 or 5 times a power of ten) whose ticks in [lo, hi] number at most
// max_ticks, and those ticks.
std::vector<double> nice_ticks(double lo, double hi, std::size_t max_ticks) {
  std::vector<double> ticks;
  // The negated comparison also yields no ticks when a bound is NaN.
  if (max_ticks == 0 || !(hi > lo)) return ticks;
  const double rough = (hi - lo) / static_cast<double>(max_ticks);
  // Tries 1, 2 and 5 times rising powers of ten, starting a decade below the rough step, and
  // returns the first step that fits. Example: 0..100 with a maximum of 10 gives a rough step of
  // 10. Steps 1, 2, 5 and 10 give 101, 51, 21 and 11 ticks, and step 20 gives 6 ticks: 0, 20, 40,
  // 60, 80 and 100. A large enough step leaves at most one tick, so the loop ends.
  for (int exp = static_cast<int>(std::floor(std::log10(rough))) - 1;; ++exp) {
    for (const double mantissa : {1.0, 2.0, 5.0}) {
      const double step = mantissa * std::pow(10.0, exp);
      const double first = std::ceil(lo / step);
      const double last = std::floor(hi / step);
      if (last - first + 1 <= static_cast<double>(max_ticks)) {
        for (double k = first; k <= last; ++k) ticks.push_back(k * step);
        return ticks;
      }
    }
  }
}

std::string tick_label(double value, double step) {
  // Decimals follow the step: 0.2 gives one, 0.05 gives two, and a step of 1 or more gives none.
  // The 1e-9 keeps an exact power such as 0.01, whose log may land a hair past 2, from getting a
  // third digit.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return fmt::format("{:.{}f}", value, std::max(decimals, 0));
}

// Only the text content is escaped; attrs goes in raw, and every caller builds it from formatted
// numbers and fixed words.
void text_element(std::string& out, std::string_view attrs, std::string_view text) {
  out += "<text ";
  out += attrs;
  out += '>';
  append_xml_escaped(out, text);
  out += "</text>\n";
}

}  // namespace

// Maps lo..hi linearly onto 0..width; for example, with range 0..100 and width 800, x = 25 gives
// 200. The equal-bounds range that set_axes allows puts every point at 0 instead of dividing by
// zero. x_range_ must be set, and each caller checks that first.
double LineChart::px_x(double x) const noexcept {
  const auto [lo, hi] = *x_range_;
  if (hi == lo) return 0;
  return (x - static_cast<double>(lo)) / static_cast<double>(hi - lo) * layout_.width;
}

// SVG y grows downwards, so lo maps to the bottom of the plotting band and hi to margin_top.
// Example: height 400, margins 20 and 30, range 0..10; then y = 5 gives 370 - 0.5 * 350 = 195.
// set_axes keeps lo below hi, so the divisor is never zero.
double LineChart::px_y(double y) const noexcept {
  const double top = layout_.margin_top;
  const double bottom = static_cast<double>(layout_.height) - layout_.margin_bottom;
  const auto [lo, hi] = y_range_;
  return bottom - (y - lo) / (hi - lo) * (bottom - top);
}

Result<void> LineChart::set_axes(std::int64_t x_min, std::int64_t x_max, double y_min, double y_max) {
  // Both checks run before anything is stored, so a failed call leaves the chart unchanged.
  if (layout_.width == 0 || layout_.margin_top + layout_.margin_bottom >= layout_.height)
    return fail("the drawing area is empty");
  // Equal x bounds pass; only an inverted range fails.
  if (x_min > x_max) return fail(fmt::format("empty x range {}..{}", x_min, x_max));
  if (!std::isfinite(y_min) || !std::isfinite(y_max) || !(y_min < y_max))
    return fail(fmt::format("invalid y range {}..{}", y_min, y_max));
  x_range_.emplace(x_min, x_max);
  y_range_ = {y_min, y_max};
  return {};
}

Result<void> LineChart::draw_mesh(const ChartMesh& mesh) {
  if (!x_range_) return fail("the axes are not set");
  // The font goes onto present's group around all text. font_size_ also sizes the legend and the y
  // description.
  font_ = mesh.label_font;
  font_size_ = mesh.label_font_size;
  const double bottom = static_cast<double>(layout_.height) - layout_.margin_bottom;
  // The axes run along x = 0.5 and bottom - 0.5, so the 1-unit strokes are centred half a unit
  // inside the plotting area's left and bottom edges.
  body_ += fmt::format(R"(<line x1="0.50" y1="{0}" x2="0.50" y2="{1}" stroke="#000000"/>)"
                       "\n"
                       R"(<line x1="0" y1="{1}" x2="{2}" y2="{1}" stroke="#000000"/>)"
                       "\n",
                       num(layout_.margin_top), num(bottom - 0.5), layout_.width);

  const auto [lo, hi] = y_range_;
  const auto ticks = nice_ticks(lo, hi, mesh.max_y_labels);
  // The step only picks the label decimals; with fewer than two ticks, 1.0 gives whole numbers.
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1.0;
  // Labels end 4 units left of the label strip's edge, clamped at 0 for a narrow strip, and tick
  // marks run from 1 to 4 units right of that point.
  const double label_x = std::max(static_cast<double>(layout_.y_label_area) - 4.0, 0.0);
  for (const double t : ticks) {
    const double y = px_y(t);
    body_ += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#000000"/>)"
                         "\n",
                         num(label_x + 1), num(y), num(label_x + 4), num(y));
    text_element(body_,
                 fmt::format(R"(x="{}" y="{}" text-anchor="end" dominant-baseline="middle")", num(label_x), num(y)),
                 tick_label(t, step));
  }
  if (!mesh.y_description.empty()) {
    // The y description is rotated about a point 0.75 font sizes from the left edge, halfway down
    // the plotting band.
    const double cx = font_size_ * 0.75;
    const double cy = (layout_.margin_top + bottom) / 2;
    text_element(body_,
                 fmt::format(R"svg(x="0" y="0" transform="translate({},{}) rotate(-90)" text-anchor="middle" )svg"
                             R"svg(dominant-baseline="middle")svg",
                             num(cx), num(cy)),
                 mesh.y_description);
  }
  return {};
}

Result<void> LineChart::draw_series(std::span<const ChartPoint> points, Rgb colour, std::string label) {
  if (!x_range_) return fail("the axes are not set");
  const std::string stroke = hex(colour);
  std::string run;
  // Writes the current run as one polyline and empties it; an empty run writes nothing.
  const auto flush = [&] {
    if (!run.empty())
      body_ += fmt::format(R"(<polyline fill="none" stroke="{}" stroke-width="1" points="{}"/>)"
                           "\n",
                           stroke, run);
    run.clear();
  };
  for (const ChartPoint& p : points) {
    // A non-finite point ends the run, so the line breaks there. For example, (0,1), (1,NaN),
    // (2,3) gives two polylines. Points outside the axes are not clipped.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      flush();
      continue;
    }
    if (!run.empty()) run += ' ';
    run += num(px_x(p.x));
    run += ',';
    run += num(px_y(p.y));
  }
  flush();
  // The series is recorded even if every point was skipped, so it still gets a legend row.
  series_.push_back(Series{colour, std::move(label)});
  return {};
}

Result<void> LineChart::draw_x_labels(std::span<const XLabel> labels) {
  if (!x_range_) return fail("the axes are not set");
  const double axis = static_cast<double>(layout_.height) - layout_.margin_bottom - 0.5;
  for (const XLabel& label : labels) {
    // Labels before the bad one are already in body_ when this returns.
    if (!std::isfinite(label.x)) return fail("x label position is not a number");
    const double x = px_x(label.x);
    // The tick runs 5 units down from the axis, and the label hangs from 7 units below it.
    body_ += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#000000"/>)"
                         "\n",
                         num(x), num(axis), num(axis + 5));
    const char* anchor = label.anchor == TextAnchor::Start ? "start" : label.anchor == TextAnchor::End ? "end" : "middle";
    text_element(body_,
                 fmt::format(R"(x="{}" y="{}" text-anchor="{}" dominant-baseline="hanging")", num(x), num(axis + 7),
                             anchor),
                 label.text);
  }
  return {};
}

Result<void> LineChart::draw_marker(ChartPoint at, Rgb colour, std::string label, std::string id) {
  if (!x_range_) return fail("the axes are not set");
  if (!std::isfinite(at.x) || !std::isfinite(at.y)) return fail("marker position is not a number");
  const double x = px_x(at.x);
  const double y = px_y(at.y);
  // A dot in the right half gets its label ending 9 units to its left; otherwise the label starts
  // 9 units to its right. In both cases the label sits 8 units above the dot, towards the middle
  // of the chart.
  const bool left = x > layout_.width / 2.0;
  body_ += R"(<g id=")";
  append_xml_escaped(body_, id, true);
  body_ += fmt::format(R"(">)"
                       "\n"
                       R"(<circle cx="{}" cy="{}" r="5" fill="{}" stroke="#000000" stroke-width="1"/>)"
                       "\n",
                       num(x), num(y), hex(colour));
  text_element(body_,
               fmt::format(R"(x="{}" y="{}" text-anchor="{}")", num(left ? x - 9 : x + 9), num(y - 8),
                           left ? "end" : "start"),
               label);
  body_ += "</g>\n";
  return {};
}

Result<void> LineChart::draw_note(std::string text) {
  if (!x_range_) return fail("the axes are not set");
  const double middle = (layout_.margin_top + static_cast<double>(layout_.height) - layout_.margin_bottom) / 2;
  text_element(body_,
               fmt::format(R"(x="{}" y="{}" text-anchor="middle" dominant-baseline="middle")",
                           num(layout_.width / 2.0), num(middle)),
               text);
  return {};
}

Result<void> LineChart::draw_legend(Rgb border) {
  if (!x_range_) return fail("the axes are not set");
  // With no series, no legend box is drawn.
  if (series_.empty()) return {};
  std::size_t widest = 0;
  // Width is estimated rather than measured: 0.6 font sizes per character as counted by
  // utf8::count_chars, plus 30 units for the dash column and 10 of padding. Example: font 12,
  // widest label 10 characters and 3 series give a box 112 wide with rows 18 high, 60 high in all.
  for (const auto& s : series_) widest = std::max(widest, utf8::count_chars(s.label));
  const double row = font_size_ + 6.0;
  const double box_w = 30.0 + static_cast<double>(widest) * font_size_ * 0.6 + 10.0;
  const double box_h = row * static_cast<double>(series_.size()) + 6.0;
  // The box sits 10 units in from the right edge and 10 below margin_top.
  const double box_x = layout_.width - 10.0 - box_w;
  const double box_y = layout_.margin_top + 10.0;
  body_ += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#ffffff" stroke="{}"/>)"
                       "\n",
                       num(box_x), num(box_y), num(box_w), num(box_h), hex(border));
  for (std::size_t i = 0; i < series_.size(); ++i) {
    const double mark_x = box_x + 15.0;
    // Row centres start 3 units into the box. The dash spans box_x + 10 to box_x + 20, and the
    // text starts at box_x + 25.
    const double y = box_y + 3.0 + row * (static_cast<double>(i) + 0.5);
    // A 10 x 1 outlined rectangle: a short dash in the series colour.
    body_ += fmt::format(R"(<rect x="{}" y="{}" width="10" height="1" fill="none" stroke="{}"/>)"
                         "\n",
                         num(mark_x - 5), num(y), hex(series_[i].colour));
    text_element(body_, fmt::format(R"(x="{}" y="{}" dominant-baseline="middle")", num(mark_x + 10), num(y)),
                 series_[i].label);
  }
  return {};
}

Result<std::string> LineChart::present() {
  if (!x_range_) return fail("the axes are not set");
  // body_ is kept after presenting, and this flag allows only one call.
  if (presented_) return fail("the chart was already presented");
  presented_ = true;
  std::string out = fmt::format(
      R"(<svg width="{0}" height="{1}" viewBox="0 0 {0} {1}" xmlns="http://www.w3.org/2000/svg">)"
      "\n",
      layout_.width, layout_.height);
  out += fmt::format(R"(<rect x="0" y="0" width="{}" height="{}" fill="#ffffff"/>)"
                     "\n",
                     layout_.width, layout_.height);
  // Everything in body_ inherits this font family and size: the values draw_mesh recorded, or the
  // defaults if draw_mesh was never called.
  out += R"(<g font-family=")";
  append_xml_escaped(out, font_, true);
  out += fmt::format(R"(" font-size="{}">)"
                     "\n",
                     font_size_);
  out += body_;
  out += "</g>\n</svg>\n";
  return out;
}

}  // namespace kestrivan::flamegraph
