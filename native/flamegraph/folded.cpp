/*
 * Turns folded stack text into flamegraph frames whose start and end are running sums of sample
 * counts. build_frames splits the text into trimmed lines and drops blank and "# " lines. It can
 * rewrite each stack with its frames reversed, then orders the lines as LineOrder asks. It then
 * walks the lines: parse_line splits off the count, and split_frames yields the names behind an
 * empty root. Frames shared with the previous line's prefix stay open, and deeper ones close at
 * the current total.
 */
#include "flamegraph/folded.h"

#include <algorithm>
#include <charconv>

#include "flamegraph/utf8.h"

namespace kestrivan::flamegraph {

namespace {

bool all_digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the count token; sets *fraction when a non-zero fraction was dropped.
std::optional<std::uint64_t> parse_count(std::string_view token, bool& fraction) noexcept {
  // With no '.', whole is the entire token and frac is empty. Examples: "12.50" gives 12 with
  // fraction true, "3.00" gives 3 with fraction false, and ".5" fails because whole is empty.
  const auto dot = token.find('.');
  const std::string_view whole = token.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
  if (whole.empty() || !all_digits(whole) || !all_digits(frac)) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars reports out of range for counts above 2^64 - 1, so those tokens are rejected rather
  // than wrapped.
  const auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (ec != std::errc{} || ptr != whole.data() + whole.size()) return std::nullopt;
  fraction = frac.find_first_not_of('0') != std::string_view::npos;
  return value;
}

// names[0] is an empty root, so index d is frame depth d. For example, "a;b" yields {"", "a",
// "b"}. Empty pieces around a ';' are kept as empty names.
void split_frames(std::string_view stack, std::vector<std::string_view>& names) {
  names.clear();
  names.emplace_back();  // the root
  for (;;) {
    const auto semi = stack.find(';');
    names.push_back(stack.substr(0, semi));
    if (semi == std::string_view::npos) break;
    stack.remove_prefix(semi + 1);
  }
}

// "a;b;c 5" becomes "c;b;a 5"; a line without a count is kept as it is and ignored later.
std::string reverse_line(std::string_view line) {
  const auto space = line.rfind(' ');
  bool unused = false;
  if (space == std::string_view::npos || !parse_count(line.substr(space + 1), unused)) return std::string(line);
  std::vector<std::string_view> frames;
  split_frames(utf8::trim(line.substr(0, space)), frames);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = frames.size(); i-- > 1;) {
    out += frames[i];
    if (i > 1) out += ';';
  }
  out += ' ';
  out += line.substr(space + 1);
  return std::string(utf8::trim(out));
}

}  // namespace

// Only the token after the last space is the count, so spaces inside frame names survive.
// *dropped_fraction is only ever set, never cleared, so the caller's flag collects across lines.
std::optional<ParsedLine> parse_line(std::string_view line, bool* dropped_fraction) noexcept {
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  bool fraction = false;
  const auto count = parse_count(line.substr(space + 1), fraction);
  if (!count) return std::nullopt;
  if (fraction && dropped_fraction) *dropped_fraction = true;
  return ParsedLine{utf8::trim_end(line.substr(0, space)), *count};
}

Result<FrameSet> build_frames(std::string_view text, LineOrder order) {
  FrameSet set;

  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty() && !line.starts_with("# ")) {
      // The rewritten line lives in the deque so the view pushed into lines stays valid; deque
      // emplace_back does not move existing elements.
      if (order == LineOrder::Reversed) line = set.storage.emplace_back(reverse_line(line));
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // The bytewise sort compares whole lines, count included, and puts equal stacks next to each
  // other so the merge below joins them.
  if (order == LineOrder::Sorted || order == LineOrder::Reversed)
    std::sort(lines.begin(), lines.end());
  else if (order == LineOrder::FlameChart)
    std::reverse(lines.begin(), lines.end());

  std::vector<std::string_view> prev;
  std::vector<std::string_view> names;
  std::vector<std::uint64_t> starts;
  std::string_view prev_stack;
  bool have_prev = false;
  std::uint64_t time = 0;

  // time is the running sum of counts and serves as the x position. Example: "a;b 2" then "a;c 3".
  // The second line shares "" and "a", so b closes over 0..2 and c opens at 2. At the end, root
  // and a close over 0..5 and c over 2..5.
  for (const std::string_view line : lines) {
    const auto parsed = parse_line(line, &set.dropped_fraction);
    if (!parsed) {
      // A line without a valid count is counted here and skipped by both the order check and the
      // merge.
      ++set.ignored_lines;
      continue;
    }
    // Deliberately weak: the previous stack (no count) against the whole current line.
    if (order == LineOrder::Unsorted && have_prev && prev_stack > line)
      return fail("unsorted input lines detected");
    prev_stack = parsed->stack;
    have_prev = true;

    split_frames(parsed->stack, names);
    std::size_t common = 0;
    if (!prev.empty()) {
      const std::size_t limit = std::min(prev.size(), names.size());
      while (common < limit && prev[common] == names[common]) ++common;
    }
    // Frames past the shared prefix end at the current time, shallowest first. A repeated stack
    // closes nothing and only widens its open frames.
    for (std::size_t d = common; d < prev.size(); ++d)
      set.frames.push_back(Frame{prev[d], static_cast<std::uint32_t>(d), starts[d], time});
    starts.resize(names.size());
    for (std::size_t d = common; d < names.size(); ++d) starts[d] = time;
    // The GCC/Clang builtin returns true on wraparound, and the build then fails.
    if (__builtin_add_overflow(time, parsed->count, &time)) return fail("sample counts add up to more than 2^64");
    prev.swap(names);
  }
  // The root, which every line shares, closes last at the full total.
  for (std::size_t d = 0; d < prev.size(); ++d)
    set.frames.push_back(Frame{prev[d], static_cast<std::uint32_t>(d), starts[d], time});
  set.total = time;
  return set;
}

}  // namespace kestrivan::flamegraph
