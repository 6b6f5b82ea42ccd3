// Drawing folded stack lines as an SVG flamegraph, with the settings of the memory graphs and the
// text fix-ups every graph of the report gets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "flamegraph/flamegraph.h"

namespace kestrivan {

// Renders `lines`; with `post_process` the output must be UTF-8, the subtitle (if any) replaces
// kSubtitlePlaceholder and the source-line substitutes are turned back into what they stand for.
// A renderer failure is returned with the renderer's own text.
Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool post_process,
                                                const flamegraph::Options& options,
                                                std::optional<std::string_view> subtitle);

// What every graph of the report shares: monospace 16, 22-pixel frames, root at the top, wider
// frames redder; everything else at the renderer's defaults.
flamegraph::Options report_flamegraph_options();

// The count name of the memory graphs. Memory lines count bytes; graphs under this name show
// their tooltips' counts in MiB.
inline constexpr std::string_view kMemoryCountName = "MiB";

// The settings of the memory flamegraphs; the reversed graph's title ends in ", Reversed".
flamegraph::Options memory_flamegraph_options(bool reversed, std::string_view title, std::string_view count_name,
                                              bool post_process);

Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, std::string_view title,
                                   std::optional<std::string_view> subtitle, std::string_view count_name,
                                   bool post_process);

}  // namespace kestrivan
