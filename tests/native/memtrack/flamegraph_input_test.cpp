/*
 * Tests the steps that prepare and finish a flamegraph. filter_to_useful_callstacks drops zero
 * counts, sorts entries by count (stable), and keeps entries until about 99% of the total is
 * covered, with at least 100 and at most 10,000 kept. FlamegraphCallstacks cleans each stack,
 * renders it as "frames count" folded lines, and merges lines that render alike through
 * merge_equal_stacks. post_process_flamegraph_svg turns the placeholder characters used for
 * whitespace, semicolons and source-line markers back into readable text.
 */
#include "memtrack/flamegraph_input.h"

#include <algorithm>
#include <map>
#include <numeric>

#include <gtest/gtest.h>

#include "memtrack/flamegraph_callstacks.h"

namespace kestrivan {
namespace {

using Entries = std::vector<std::pair<int, size_t>>;

size_t total_of(const Entries& entries) {
  return std::accumulate(entries.begin(), entries.end(), size_t{0},
                         [](size_t sum, const auto& e) { return sum + e.second; });
}

TEST(FilterToUsefulCallstacks, FewEntriesAreAllKeptLargestFirstWithoutZeros) {
  Entries entries{{0, 20}, {1, 0}, {2, 50}, {3, 30}};
  // The zero count is dropped and the rest are sorted largest first. All remaining entries fit
  // under the 100-entry minimum, so none is cut.
  EXPECT_EQ(filter_to_useful_callstacks(entries, 100), (Entries{{2, 50}, {3, 30}, {0, 20}}));
}

TEST(FilterToUsefulCallstacks, EqualCountsKeepInputOrder) {
  Entries entries{{5, 1}, {4, 2}, {3, 1}, {2, 2}, {1, 1}};
  // Ties keep their input order: 4 before 2, then 5, 3, 1.
  EXPECT_EQ(filter_to_useful_callstacks(entries, 7), (Entries{{4, 2}, {2, 2}, {5, 1}, {3, 1}, {1, 1}}));
}

TEST(FilterToUsefulCallstacks, KeepsAtLeastOneHundredOnceCoverageIsReached) {
  // 10,150 bytes in all, threshold 10,048: coverage passes it with the 49th small stack, but the
  // minimum keeps going to 100 entries.
  Entries entries;
  for (int i = 0; i < 150; ++i) entries.emplace_back(i, 1);
  entries.emplace_back(1000, 10'000);
  auto kept = filter_to_useful_callstacks(entries, total_of(entries));
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), (std::pair<int, size_t>{1000, 10'000}));
  // The stable sort puts the large entry first, then ids 0 to 98 in input order, for 100 entries.
  EXPECT_EQ(kept[1].first, 0);
  EXPECT_EQ(kept.back().first, 98);
}

TEST(FilterToUsefulCallstacks, StopsAfterTheEntryThatCrossesCoverage) {
  // Total 1,019,900, threshold 1,009,701: crossed by the 99th entry, so the minimum decides.
  Entries entries{{0, 1'000'000}};
  for (int i = 1; i < 200; ++i) entries.emplace_back(i, 100);
  // 1,000,000 plus 98 entries of 100 is 1,009,800, which reaches the threshold at the 99th entry;
  // the minimum then adds one more.
  EXPECT_EQ(filter_to_useful_callstacks(entries, total_of(entries)).size(), 100u);

  // Total 150,000, threshold 148,500: entry 149 crosses it and is kept; entry 150 is not.
  Entries equal;
  for (int i = 0; i < 150; ++i) equal.emplace_back(i, 1000);
  auto kept = filter_to_useful_callstacks(equal, total_of(equal));
  // 148 × 1000 = 148,000 is still short of 148,500, and 149 × 1000 = 149,000 passes it, so ids 0
  // to 148 are kept.
  EXPECT_EQ(kept.size(), 149u);
  EXPECT_EQ(kept.back().first, 148);
}

TEST(FilterToUsefulCallstacks, NeverMoreThanTenThousand) {
  Entries entries;
  // 10,000 stacks of 2 and 10,000 of 1: the twos cover only two thirds, yet the cap stops there.
  for (int i = 0; i < 20'000; ++i) entries.emplace_back(i, 1 + i % 2);
  // The total is 30,000 and the threshold 29,700. The twos make up only 20,000, but the
  // 10,000-entry cap stops before any 1 is taken.
  auto kept = filter_to_useful_callstacks(entries, total_of(entries));
  ASSERT_EQ(kept.size(), 10'000u);
  for (const auto& [key, count] : kept) ASSERT_EQ(count, 2u) << key;
}

TEST(FilterToUsefulCallstacks, AcceptsMapsAndEmptyInput) {
  std::map<std::string, size_t> counts{{"a", 3}, {"b", 0}, {"c", 9}};
  auto kept = filter_to_useful_callstacks(counts, 12);
  // Any container of key–count pairs works. An empty input with a total of 0 gives an empty
  // result.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, size_t>>{{"c", 9}, {"a", 3}}));
  EXPECT_TRUE(filter_to_useful_callstacks(Entries{}, 0).empty());
}

TEST(FilterToUsefulCallstacks, TotalTooLargeToScaleIsFatal) {
  Entries entries{{0, 1}};
  // The total is multiplied by 99 to get the threshold; a total whose product would overflow
  // size_t raises a Panic.
  EXPECT_THROW(filter_to_useful_callstacks(entries, SIZE_MAX / 99 + 1), Panic);
}

class TwoFunctions : public ReadFunctionLocations {
 public:
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
    // Id 1 and id 2 resolve to two different files; other ids, such as 9, give "UNKNOWN".
    if (id.as_u64() == 1) return {"main", "/src/job.py", "job.py"};
    if (id.as_u64() == 2) return {"load", "/src/io.py", "io.py"};
    return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
};

// Drops the outermost frame, as cleaning drops frames above the entry point.
struct DropOutermost {
  // Works on a copy; an empty stack stays empty instead of failing.
  Callstack cleanup(const Callstack& stack) const {
    auto calls = stack.to_vec();
    if (!calls.empty()) calls.erase(calls.begin());
    return Callstack::from_vec(std::move(calls));
  }
};

std::string fake_source_line(std::string_view filename, uint32_t line) {
  if (filename == "/src/io.py" && line == 12) return "    x = 1; y = 2  ";
  return "";
}

CallSiteId site(uint64_t function, uint32_t line) { return CallSiteId::make(FunctionId::make(function), LineNumber{line}); }

// The order of to_lines is not asserted, so both sides are sorted before comparing.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

class FoldedLines : public testing::Test {
 protected:
  void TearDown() override { set_source_line_provider(nullptr); }

  // The comparator orders stacks by frame count alone, so stacks of equal length would collapse
  // into one key; the two entries here have 1 and 3 frames.
  std::map<Callstack, size_t, decltype([](const Callstack& a, const Callstack& b) {
             return a.calls.size() < b.calls.size();
           })>
      data{{Callstack::from_vec({site(9, 1)}), 5},
           {Callstack::from_vec({site(9, 1), site(1, 3), site(2, 12)}), 123456789}};
  // After cleaning, the one-frame stack is empty and renders as "[No Python stack]". The
  // three-frame stack loses id 9 and keeps main then load.
  FlamegraphCallstacks<decltype(data), TwoFunctions, DropOutermost> input{data, TwoFunctions{}, DropOutermost{}};
};

TEST_F(FoldedLines, FramesJoinedBySemicolonThenCountAfterCleaning) {
  EXPECT_EQ(sorted(input.to_lines(false)),
            (std::vector<std::string>{"[No Python stack] 5", "job.py:3 (main);io.py:12 (load) 123456789"}));
}

TEST_F(FoldedLines, SourceLinesFollowEachFrame) {
  set_source_line_provider(&fake_source_line);
  EXPECT_EQ(sorted(input.to_lines(true)),
            (std::vector<std::string>{
                "[No Python stack] 5",
                "job.py:3 (main);\u2800;io.py:12 (load);\u2800\u12E4\u12E4\u12E4\u12E4x\u12E4=\u12E41\uFF1B\u12E4y\u12E4=\u12E42 "
                "123456789"}));
}

TEST(MergeEqualStacks, EqualFramesShareOneLineWithTheSumInOrderOfFirstAppearance) {
  // Each line is split at its last space, and the count there is summed per frame text in order of
  // first appearance, so "a;b" gives 3 + 4 + 0 = 7.
  EXPECT_EQ(merge_equal_stacks({"a;b 3", "a 1", "a;b 4", "a;b;c 2", "a 5", "a;b 0"}),
            (std::vector<std::string>{"a;b 7", "a 6", "a;b;c 2"}));
  // Frames with spaces in them (source lines, names) are fine: the count follows the last space.
  EXPECT_EQ(merge_equal_stacks({"f.py:1 (x = 1) 2", "f.py:1 (x = 1) 3"}), std::vector<std::string>{"f.py:1 (x = 1) 5"});
  // A sum that would exceed the u64 maximum stays at the maximum.
  EXPECT_EQ(merge_equal_stacks({"a 18446744073709551615", "a 2"}), std::vector<std::string>{"a 18446744073709551615"});
  // Lines without a count are passed through as they are, each on its own.
  EXPECT_EQ(merge_equal_stacks({"oops", "oops", "a b", "a 1"}), (std::vector<std::string>{"oops", "oops", "a b", "a 1"}));
  EXPECT_TRUE(merge_equal_stacks({}).empty());
}

TEST_F(FoldedLines, StacksThatRenderAlikeShareOneLine) {
  // Two function ids with the same names, and a stack that cleans to one of them.
  std::vector<std::pair<Callstack, size_t>> alike{{Callstack::from_vec({site(9, 1), site(1, 3)}), 4},
                                    {Callstack::from_vec({site(8, 1), site(1, 3)}), 6},
                                    {Callstack::from_vec({site(9, 1), site(3, 3)}), 1}};
  struct SameNames : ReadFunctionLocations {
    FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
      // Every id but 2 resolves to main in job.py.
      return id.as_u64() == 2 ? FunctionLocation{"load", "/src/io.py", "io.py"} : FunctionLocation{"main", "/src/job.py", "job.py"};
    }
  };
  FlamegraphCallstacks<decltype(alike), SameNames, DropOutermost> merged{alike, SameNames{}, DropOutermost{}};
  EXPECT_EQ(merged.to_lines(false), std::vector<std::string>{"job.py:3 (main) 11"});
}

struct SvgCase {
  const char* name;
  std::string in;
  std::optional<std::string> subtitle;
  std::string out;
};

class PostProcessSvg : public testing::TestWithParam<SvgCase> {};

TEST_P(PostProcessSvg, RestoresSourceText) {
  const auto& c = GetParam();
  // A given subtitle replaces every placeholder verbatim, without escaping. Without one, the
  // placeholder stays. Other non-ASCII text passes through unchanged.
  auto result = post_process_flamegraph_svg(c.in, c.subtitle);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  EXPECT_EQ(*result, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostProcessSvg,
    testing::Values(
        SvgCase{"indent_becomes_nbsp", "<t>\u12E4\u12E4x</t>", std::nullopt, "<t>\u00A0\u00A0x</t>"},
        SvgCase{"fullwidth_semicolon", "a\uFF1B b\uFF1B", std::nullopt, "a; b;"},
        SvgCase{"marker_removed", "<t>\u2800code</t>\u2800", std::nullopt, "<t>code</t>"},
        SvgCase{"subtitle_verbatim", "<s>__VEK-SUBTITLE-HERE__</s>__VEK-SUBTITLE-HERE__", "Job <b>&",
                "<s>Job <b>&</s>Job <b>&"},
        SvgCase{"no_subtitle_keeps_placeholder", "<s>__VEK-SUBTITLE-HERE__</s>", std::nullopt,
                "<s>__VEK-SUBTITLE-HERE__</s>"},
        SvgCase{"other_text_untouched", "caf\u00E9 \u2801 ;", "x", "caf\u00E9 \u2801 ;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostProcessSvg, RejectsInvalidUtf8) {
  for (std::string bad : {std::string("ok\xFF"), std::string("\xE2\x80"), std::string("\xC0\xAF"),
                          std::string("\xED\xA0\x80")}) {
    // Each input is invalid UTF-8 in a different way; the error must mention UTF-8.
    auto result = post_process_flamegraph_svg(bad, std::nullopt);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_NE(result.error().full().find("UTF-8"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrivan
