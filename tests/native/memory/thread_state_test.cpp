#include "memory/thread_state.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(t.unsampled_allocated_bytes(), 0xFFFFFFFFu);
  EXPECT_EQ(t.additional_no_tracking_counter(), 0xABCD);
}

TEST(ThreadState, DebugTexts) {
  EXPECT_EQ(ThreadState::not_tracking().debug(), "NotTracking");
  EXPECT_EQ(ThreadState::tracking(7).debug(), "Tracking { unsampled_allocated_bytes: 7 }");
  EXPECT_EQ(ThreadState::temporarily_not_tracking(7, 2).debug(),
            "TemporarilyNotTracking { unsampled_allocated_bytes: 7, additional_no_tracking_counter: 2 }");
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

TEST(Sampling, OneKibAllocationsSampleEveryMib) {
  ThreadState s = ThreadState::tracking(0);
  for (int i = 1; i < 1024; ++i) {
    SamplingDecision d = decide_sampling(s, 1024);
    ASSERT_FALSE(d.attributed_size) << i;
    s = d.next;
  }
  EXPECT_EQ(s, ThreadState::tracking(1023 * 1024));
  SamplingDecision d = decide_sampling(s, 1024);
  EXPECT_EQ(d.attributed_size, std::optional<size_t>(1048576));
  EXPECT_EQ(d.next, ThreadState::tracking(0));
}

TEST(Sampling, Table) {
  struct Case {
    ThreadState state;
    size_t size;
    std::optional<size_t> attributed;
    ThreadState next;
  } cases[] = {
      {ThreadState::tracking(0), 5 << 20, size_t{5} << 20, ThreadState::tracking(0)},
      {ThreadState::tracking(1000), 1048575, size_t{1049575}, ThreadState::tracking(0)},
      {ThreadState::tracking(1), 1048574, std::nullopt, ThreadState::tracking(1048575)},
      {ThreadState::tracking(10), SIZE_MAX, SIZE_MAX, ThreadState::tracking(0)},
      // Bytes allocated while recording is off neither count nor sample.
      {ThreadState::not_tracking(), 5 << 20, std::nullopt, ThreadState::not_tracking()},
      {ThreadState::temporarily_not_tracking(100, 0), 5 << 20, std::nullopt,
       ThreadState::temporarily_not_tracking(100, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.debug() + " + " + std::to_string(c.size));
    SamplingDecision d = decide_sampling(c.state, c.size);
    EXPECT_EQ(d.attributed_size, c.attributed);
    EXPECT_EQ(d.next, c.next);
  }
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
    EXPECT_EQ(current_thread_state(), ThreadState::tracking(100));
  });
}

TEST(ThreadStateCell, ForeverNeverResumesAndMovedGuardDropsOnce) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    {
      NoTracking a = prevent_tracking();
      NoTracking b = std::move(a);
    }
    EXPECT_TRUE(should_track());
    NoTracking::forever(prevent_tracking());
    EXPECT_FALSE(should_track());
    EXPECT_EQ(current_thread_state(), ThreadState::temporarily_not_tracking(0, 0));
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
