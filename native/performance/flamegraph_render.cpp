/*
 * Renders folded stack lines into an SVG with the flamegraph renderer, then optionally runs the
 * report's text post-processing on it. The memory settings start from the options every report
 * graph shares and add a title, count name, scale, minimum width and subtitle placeholder.
 * get_flamegraph simply builds those settings and hands them to the general entry point.
 */
#include "performance/flamegraph_render.h"

#include <utility>

#include "memtrack/flamegraph_input.h"

namespace kestrivan {

Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool post_process,
                                                const flamegraph::Options& options,
                                                std::optional<std::string_view> subtitle) {
  std::string svg;
  // The renderer's error is returned with its full text and no added context.
  if (auto rendered = flamegraph::render(lines, options, svg); !rendered) return fail(rendered.error().full());
  if (!post_process) return svg;
  return post_process_flamegraph_svg(svg, subtitle);
}

flamegraph::Options report_flamegraph_options() {
  flamegraph::Options options;
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.direction = flamegraph::Direction::Inverted;
  options.color_diffusion = true;
  return options;
}

flamegraph::Options memory_flamegraph_options(bool reversed, std::string_view title, std::string_view count_name,
                                              bool post_process) {
  flamegraph::Options options = report_flamegraph_options();
  options.title = std::string(title);
  if (reversed) options.title += ", Reversed";
  options.count_name = std::string(count_name);
  // Memory lines count bytes, so 3145728 bytes on a frame show as 3 in the tooltip.
  if (count_name == kMemoryCountName) options.factor = 1.0 / (1 << 20);
  options.min_width = 0.2;
  options.pretty_xml = true;
  options.reverse_stack_order = reversed;
  // The placeholder is set only when post-processing will replace it; otherwise no subtitle is
  // drawn.
  if (post_process) options.subtitle = std::string(kSubtitlePlaceholder);
  return options;
}

Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, std::string_view title,
                                   std::optional<std::string_view> subtitle, std::string_view count_name,
                                   bool post_process) {
  return get_flamegraph_with_options(lines, post_process,
                                     memory_flamegraph_options(reversed, title, count_name, post_process), subtitle);
}

}  // namespace kestrivan
