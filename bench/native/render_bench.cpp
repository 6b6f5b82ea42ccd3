// Rendering cost of the report's graphics: a memory-style flamegraph of 10,000 distinct depth-30
// stacks, and one thread's timeline (flame-chart mode) of 1000 entries, with the report's settings
// and post-processing. Prints the median time and the output size.
//   render_bench [unused] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "performance/flamegraph_render.h"
#include "performance/memory_chart.h"
#include "performance/report_graphics.h"

namespace {

using namespace kestrivan;

// Distinct stacks sharing prefixes the way real programs do: a common root, then branching.
std::vector<std::string> distinct_stacks(size_t n, size_t depth, std::string_view leaf_suffix, unsigned count,
                                         unsigned count_variation) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string line;
    for (size_t d = 0; d < depth; ++d) {
      // Frames deeper down vary faster, so the tree fans out with depth.
      const size_t variant = d < 3 ? 0 : (i >> std::min<size_t>(2 * (depth - 1 - d), 14)) % 7;
      fmt::format_to(std::back_inserter(line), "module_{}.py:function_{}_{} (module_{}.py:{});", d, d, variant, d,
                     10 + variant);
    }
    fmt::format_to(std::back_inserter(line), "leaf_{}.py:allocate_{} (leaf.py:{}){} {}", i % 100, i, i, leaf_suffix,
                   count + i % count_variation);
    lines.push_back(std::move(line));
  }
  return lines;
}

size_t frames_drawn(const std::string& svg) {
  size_t n = 0;
  for (size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) ++n;
  return n;
}

// Renders `repetitions` times and prints the median time, the output size and the frames drawn.
template <class F>
void measure(const char* label, int repetitions, F&& render) {
  std::vector<double> times;
  std::string svg;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> out = render();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out) {
      std::fprintf(stderr, "%s failed: %s\n", label, out.error().message().c_str());
      std::exit(1);
    }
    svg = std::move(*out);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-45s %.3f s median [%.3f..%.3f] of %d, %zu bytes, %zu frames drawn\n", label,
              times[times.size() / 2], times.front(), times.back(), repetitions, svg.size(), frames_drawn(svg));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;

  const auto memory_lines = distinct_stacks(10'000, 29, "", 1'048'576, 97);
  measure("memory flamegraph, 10000 stacks x depth 30", repetitions, [&] {
    return get_flamegraph(memory_lines, false, "Peak Tracked Memory Usage", "subtitle", "bytes", true);
  });

  // The memory graphs leave out frames under 0.2% of the total; drawing every one is the
  // renderer's worst case for this input.
  flamegraph::Options every_frame = memory_flamegraph_options(false, "Peak Tracked Memory Usage", "bytes", true);
  every_frame.min_width = 0;
  measure("same, every frame drawn (min_width 0)", repetitions,
          [&] { return get_flamegraph_with_options(memory_lines, true, every_frame, std::nullopt); });

  // Timeline lines end in the state pseudo-frame and carry the entry width in ms.
  const auto timeline_lines = distinct_stacks(1000, 29, fmt::format(";{}", performance::STATUS_RUNNING), 47, 1);
  measure("thread timeline, 1000 entries x depth 30", repetitions,
          [&] { return performance::render_thread_timeline(timeline_lines); });

  // As many steps as a timeline has entries at most, the job's memory going up and down.
  performance::MemorySeries memory_series{{}, 64};
  for (uint64_t i = 0; i < 1000; ++i) memory_series.highest.push_back((i * 7919 % 1000 + 1) << 20);
  const performance::MemoryOverTimeChart memory_chart(memory_series, 1000u << 20);
  measure("memory over time chart, 1000 entries", repetitions, [&] { return memory_chart.to_svg(); });
  return 0;
}
