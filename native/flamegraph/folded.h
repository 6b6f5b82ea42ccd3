// Folded stack lines ("outer;inner;leaf 123") into the frames of a flamegraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrivan::flamegraph {

// How lines are put in processing order. Frames merge only between consecutive lines.
enum class LineOrder {
  Sorted,      // bytewise sort of whole lines, so equal stacks meet and merge
  Unsorted,    // input order; the input must already be sorted (a weak check fails otherwise)
  FlameChart,  // input order reversed: the last line is drawn leftmost; no check
  Reversed,    // every stack's frame order reversed, then sorted
};

struct ParsedLine {
  std::string_view stack;  // frames joined by ';', trimmed
  std::uint64_t count = 0;
};

// Parses one trimmed, non-comment line. Only the last space-separated token is the count: digits,
// optionally with a '.' and more digits (the fraction is dropped, and flagged). nullopt when there
// is no valid count.
std::optional<ParsedLine> parse_line(std::string_view line, bool* dropped_fraction = nullptr) noexcept;

struct Frame {
  std::string_view name;  // empty with depth 0 is the root
  std::uint32_t depth = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct FrameSet {
  // In closing order, which is the document order of the image.
  std::vector<Frame> frames;
  std::uint64_t total = 0;
  std::size_t ignored_lines = 0;
  bool dropped_fraction = false;
  // Owns the text the frame names point into when lines had to be rewritten.
  std::deque<std::string> storage;
};

// Splits text into lines, orders them and merges them into frames. Fails on "unsorted input lines
// detected" (LineOrder::Unsorted) and when the counts add up to more than 64 bits hold.
// The returned frames point into text (and into the set's own storage).
Result<FrameSet> build_frames(std::string_view text, LineOrder order);

}  // namespace kestrivan::flamegraph
