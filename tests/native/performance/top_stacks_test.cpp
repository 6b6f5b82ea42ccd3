/*
 * Checks top_stacks, which takes per-callstack amounts and merges stacks that the cleaner maps to
 * the same callstack. It returns the largest stacks with their innermost frames first and each
 * amount's share of the given total. Also checks that on_cpu_samples keeps only the running-status
 * counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "performance/top_stacks.h"
#include "fakes.h"

namespace kestrivan::performance {
namespace {

using testing::FakeFunctions;
using testing::identity_cleaner;
using testing::stack;

// Function ids used by the stacks below, each with a name, full path and short file name; frames
// show the short name.
FakeFunctions functions() {
  FakeFunctions f;
  f.add(1, {"<module>", "/src/job.py", "job.py"});
  f.add(2, {"load", "/src/io.py", "io.py"});
  f.add(3, {"parse", "/src/io.py", "io.py"});
  f.add(4, {"spin", "/src/cpu.py", "cpu.py"});
  f.add(5, {"deep", "/src/deep.py", "deep.py"});
  return f;
}

std::vector<TopFrame> frames_of(const TopStack& top) { return top.frames; }

TEST(TopStacks, LargestFirstWithInnermostFramesAndShares) {
  const std::vector<std::pair<Callstack, uint64_t>> amounts{
      {stack({{1, 10}, {2, 20}}), 300},
      {stack({{1, 11}, {4, 5}}), 100},
      {stack({{1, 10}, {2, 21}, {3, 7}}), 500},
      {stack({{1, 12}}), 50},
      {stack({{1, 13}}), 0},
  };
  // Only three stacks come back, 500, 300 and 100, and not the 50 or the zero-amount stack. 500 of
  // a total of 1000 gives share 0.5.
  const auto top = top_stacks(amounts, 1000, functions(), identity_cleaner());
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].amount, 500u);
  EXPECT_DOUBLE_EQ(top[0].share, 0.5);
  // Frames run from the innermost call outward, each with its call line.
  EXPECT_EQ(frames_of(top[0]), (std::vector<TopFrame>{{"parse", "io.py", 7}, {"load", "io.py", 21}, {"<module>", "job.py", 10}}));
  EXPECT_EQ(top[1].amount, 300u);
  EXPECT_EQ(top[2].amount, 100u);
  EXPECT_EQ(top[2].frames.front(), (TopFrame{"spin", "cpu.py", 5}));
}

TEST(TopStacks, StacksThatCleanAlikeCountAsOneAndDeepStacksShowTheirInnermostFrames) {
  // The cleaner drops the outer frame, so the first two stacks read alike and count together.
  const CallstackCleaner drop_outer = [](const Callstack& c) {
    return Callstack::from_vec(std::vector<CallSiteId>(c.calls.begin() + (c.calls.empty() ? 0 : 1), c.calls.end()));
  };
  const std::vector<std::pair<Callstack, uint64_t>> amounts{
      {stack({{5, 1}, {4, 9}}), 40},
      {stack({{5, 2}, {4, 9}}), 40},
      {stack({{5, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 4}}), 60},
      {stack({{5, 1}}), 10},  // nothing left: a thread with no Python stack
  };
  // After cleaning, the two 40s become one stack of 80. The last argument keeps only two innermost
  // frames of the 60 stack.
  const auto top = top_stacks(amounts, 150, functions(), drop_outer, 3, 2);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].amount, 80u);
  EXPECT_EQ(frames_of(top[0]), (std::vector<TopFrame>{{"spin", "cpu.py", 9}}));
  EXPECT_EQ(top[1].amount, 60u);
  EXPECT_EQ(frames_of(top[1]), (std::vector<TopFrame>{{"deep", "deep.py", 4}, {"parse", "io.py", 3}}));
  // A stack cleaned down to nothing is still reported, with no frames.
  EXPECT_TRUE(top[2].frames.empty());
}

TEST(TopStacks, NothingRecordedGivesNothingAndAZeroTotalNoShare) {
  EXPECT_TRUE(top_stacks({}, 0, functions(), identity_cleaner()).empty());
  const std::vector<std::pair<Callstack, uint64_t>> amounts{{stack({{1, 1}}), 5}};
  const auto top = top_stacks(amounts, 0, functions(), identity_cleaner());
  ASSERT_EQ(top.size(), 1u);
  // A zero total gives share 0 rather than dividing by zero.
  EXPECT_EQ(top[0].share, 0.0);
}

TEST(TopStacks, OnlySamplesTakenOnTheCpuCount) {
  FlamegraphCounts counts;
  auto spin = std::make_shared<const Callstack>(stack({{1, 1}, {4, 5}}));
  auto wait = std::make_shared<const Callstack>(stack({{1, 2}}));
  counts[FlamegraphKey{spin, ThreadStatus::Running}] = 7;
  counts[FlamegraphKey{spin, ThreadStatus::Waiting}] = 2;
  counts[FlamegraphKey{wait, ThreadStatus::Waiting}] = 30;
  counts[FlamegraphKey{wait, ThreadStatus::Uninterruptible}] = 3;
  // Only Running keys count: the spin stack's 7 is kept, while its 2 waiting samples and all of
  // the wait stack's samples are left out.
  const auto on_cpu = on_cpu_samples(counts);
  ASSERT_EQ(on_cpu.size(), 1u);
  EXPECT_EQ(on_cpu[0].first, *spin);
  EXPECT_EQ(on_cpu[0].second, 7u);
}

}  // namespace
}  // namespace kestrivan::performance
