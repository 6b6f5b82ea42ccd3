/*
 * Tests of RangeMap, which stores half-open address ranges, each with a value, and whose remove
 * cuts the stored ranges against a removed span. For each range it cuts, remove reports the
 * range's value and the number of bytes cut. A parameterized suite cuts a single range in every
 * relative position. Further tests cover overlapping stored ranges, spans over unknown memory, and
 * Range construction and intersection.
 */
#include "memtrack/range_map.h"

#include <gtest/gtest.h>

namespace kestrivan {
namespace {

using Entries = std::vector<std::pair<Range, int>>;
using Removed = std::vector<std::pair<int, size_t>>;

// For a removed span given as start and length: the entries expected to remain and the (value,
// bytes cut) pairs that remove should return.
struct SplitCase {
  const char* name;
  uintptr_t start;
  size_t length;
  Entries kept;
  Removed removed;
};

// One stored range [0x1000, 0x5000) with value 7, cut in every way a cut can meet it.
class RangeMapSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(RangeMapSplit, CutsOneRange) {
  const auto& c = GetParam();
  RangeMap<int> map;
  // add takes a start and a length, so this stores [0x1000, 0x5000).
  map.add(0x1000, 0x4000, 7);
  EXPECT_EQ(map.remove(c.start, c.length), c.removed);
  EXPECT_EQ(map.entries(), c.kept);
  size_t removed_bytes = 0;
  for (const auto& [value, bytes] : c.removed) removed_bytes += bytes;
  // Bytes are conserved: what remains plus what was reported removed equals the original 0x4000,
  // whichever way the cut fell.
  EXPECT_EQ(map.size() + removed_bytes, 0x4000u);
}

// For example, "inside" removes [0x2000, 0x3000), leaving [0x1000, 0x2000) and [0x3000, 0x5000)
// and reporting 0x1000 bytes of value 7; a zero-length cut changes nothing. Each instance is named
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeMapSplit,
    testing::Values(
        SplitCase{"disjoint_before", 0x0, 0x1000, {{{0x1000, 0x5000}, 7}}, {}},
        SplitCase{"disjoint_after", 0x5000, 0x1000, {{{0x1000, 0x5000}, 7}}, {}},
        SplitCase{"exact", 0x1000, 0x4000, {}, {{7, 0x4000}}},
        SplitCase{"covers_more", 0x0, 0x10000, {}, {{7, 0x4000}}},
        SplitCase{"prefix", 0x1000, 0x1000, {{{0x2000, 0x5000}, 7}}, {{7, 0x1000}}},
        SplitCase{"prefix_from_before", 0x0, 0x2000, {{{0x2000, 0x5000}, 7}}, {{7, 0x1000}}},
        SplitCase{"suffix", 0x4000, 0x1000, {{{0x1000, 0x4000}, 7}}, {{7, 0x1000}}},
        SplitCase{"suffix_past_end", 0x4000, 0x8000, {{{0x1000, 0x4000}, 7}}, {{7, 0x1000}}},
        SplitCase{"inside", 0x2000, 0x1000, {{{0x1000, 0x2000}, 7}, {{0x3000, 0x5000}, 7}}, {{7, 0x1000}}},
        SplitCase{"one_byte_inside", 0x1001, 1, {{{0x1000, 0x1001}, 7}, {{0x1002, 0x5000}, 7}}, {{7, 1}}},
        SplitCase{"zero_length", 0x1000, 0, {{{0x1000, 0x5000}, 7}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeMap, CutsEveryOverlappingRangeAndKeepsOrder) {
  RangeMap<int> map;
  map.add(0x1000, 0x1000, 1);  // [0x1000, 0x2000)
  map.add(0x8000, 0x1000, 2);  // untouched
  map.add(0x1800, 0x1000, 3);  // overlaps the first: both count
  map.add(0x3000, 0, 4);       // nothing
  // Overlapping ranges are counted separately: 0x1000 + 0x1000 + 0x1000 + 0 = 0x3000, so size() is
  // not the union of the ranges.
  EXPECT_EQ(map.size(), 0x3000u);

  // Removing [0x1c00, 0x2400) takes 0x400 from range 1 ([0x1c00, 0x2000)) and 0x800 from the
  // middle of range 3 ([0x1800, 0x2800)). Results come in stored order.
  EXPECT_EQ(map.remove(0x1c00, 0x800), (Removed{{1, 0x400}, {3, 0x800}}));
  // Each cut range's pieces take its place, so range 3's two pieces stay after range 2, while
  // range 1 keeps its position ahead of range 2.
  EXPECT_EQ(map.entries(), (Entries{{{0x1000, 0x1c00}, 1}, {{0x8000, 0x9000}, 2}, {{0x1800, 0x1c00}, 3},
                                    {{0x2400, 0x2800}, 3}}));
}

TEST(RangeMap, RemovingUnknownMemoryReportsNothing) {
  RangeMap<int> map;
  EXPECT_TRUE(map.remove(0x1000, 0x1000).empty());
  map.add(0x1000, 0x1000, 1);
  // A span that only touches the stored range's end reports nothing and leaves size() alone.
  EXPECT_TRUE(map.remove(0x2000, 0x1000).empty());
  EXPECT_EQ(map.size(), 0x1000u);
}

TEST(Range, ConstructionRejectsEmptyAndWrappingRanges) {
  try {
    (void)Range::make(0x1000, 0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // A zero-length range is rejected with exactly this assertion text.
    EXPECT_EQ(p.message(), "assertion failed: length > 0");
  }
  // Start UINTPTR_MAX - 1 with length 2 would end past the top of the address space, so it panics;
  // with length 1 the end is UINTPTR_MAX, which is accepted.
  EXPECT_THROW((void)Range::make(UINTPTR_MAX - 1, 2), Panic);
  EXPECT_EQ(Range::make(UINTPTR_MAX - 1, 1).size(), 1u);
}

TEST(Range, Intersection) {
  Range a{0x1000, 0x3000};
  EXPECT_EQ(a.intersection({0x2000, 0x4000}), (Range{0x2000, 0x3000}));
  EXPECT_EQ(a.intersection({0x3000, 0x4000}), std::nullopt);  // touching is not overlapping
  // A range covering all of a yields a unchanged.
  EXPECT_EQ(a.intersection({0x0, 0x10000}), a);
}

}  // namespace
}  // namespace kestrivan
