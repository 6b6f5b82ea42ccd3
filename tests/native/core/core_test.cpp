#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/env.h"
#include "core/error.h"
#include "core/lazy.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/util.h"

namespace kestrivan {
namespace {

std::atomic<int> init_calls{0};
int counting_init() { return ++init_calls; }

KV_DECLARE_SAFE_LAZY(int, COUNTER);
KV_DEFINE_SAFE_LAZY(int, COUNTER, &counting_init)

TEST(SafeLazy, InitialisesOnceUnderContentionAndAgainAfterReinitialise) {
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sum += COUNTER.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(init_calls.load(), 1);
  EXPECT_EQ(sum.load(), 8);

  // A forked child overwrites the cell: the next use runs the initialiser afresh.
  EXPECT_TRUE((*COUNTER).is_initialized());
  reinitialize_COUNTER_static();
  EXPECT_FALSE((*COUNTER).is_initialized());
  EXPECT_EQ(COUNTER.get(), 2);
}

TEST(Error, DisplaysOutermostFirstJoinedByColons) {
  Error e = Error("disk full").context("Failed to write report").context("Failed to finish the job");
  EXPECT_EQ(e.message(), "Failed to finish the job");
  EXPECT_EQ(e.full(), "Failed to finish the job: Failed to write report: disk full");
}

TEST(Panic, ThrowsWithMessageAndAssertTextNamesTheCondition) {
  EXPECT_THROW(panic("boom"), Panic);
  try {
    int x = 1;
    KV_ASSERT(x == 2);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "assertion failed: x == 2");
  }
}

TEST(Log, LineLayout) {
  // 2026-12-13T12:00:00.123456Z
  long long micros = 1797163200LL * 1000000 + 123456;
  EXPECT_EQ(log::format_line(log::Level::Warn, "kestrivan::job", "message", micros),
            "[2026-12-13T12:00:00.123456Z WARN  kestrivan::job] message");
  EXPECT_EQ(log::format_line(log::Level::Error, "t", "m", 5),
            "[1970-01-01T00:00:00.000005Z ERROR t] m");
}

TEST(Env, Utf8Validation) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"plain", true},          {"caf\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true},
               {"\xFF", false},          {"\xC3", false},        {"\xC0\xAF", false} /* overlong */,
               {"\xED\xA0\x80", false} /* surrogate */, {"\xF4\x90\x80\x80", false} /* > U+10FFFF */};
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Channel, DeliversInOrderAndReportsDisconnect) {
  auto [tx, rx] = channel<int>();
  Sender<int> tx2 = tx;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.send(i).has_value());
  });
  producer.join();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::Timeout);
  tx2.reset();
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  { auto gone = std::move(rx); }
  auto back = tx.send(7);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 7);
}

// Which sends wake a receiver that pauses for an hour: a hang here is the failure (the ctest
// time-out ends it), so every wait below must be ended by a send.
TEST(Channel, LazySendsWaitForThePauseUnlessSomeoneMustBeWoken) {
  constexpr auto kHour = std::chrono::hours(1);
  {
    // A lazy send wakes a receiver blocked in recv(), which wants every value.
    auto [tx, rx] = channel<int>();
    std::thread sender([&tx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(tx.send_lazily(1).has_value());
    });
    EXPECT_EQ(rx.recv().value(), 1);
    sender.join();
  }
  {
    // A pausing receiver is woken by an eager send, and gets the lazy values queued before it in order.
    auto [tx, rx] = channel<int>();
    std::thread sender([&tx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(tx.send_lazily(i).has_value());
      EXPECT_FALSE(tx.send(3).has_value());
    });
    std::deque<int> got;
    while (got.size() < 4) {
      ASSERT_TRUE(rx.wait_lazily(kHour).has_value());
      std::deque<int> batch;
      rx.drain(batch);
      got.insert(got.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(got, (std::deque<int>{0, 1, 2, 3}));
    sender.join();
  }
  {
    // Lazy values alone wake it once enough are queued.
    auto [tx, rx] = channel<int>();
    std::thread sender([&tx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (size_t i = 0; i < detail::kLazyWakeThreshold; ++i) EXPECT_FALSE(tx.send_lazily(1).has_value());
    });
    ASSERT_TRUE(rx.wait_lazily(kHour).has_value());
    sender.join();
  }
  {
    // After the pause the receiver waits for good, and then any send wakes it; the last sender
    // leaving ends the wait as a disconnect.
    auto [tx, rx] = channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(tx.send_lazily(9).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tx.reset();
    });
    ASSERT_TRUE(rx.wait_lazily(std::chrono::milliseconds(1)).has_value());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
    EXPECT_EQ(rx.wait_lazily(std::chrono::milliseconds(1)).error(), RecvError::Disconnected);
    sender.join();
  }
}

TEST(DropGuard, RunsOnceOnScopeExitEvenWhenMoved) {
  int calls = 0;
  {
    auto g = drop_guard(5, [&](int v) { calls += v; });
    auto moved = std::move(g);
  }
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace kestrivan
