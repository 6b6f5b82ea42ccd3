#include "memory/thread_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/panic.h"

namespace kestrivan {
namespace {

TEST(ThreadState, PacksTagCounterAndBytesIntoOneWord) {
  EXPECT_EQ(ThreadState::not_tracking().word(), 0u);
  EXPECT_EQ(ThreadState::tracking(5).word(), (uint64_t{5} << 32) | 1);
  ThreadState t = ThreadState::temporarily_not_tracking(0xFFFFFFFFu, 0xABCD);
  EXPECT_EQ(t.word(), 0xFFFFFFFF'ABCD'0002ull);
  EXPECT_EQ(t.tag(), ThreadStateTag::TemporarilyNotTracking);
  EXPECT_EQ(t.bytes_until_sample(), 0xFFFFFFFFu);
  EXPECT_EQ(t.additional_no_tracking_counter(), 0xABCD);
}

TEST(ThreadState, DebugTexts) {
  EXPECT_EQ(ThreadState::not_tracking().debug(), "NotTracking");
  EXPECT_EQ(ThreadState::tracking(7).debug(), "Tracking { bytes_until_sample: 7 }");
  EXPECT_EQ(ThreadState::temporarily_not_tracking(7, 2).debug(),
            "TemporarilyNotTracking { bytes_until_sample: 7, additional_no_tracking_counter: 2 }");
}

TEST(ThreadState, GuardTransitions) {
  struct Case {
    ThreadState before, after_prevent, after_drop;
  } cases[] = {
      {ThreadState::not_tracking(), ThreadState::not_tracking(), ThreadState::not_tracking()},
      {ThreadState::tracking(9), ThreadState::temporarily_not_tracking(9, 0), ThreadState::tracking(9)},
      {ThreadState::temporarily_not_tracking(9, 0), ThreadState::temporarily_not_tracking(9, 1),
       ThreadState::tracking(9)},
      {ThreadState::temporarily_not_tracking(9, 3), ThreadState::temporarily_not_tracking(9, 4),
       ThreadState::temporarily_not_tracking(9, 2)},
      // The counter saturates rather than wrapping back to "first guard".
      {ThreadState::temporarily_not_tracking(9, 65535), ThreadState::temporarily_not_tracking(9, 65535),
       ThreadState::temporarily_not_tracking(9, 65534)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.debug());
    EXPECT_EQ(c.before.after_prevent(), c.after_prevent);
    EXPECT_EQ(c.before.after_drop(), c.after_drop);
  }
}

TEST(Sampling, Table) {
  struct Case {
    ThreadState state;
    size_t size;
    Sampling sampling;
    ThreadState next;
  } cases[] = {
      // Large allocations are exact and leave the countdown of small bytes alone.
      {ThreadState::tracking(1000), 5 << 20, Sampling::Exact, ThreadState::tracking(1000)},
      {ThreadState::tracking(1), kSamplingInterval, Sampling::Exact, ThreadState::tracking(1)},
      {ThreadState::tracking(10), SIZE_MAX, Sampling::Exact, ThreadState::tracking(10)},
      // Small ones count down; the one in which the countdown runs out is sampled.
      {ThreadState::tracking(1000), 999, Sampling::No, ThreadState::tracking(1)},
      {ThreadState::tracking(1000), 1000, Sampling::Small, ThreadState::tracking(1000)},
      {ThreadState::tracking(1000), 0, Sampling::No, ThreadState::tracking(1000)},
      // A countdown of 0 (everything sampled) takes even empty requests.
      {ThreadState::tracking(0), 0, Sampling::Small, ThreadState::tracking(0)},
      // Bytes allocated while recording is off neither count nor sample.
      {ThreadState::not_tracking(), 5 << 20, Sampling::No, ThreadState::not_tracking()},
      {ThreadState::temporarily_not_tracking(100, 0), 500, Sampling::No, ThreadState::temporarily_not_tracking(100, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.debug() + " + " + std::to_string(c.size));
    SamplingDecision d = decide_sampling(c.state, c.size);
    EXPECT_EQ(d.sampling, c.sampling);
    EXPECT_EQ(d.next, c.next);
  }
}

TEST(Sampling, WeightsAndCountdowns) {
  constexpr uint64_t kMib = 1 << 20;
  // A sample of a tiny block stands for about the mean; of one near the mean, for a bit more than
  // itself; with a mean of 0 every block stands for itself.
  EXPECT_NEAR(double(small_sample_weight(1, kMib)), double(kMib), 1.0);
  EXPECT_NEAR(double(small_sample_weight(kMib / 2, kMib)), (kMib / 2) / (1 - std::exp(-0.5)), 1.0);
  EXPECT_EQ(small_sample_weight(100, 0), 100u);
  EXPECT_EQ(exponential_countdown(12345, 0), 0u);
  EXPECT_EQ(exponential_countdown(UINT64_MAX, kMib), 1u) << "u = 1 draws the shortest distance";
  EXPECT_EQ(exponential_countdown(0, 1ull << 40), UINT32_MAX) << "clamped to the word's field";
  // The draws average to the mean.
  double sum = 0;
  constexpr int kDraws = 200'000;
  uint64_t x = 1;
  for (int i = 0; i < kDraws; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    sum += exponential_countdown(x, kMib);
  }
  EXPECT_NEAR(sum / kDraws, double(kMib), 0.01 * kMib);
}

// The estimate is unbiased whatever the order: small blocks kept between large temporaries add up
// to the bytes they are, the temporaries to exactly theirs.
TEST(Sampling, SmallBlocksBetweenLargeOnesAreEstimatedWithoutBias) {
  std::thread([] {
    enable_tracking_on_thread_start();
    struct Mix {
      size_t small, large;
    } mixes[] = {{50'000, 2 << 20}, {500'000, 4 << 20}, {1'500'000 / 2, 3 << 20}, {40'000, 4 << 20}, {64, 0}};
    for (const Mix& mix : mixes) {
      const uint64_t kept_target = uint64_t{8} << 30;
      uint64_t kept = 0, estimated = 0, large = 0;
      while (kept < kept_target) {
        if (mix.large) large += should_sample_allocation(mix.large).value_or(0);
        kept += mix.small;
        estimated += should_sample_allocation(mix.small).value_or(0);
      }
      // One sample per MiB of small bytes: the relative error has a spread of sqrt(1 MiB / 8 GiB),
      // about 1.1 %; 6 % is more than five times that.
      EXPECT_NEAR(double(estimated), double(kept), 0.06 * double(kept)) << mix.small;
      EXPECT_EQ(large, mix.large * (kept / mix.small)) << "every temporary exactly";
    }
    reinitialize_THREAD_STATE();
  }).join();
}

TEST(Sampling, ThreadsDrawDifferentSamplePoints) {
  uint32_t first[2] = {0, 0};
  for (uint32_t& countdown : first) {
    std::thread([&] {
      enable_tracking_on_thread_start();
      countdown = current_thread_state().bytes_until_sample();
      reinitialize_THREAD_STATE();
    }).join();
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_GT(first[0], 0u);
}

TEST(Sampling, MeanOfZeroSamplesEverything) {
  std::thread([] {
    set_sampling_mean(0);
    enable_tracking_on_thread_start();
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{5} << 20}) {
      EXPECT_EQ(should_sample_allocation(size), std::optional<size_t>(size));
    }
    set_sampling_mean(kSamplingInterval);
    reinitialize_THREAD_STATE();
  }).join();
}

// Each case runs on a fresh thread: threads start NotTracking.
template <class F>
void on_new_thread(F f) {
  std::thread(f).join();
}

TEST(ThreadStateCell, StartsNotTrackingAndGuardsNest) {
  on_new_thread([] {
    EXPECT_EQ(current_thread_state(), ThreadState::not_tracking());
    EXPECT_FALSE(should_track());
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
    set_current_thread_state(ThreadState::tracking(1000));
    EXPECT_FALSE(should_sample_allocation(100));
    {
      NoTracking outer = prevent_tracking();
      {
        NoTracking inner = prevent_tracking();
        EXPECT_FALSE(should_sample_allocation(10 << 20));
        EXPECT_FALSE(should_track());
      }
      EXPECT_FALSE(should_track());
    }
    EXPECT_EQ(current_thread_state(), ThreadState::tracking(900));
  });
}

TEST(ThreadStateCell, ForeverNeverResumesAndMovedGuardDropsOnce) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    set_current_thread_state(ThreadState::tracking(7));
    {
      NoTracking a = prevent_tracking();
      NoTracking b = std::move(a);
    }
    EXPECT_TRUE(should_track());
    NoTracking::forever(prevent_tracking());
    EXPECT_FALSE(should_track());
    EXPECT_EQ(current_thread_state(), ThreadState::temporarily_not_tracking(7, 0));
  });
}

TEST(ThreadStateCell, EnableTwicePanicsAndReinitializeResets) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    EXPECT_THROW(enable_tracking_on_thread_start(), Panic);
    reinitialize_THREAD_STATE();
    EXPECT_EQ(current_thread_state(), ThreadState::not_tracking());
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
  });
}

}  // namespace
}  // namespace kestrivan
