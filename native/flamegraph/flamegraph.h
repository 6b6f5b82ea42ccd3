// Folded stack lines in, an interactive SVG flamegraph (or flame chart) out.
//
// The image: a root <svg> with a title, optional subtitle, a details bar, "Reset Zoom", "Search"
// and "Matched" texts, and a nested <svg id="frames"> holding one <g> (or <a>) per frame with a
// <title> tooltip, a <rect> positioned in percent (plus fg:x / fg:w sample positions for the
// script) and a <text> label. The embedded script shows tooltips on hover, zooms on click and
// searches with a regular expression. Compact output ends with "</svg></svg>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "flamegraph/frame_attributes.h"

namespace kestrivan::flamegraph {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#rrggbb" in either case.
std::optional<Rgb> parse_hex_color(std::string_view text) noexcept;

enum class Direction {
  Straight,  // root at the bottom
  Inverted,  // root at the top
};

struct Options {
  std::string title = "Flame Graph";
  std::optional<std::string> subtitle;
  std::string count_name = "samples";
  // Tooltips show round(count × factor) in count_name units. Their percentages stay exact: with a
  // coarse factor (bytes shown as MiB) the rounded count would distort small graphs.
  double factor = 1.0;
  std::string font_type = "monospace";
  // Quotes even generic family names ("monospace"): the report's timeline post-processing looks
  // for font-family:"monospace"; and rewrites it.
  bool quote_generic_font = true;
  std::uint32_t font_size = 12;
  double font_width = 0.59;
  std::uint32_t frame_height = 16;
  // Percent of the total count; narrower frames are left out.
  double min_width = 0.01;
  Direction direction = Direction::Straight;
  // The innermost frame becomes the root's child. Wins over flame_chart and no_sort.
  bool reverse_stack_order = false;
  // Lays lines out in reverse input order (the last line leftmost) without sorting.
  bool flame_chart = false;
  // Keeps the input order; the input must already be sorted.
  bool no_sort = false;
  // Wider frames are redder; the name plays no part.
  bool color_diffusion = false;
  // Both background gradient stops in this colour instead of the default light yellow.
  std::optional<Rgb> background;
  FrameAttributeMap frame_attributes;
  bool pretty_xml = false;
};

// Renders folded lines into out (cleared first). Errors: "stream did not contain valid UTF-8" and
// "unsorted input lines detected" leave out empty; "No stack counts found" (no valid line, or all
// counts 0) leaves a small image saying "ERROR: No valid input provided to flamegraph" in out.
Result<void> render(std::string_view folded, const Options& options, std::string& out);
// Each element is one line; line breaks inside an element count as spaces.
Result<void> render(std::span<const std::string> lines, const Options& options, std::string& out);

// The interactive part of the image, exposed for tests.
std::string_view frames_script() noexcept;

}  // namespace kestrivan::flamegraph
