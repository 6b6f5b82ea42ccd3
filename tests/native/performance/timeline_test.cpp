/*
 * Exercises the bounded per-key timelines. JobSamples takes one time slice at a time and queues
 * each key's items for the current period. When a queue reaches the period, it is summarized into
 * one chosen entry. When the slice count reaches allowed times the period, the period doubles and
 * the chosen entries are merged pairwise. Items here are the slice number each sample came from,
 * so a test can tell which slice a summary kept, and keys not yet seen or absent get the unstarted
 * and dead fillers.
 */
#include <gtest/gtest.h>

#include "support/panic_message.h"

#include <array>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/panic.h"
#include "performance/timeline.h"

// Test items: the 1-based time slice a sample was taken in; fillers are negative.
template <>
struct kestrivan::performance::LifecycleDefault<int> {
  // Filler for slices before a key's first sample; it must equal UNSTARTED below.
  static int unstarted() noexcept { return -1; }
  // Filler for a slice in which an already seen key has no sample; it must equal DEAD below.
  static int dead() noexcept { return -2; }
};

namespace kestrivan::performance {
namespace {

// Copies of the fillers so that expectations can name them.
constexpr int UNSTARTED = -1;
constexpr int DEAD = -2;

using Slices = JobSamples<char, int, RandomChoice<int>>;
using Counts = JobSamples<char, ThreadStatusCounts, MeanThreadStatusCount>;

// A fixed seed makes the random picks repeatable from run to run.
Slices make_slices(uint32_t allowed, uint64_t seed = 42) { return Slices(allowed, TimelineRng(seed)); }

std::vector<int> chosen(const Slices& job, char key) { return job.timelines().at(key).chosen_samples(); }

using testing_support::panic_message;

TEST(JobSamples, FollowsThePeriodScheduleOfOneKey) {
  struct Step {
    int slice;
    uint32_t period;
    std::size_t chosen;
    std::size_t queued;
  };
  // With allowed 4, chosen × period + queued equals the slice count at each step. At slice 4 the
  // count reaches 4 × 1, so the period doubles to 2 and four entries become two. At slice 8 it
  // reaches 4 × 2, giving period 4 with two entries again.
  const std::vector<Step> steps = {
      {1, 1, 1, 0}, {2, 1, 2, 0}, {3, 1, 3, 0}, {4, 2, 2, 0}, {5, 2, 2, 1},
      {6, 2, 3, 0}, {7, 2, 3, 1}, {8, 4, 2, 0}, {9, 4, 2, 1},
  };
  auto job = make_slices(4);
  for (const auto& step : steps) {
    job.add_time_slice({{'a', step.slice}});
    SCOPED_TRACE(step.slice);
    EXPECT_EQ(job.past_timeslices(), static_cast<uint32_t>(step.slice));
    EXPECT_EQ(job.period(), step.period);
    EXPECT_EQ(job.timelines().at('a').chosen_samples().size(), step.chosen);
    EXPECT_EQ(job.timelines().at('a').queued_samples().size(), step.queued);
  }
}

TEST(JobSamples, FinishDropsTheUnfinishedPeriod) {
  auto job = make_slices(4);
  for (int slice = 1; slice <= 7; ++slice) job.add_time_slice({{'a', slice}, {'b', slice}});
  // Finishing a copy leaves job usable for slice 8. After 7 slices at period 2, the one queued
  // item is dropped, leaving 3 entries that cover 6 slices.
  const auto seven = Slices(job).finish();
  EXPECT_EQ(seven.period, 2u);
  EXPECT_EQ(seven.timelines.at('a').size(), 3u);
  EXPECT_EQ(seven.timelines.at('b').size(), 3u);
  EXPECT_EQ(seven.number_of_timeslices(), 6u);

  job.add_time_slice({{'a', 8}, {'b', 8}});
  // Slice 8 reaches 4 × 2, so the period becomes 4 with two entries and nothing queued, and all 8
  // slices are covered.
  const auto eight = std::move(job).finish();
  EXPECT_EQ(eight.period, 4u);
  EXPECT_EQ(eight.number_of_timeslices(), 8u);

  // An empty timeline covers no slices.
  EXPECT_EQ((Timeline<char, int>{}.number_of_timeslices()), 0u);
}

// Random key presence over many doublings: every timeline keeps the same length, stays within
// [allowed/2, allowed] once the job is long enough, entry k covers slices k*period+1 .. (k+1)*period,
// and entries of different keys picked the same slice whenever both were sampled then.
void check_lockstep_and_alignment(uint32_t allowed, int slices, int late_from) {
  auto job = make_slices(allowed, 7);
  std::mt19937 presence(1234);
  const std::string keys = "abcde";
  std::map<char, int> first_slice;
  std::map<char, std::set<int>> sampled_in;

  for (int slice = 1; slice <= slices; ++slice) {
    std::vector<std::pair<char, int>> samples;
    for (char key : keys) {
      // Key 'a' always, the others come and go; 'e' appears only late.
      const bool present = key == 'a' || (key == 'e' ? slice > late_from && presence() % 2 : presence() % 3 != 0);
      if (!present) continue;
      samples.emplace_back(key, slice);
      first_slice.try_emplace(key, slice);
      sampled_in[key].insert(slice);
    }
    job.add_time_slice(std::move(samples));

    // Recomputes the doubling rule on its own: the period is the smallest power of two with slices
    // < allowed × period. For example, allowed 8 after 16 slices gives period 4.
    uint32_t expected_period = 1;
    while (job.past_timeslices() >= allowed * expected_period) expected_period *= 2;
    ASSERT_EQ(job.period(), expected_period);
    for (const auto& [key, s] : job.timelines()) {
      // Every key, however late it appeared, holds exactly slices / period entries and slices %
      // period queued items; this is what keeps the keys in lockstep.
      ASSERT_EQ(s.chosen_samples().size(), job.past_timeslices() / job.period());
      ASSERT_EQ(s.queued_samples().size(), job.past_timeslices() % job.period());
      ASSERT_LE(s.chosen_samples().size(), allowed);
      if (job.past_timeslices() >= allowed) {
        // Halving happens only at allowed × period, so right after a doubling the count is allowed
        // / 2 and never lower.
        ASSERT_GE(s.chosen_samples().size(), allowed / 2);
      }
    }
  }

  // Key 'a' is present in every slice, so its entries show which slice each summary picked, and
  // the other keys are checked against that same pick.
  const auto reference = chosen(job, 'a');
  const auto period = static_cast<int>(job.period());
  for (std::size_t k = 0; k < reference.size(); ++k) {
    const int slice = reference[k];
    // Entry k must come from its own window. For example, with period 4, entry 2 holds a slice in
    // 9..12.
    ASSERT_GT(slice, static_cast<int>(k) * period);
    ASSERT_LE(slice, static_cast<int>(k + 1) * period);
    for (char key : keys.substr(1)) {
      const int item = chosen(job, key)[k];
      const bool existed = first_slice.contains(key) && slice >= first_slice.at(key);
      // Before a key's first sample the pick yields the unstarted filler; after it, a slice where
      // the key was absent yields the dead filler.
      const int expected = !existed ? UNSTARTED : sampled_in[key].contains(slice) ? slice : DEAD;
      EXPECT_EQ(item, expected) << "key " << key << " entry " << k;
    }
  }
}

// Allowed 8 over 700 slices doubles the period up to 128, and key 'e' shows up only after slice
// 300.
TEST(JobSamples, TimelinesStayBoundedInLockstepAndAligned) { check_lockstep_and_alignment(8, 700, 300); }

// The production bound over a long job: 100,000 slices, many doublings.
TEST(JobSamples, LongJobWithProductionBound) { check_lockstep_and_alignment(1000, 100'000, 40'000); }

TEST(JobSamples, LateKeyIsBackFilledAndJoinsTheNextSummary) {
  // First seen at slice 6 of a job with period 2: two unstarted entries and one unstarted queued.
  const Samples<int, RandomChoice<int>> fresh(4, 5, 2);
  EXPECT_EQ(fresh.chosen_samples(), (std::vector<int>{UNSTARTED, UNSTARTED}));
  EXPECT_EQ(fresh.queued_samples(), (std::vector<int>{UNSTARTED}));

  auto job = make_slices(4);
  for (int slice = 1; slice <= 5; ++slice) job.add_time_slice({{'a', slice}});
  // Slice 6 fills the period-2 queue of both keys, so each gets a third entry picked from slices 5
  // and 6.
  job.add_time_slice({{'a', 6}, {'b', 6}});
  const auto a = chosen(job, 'a');
  const auto b = chosen(job, 'b');
  ASSERT_EQ(b.size(), 3u);
  EXPECT_TRUE(job.timelines().at('b').queued_samples().empty());
  EXPECT_EQ(b[0], UNSTARTED);
  EXPECT_EQ(b[1], UNSTARTED);
  // Both keys share the pick, so 'b' holds 6 only when 'a' chose slice 6; otherwise it holds its
  // unstarted filler from slice 5.
  EXPECT_EQ(b[2], a[2] == 6 ? 6 : UNSTARTED);
}

TEST(JobSamples, MissingKeyGetsOneDeadEntryAndContinues) {
  auto job = make_slices(100);
  job.add_time_slice({{'a', 1}, {'b', 1}});
  job.add_time_slice({{'a', 2}});
  job.add_time_slice({{'b', 3}, {'a', 3}});
  // 'b' is missing from slice 2, so it gets the dead filler there and resumes with slice 3.
  EXPECT_EQ(chosen(job, 'b'), (std::vector<int>{1, DEAD, 3}));
  EXPECT_EQ(chosen(job, 'a'), (std::vector<int>{1, 2, 3}));
  // Order of first appearance, not of the latest slice.
  EXPECT_EQ(job.timelines().begin()->first, 'a');
}

TEST(JobSamples, EmptySlicesStillAdvanceTheSchedule) {
  auto job = make_slices(4);
  job.add_time_slice({{'a', 1}});
  job.add_time_slice({{'a', 2}});
  job.add_time_slice({});
  // A slice with no samples still counts, so 'a' records it as dead.
  EXPECT_EQ(chosen(job, 'a'), (std::vector<int>{1, 2, DEAD}));
  job.add_time_slice({});
  // Slice 4 reaches allowed × 1, so the period doubles and the four entries are merged into two.
  EXPECT_EQ(job.period(), 2u);
  EXPECT_EQ(chosen(job, 'a').size(), 2u);

  // Without timelines only the counters move; the generator is left as it was.
  auto empty = make_slices(4, 99);
  for (int i = 0; i < 5; ++i) empty.add_time_slice({});
  EXPECT_EQ(empty.past_timeslices(), 5u);
  // Five slices pass 4 but not 8, so the period is 2.
  EXPECT_EQ(empty.period(), 2u);
  EXPECT_TRUE(empty.rng() == TimelineRng(99));
}

TEST(JobSamples, RejectsInputThatWouldBreakLockstep) {
  auto job = make_slices(4);
  // Two samples for one key in one slice would put two items in a queue whose period is 1.
  EXPECT_EQ(panic_message([&] { job.add_time_slice({{'a', 1}, {'a', 1}}); }),
            "assertion failed: self.queued_samples.len() <= period as usize");
  // The bound must be positive and even, so 5 is rejected at construction.
  EXPECT_EQ(panic_message([] { make_slices(5); }), "assertion failed: allowed_samples > 0 && allowed_samples % 2 == 0");
}

TEST(JobSamples, DefaultGeneratorsAreSeededIndependently) {
  // Without a seed, each job starts its own generator state, so two fresh jobs differ.
  EXPECT_FALSE(Slices(1000).rng() == Slices(1000).rng());
}

TEST(Samples, ValidationAndConstructionMessages) {
  using S = Samples<int, RandomChoice<int>>;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  // Each case builds Samples from allowed, slices and period, then validates against other values.
  // For example, S(4, 2, 1) holds two entries, so validating for 3 slices fails because 2 × 1 + 0
  // ≠ 3. A period of 2^31 makes 4 entries cover more slices than 32 bits can count.
  const std::vector<Case> cases = {
      {"queue longer than period", [] { S(4, 3, 4).validate(4, 3, 2); },
       "assertion failed: self.queued_samples.len() <= period as usize"},
      {"more chosen than allowed", [] { S(4, 4, 1).validate(3, 4, 1); },
       "assertion failed: self.chosen_samples.len() <= allowed_samples as usize"},
      {"length disagrees with the counter", [] { S(4, 2, 1).validate(4, 3, 1); },
       "assertion failed: chosen_samples.len() * period + queued_samples.len() == past_timeslices (left: 2, right: 3)"},
      {"covered slices overflow", [] { S(4, 4, 1).validate(4, 4, 0x80000000u); },
       "chosen samples times period overflows 32 bits (4 * 2147483648)"},
      {"zero period", [] { S(4, 0, 0); }, "assertion failed: period > 0"},
      {"back-fill beyond the bound", [] { S(4, 10, 2); },
       "assertion failed: past_timeslices / period <= allowed_samples"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_message(c.run), c.message) << c.name;
  // Nine slices at period 2 give 4 entries and 1 queued item, within the bound of 4.
  EXPECT_NO_THROW(S(4, 9, 2).validate(4, 9, 2));
}

// Yields the given outputs in turn.
struct ScriptedGenerator {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  std::vector<uint64_t> outputs;
  std::size_t next = 0;
  // at() throws once the script runs out, so a test that draws more than it scripted fails loudly.
  result_type operator()() { return outputs.at(next++); }
};

TEST(RandomChoice, MovesOutThePickedItem) {
  std::vector<std::string> run = {"x", "y", "z"};
  ScriptedGenerator gen{{4}};
  // The scripted output 4 selects index 1 of the three items.
  EXPECT_EQ(RandomChoice<std::string>{}.summarize(std::span(run), gen), "y");
  // The chosen string is moved out of the span, leaving an empty string in its place.
  EXPECT_EQ(run, (std::vector<std::string>{"x", "", "z"}));

  // An output below the rejection threshold is drawn again rather than biasing low indices.
  ScriptedGenerator biased{{0, 5}};
  // The first output 0 is rejected and 5 maps to 2, so two outputs are used.
  EXPECT_EQ(uniform_below(biased, 3), 2u);
  EXPECT_EQ(biased.next, 2u);

  std::vector<std::string> empty;
  // An empty run has nothing to pick; a timeline never passes one, since the period is at least 1.
  EXPECT_EQ(panic_message([&] { RandomChoice<std::string>{}.summarize(std::span(empty), gen); }),
            "This should never fail because period is never zero");
}

TEST(RandomChoice, PicksEveryPositionAboutEquallyOften) {
  TimelineRng rng(2024);
  std::array<int, 4> hits{};
  for (int i = 0; i < 4000; ++i) {
    std::array<int, 4> run = {0, 1, 2, 3};
    ++hits[RandomChoice<int>{}.summarize(std::span(run), rng)];
  }
  // 4000 draws over four positions average 1000 each, and 150 allows for random spread.
  for (int h : hits) EXPECT_NEAR(h, 1000, 150);
}

ThreadStatusCounts counts(float running, float waiting, float uninterruptible = 0, float other = 0) {
  // The four values are running, waiting, uninterruptible and other, in that order.
  return ThreadStatusCounts{{running, waiting, uninterruptible, other}};
}

TEST(MeanThreadStatusCount, AveragesEachStatus) {
  std::vector<ThreadStatusCounts> run = {counts(2, 0), counts(1, 1)};
  TimelineRng rng(1);
  // Each status is averaged on its own: running (2 + 1) / 2 = 1.5 and waiting (0 + 1) / 2 = 0.5.
  EXPECT_EQ(MeanThreadStatusCount{}.summarize(std::span(run), rng), counts(1.5f, 0.5f));
}

// Averages of averages over equal-sized runs are the averages over the whole span, so after
// doublings every entry is the plain mean of its slices and the totals are kept.
TEST(MeanThreadStatusCount, DoublingKeepsMeansOfTheCoveredSlices) {
  Counts job(4, TimelineRng(5));
  for (int slice = 1; slice <= 8; ++slice)
    job.add_time_slice({{'n', counts(static_cast<float>(slice), 1, 0, static_cast<float>(slice % 2))}});
  ASSERT_EQ(job.period(), 4u);
  // Running averages 2.5 over slices 1..4 and 6.5 over slices 5..8. The other status alternates 1,
  // 0, so it averages 0.5.
  EXPECT_EQ(job.timelines().at('n').chosen_samples(),
            (std::vector<ThreadStatusCounts>{counts(2.5f, 1, 0, 0.5f), counts(6.5f, 1, 0, 0.5f)}));

  // A key that first appears late averages its unstarted filler in as zeros.
  Counts late(4, TimelineRng(5));
  for (int slice = 1; slice <= 4; ++slice) {
    std::vector<std::pair<char, ThreadStatusCounts>> samples = {{'a', counts(1, 0)}};
    if (slice >= 3) samples.emplace_back('b', counts(0, 4));
    late.add_time_slice(std::move(samples));
  }
  // 'b' first appears at slice 3, so slices 1 and 2 hold zero fillers. After slice 4 doubles the
  // period to 2, the first entry averages the two fillers and the second averages the two real
  // samples.
  EXPECT_EQ(late.timelines().at('b').chosen_samples(), (std::vector<ThreadStatusCounts>{counts(0, 0), counts(0, 4)}));
}

}  // namespace
}  // namespace kestrivan::performance
