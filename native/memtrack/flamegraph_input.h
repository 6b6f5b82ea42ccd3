// Turning per-call-stack totals into flamegraph input: which stacks are worth drawing, and the
// text that leaves the renderer.
#pragma once

#include <algorithm>
#include <functional>
#include <cstddef>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "memtrack/checked_math.h"

namespace kestrivan {

// Graphs carry the largest stacks until they cover more than this share of the total...
inline constexpr size_t kFlamegraphCoveragePercent = 99;
// ...but at least this many stacks where there are that many...
inline constexpr size_t kFlamegraphMinStacks = 100;
// ...and never more than this many, so the renderer's input stays bounded.
inline constexpr size_t kFlamegraphMaxStacks = 10'000;

// Keeps the non-zero (key, count) entries worth drawing, largest first; equal counts keep their
// input order. `total` is the sum of all counts.
template <class Entries>
auto filter_to_useful_callstacks(Entries&& entries, size_t total) {
  using Pair = std::ranges::range_value_t<Entries>;
  using Key = std::remove_cvref_t<typename Pair::first_type>;
  std::vector<std::pair<Key, size_t>> sorted;
  for (auto&& [key, count] : entries) {
    if (count != 0) sorted.emplace_back(key, static_cast<size_t>(count));
  }
  std::ranges::stable_sort(sorted, std::greater<>{}, [](const auto& entry) { return entry.second; });

  const size_t threshold = checked_mul(total, kFlamegraphCoveragePercent) / 100;
  const size_t considered = std::min(sorted.size(), kFlamegraphMaxStacks);
  size_t covered = 0;
  size_t kept = 0;
  for (; kept < considered; ++kept) {
    if (covered > threshold && kept >= kFlamegraphMinStacks) break;
    covered = checked_add(covered, sorted[kept].second);
  }
  sorted.resize(kept);
  return sorted;
}

// Folded lines ("frames count") whose frames read alike become one line carrying the sum of their
// counts (saturating), in order of first appearance. Stacks recorded at different points of one
// source line, or by two code objects that display alike, would otherwise be drawn side by side.
std::vector<std::string> merge_equal_stacks(std::vector<std::string> lines);

// Placeholder handed to the renderer as subtitle; replaced afterwards so that the caller's
// subtitle reaches the SVG verbatim.
inline constexpr std::string_view kSubtitlePlaceholder = "__VEK-SUBTITLE-HERE__";

// Undoes, in rendered SVG text, the substitutions that kept source lines intact through the
// folded-stack format (semicolons, indentation, the source-line marker), and puts the subtitle in
// place of the placeholder when one is given. Fails on output that is not UTF-8.
Result<std::string> post_process_flamegraph_svg(std::string_view svg, std::optional<std::string_view> subtitle);

}  // namespace kestrivan
