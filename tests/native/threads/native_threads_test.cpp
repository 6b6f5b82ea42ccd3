// This binary links the interposed pthread_create, so its own threads pass through the shim.
#include "threads/native_threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/api.h"
#include "memory/thread_state.h"

namespace kestrivan::threads {
namespace {

uint64_t current_tid() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

TEST(NativeThreads, OriginNamingRules) {
  EXPECT_EQ(origin_filename(std::nullopt), "Unknown");
  EXPECT_EQ(origin_filename(std::string("/usr/lib/libfoo.so")), "/usr/lib/libfoo.so");
  EXPECT_TRUE(is_never_tracked_origin(std::string("/opt/lib/libopenblas64_.so.0")));
  EXPECT_FALSE(is_never_tracked_origin(std::string("/usr/lib/libblas.so")));
  EXPECT_FALSE(is_never_tracked_origin(std::nullopt));
}

TEST(NativeThreads, DllNameOfCodeAndOfNothing) {
  std::optional<std::string> libc = get_dll_name(reinterpret_cast<const void*>(&::getpid));
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;
  EXPECT_EQ(get_dll_name(nullptr), std::nullopt);
}

TEST(NativeThreads, ThreadsNeverSeenCarryTheUnknownIdentity) {
  // The main thread was not created through the shim.
  EXPECT_EQ(get_current_thread_function_id(), kUnknownThreadOrigin);
  EXPECT_EQ(NativeThreadsIdentifier::new_().get_function_id(0xFFFFFFF0u), kUnknownThreadOrigin);
  auto stack = get_current_thread_callstack();
  ASSERT_TRUE(stack);
  ASSERT_EQ(stack->calls.size(), 1u);
  EXPECT_EQ(stack->calls[0].function, kUnknownThreadOrigin);
  EXPECT_EQ(stack->calls[0].line_number, LineNumberInfo(LineNumber{0}));
}

TEST(NativeThreads, LiveOwnThreadsAreTabledWithoutIdentityAndLeaveWhenTheyEnd) {
  // std::thread starts in libstdc++; its creator (this binary, which also holds the shim) is the
  // origin, so the thread counts as the profiler's own.
  std::atomic<uint64_t> tid{0};
  std::atomic<bool> release{false};
  std::optional<FunctionId> seen = FunctionId::make(1);
  bool has_stack = true;
  std::thread thread([&] {
    seen = get_current_thread_function_id();
    has_stack = get_current_thread_callstack().has_value();
    tid = current_tid();
    while (!release) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(NativeThreadsIdentifier::new_().get_function_id(tid), std::nullopt) << "known, without identity";
  release = true;
  thread.join();
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(has_stack);
  EXPECT_EQ(NativeThreadsIdentifier::new_().get_function_id(tid), kUnknownThreadOrigin) << "gone once it ended";
}

// However many threads have come and gone, the table holds the live ones only: the sampler copies
// it every tick. Ends by return and by pthread_exit both count.
TEST(NativeThreads, EndedThreadsLeaveTheTable) {
  const size_t before = NativeThreadsIdentifier::new_().size();
  for (int i = 0; i < 2000; ++i) {
    pthread_t thread;
    auto body = [](void* exit_early) -> void* {
      if (exit_early != nullptr) pthread_exit(nullptr);
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, i % 2 ? &i : nullptr), 0);
    pthread_join(thread, nullptr);
  }
  EXPECT_EQ(NativeThreadsIdentifier::new_().size(), before);
}

TEST(NativeThreads, ReinitialisingEmptiesTheTable) {
  std::atomic<uint64_t> tid{0};
  std::atomic<bool> release{false};
  std::thread thread([&] {
    tid = current_tid();
    while (!release) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  reinitialize_TID_TO_DLL();
  EXPECT_EQ(NativeThreadsIdentifier::new_().get_function_id(tid), kUnknownThreadOrigin);
  release = true;
  thread.join();  // its exit finds nothing to take out
}

TEST(NativeThreads, RecordingFollowsTheSenderAndExitUnwindsThroughTheShim) {
  auto [tx, rx] = channel<TrackingCommandEnum>();
  UPDATE_STATE->connect_for_testing(std::move(tx), std::make_shared<std::atomic<bool>>(true));
  std::atomic<bool> tracking{false};
  pthread_t thread;
  auto body = [](void* flag) -> void* {
    static_cast<std::atomic<bool>*>(flag)->store(should_track());
    pthread_exit(reinterpret_cast<void*>(42));  // forced unwind through the shim
  };
  ASSERT_EQ(pthread_create(&thread, nullptr, body, &tracking), 0);
  void* result = nullptr;
  pthread_join(thread, &result);
  EXPECT_EQ(result, reinterpret_cast<void*>(42));
  EXPECT_TRUE(tracking.load());

  // Started from inside the profiler (a recording thread in a guard): the profiler's own thread,
  // never recording.
  std::thread([&] {
    ASSERT_TRUE(should_track());  // started through the shim while connected
    NoTracking guard = prevent_tracking();
    pthread_t inner;
    void* inner_result = nullptr;
    ASSERT_EQ(pthread_create(&inner, nullptr, body, &tracking), 0);
    pthread_join(inner, &inner_result);
  }).join();
  EXPECT_FALSE(tracking.load());

  reinitialize_UPDATE_STATE_static();  // not connected: new threads do not record
  ASSERT_EQ(pthread_create(&thread, nullptr, body, &tracking), 0);
  pthread_join(thread, &result);
  EXPECT_FALSE(tracking.load());
}

TEST(NativeThreads, ReinitialisedThreadIsUnknownAgain) {
  std::thread([] {
    EXPECT_EQ(get_current_thread_function_id(), std::nullopt);
    reinitialize_THREAD_LOCAL_DLL();
    EXPECT_EQ(get_current_thread_function_id(), kUnknownThreadOrigin);
  }).join();
}

}  // namespace
}  // namespace kestrivan::threads
