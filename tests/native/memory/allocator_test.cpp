// The interposed entry points, exercised for real: this test binary links them, so its own malloc
// is the profiler's.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t nmemb, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace kestrivan {
namespace {

using allocation::Allocation;

TEST(AllocationHandle, ValidateAndZeroCheck) {
  EXPECT_TRUE(Allocation::wrap(nullptr).validate(100, true));
  EXPECT_TRUE(Allocation::wrap(nullptr).is_zeroed(100));
  EXPECT_EQ(Allocation::wrap(nullptr).usable_size(), 0u);
  EXPECT_FALSE(Allocation::wrap(nullptr).is_probably_sampled());

  void* small = std::malloc(100);
  EXPECT_TRUE(Allocation::wrap(small).validate(100, false));
  EXPECT_FALSE(Allocation::wrap(small).validate(100, true)) << "a small block cannot pass as sampled";
  EXPECT_FALSE(Allocation::wrap(small).validate(100000, false)) << "block smaller than asked for";
  std::free(small);

  auto* big = static_cast<unsigned char*>(std::calloc(1, 4096));
  Allocation block = Allocation::wrap(big);
  EXPECT_TRUE(block.is_zeroed(4096));
  big[64] = 1;  // on the 64-byte stride
  EXPECT_FALSE(block.is_zeroed(4096));
  big[64] = 0;
  big[65] = 1;  // between strides: not looked at above 1 KiB...
  EXPECT_TRUE(block.is_zeroed(4096));
  EXPECT_FALSE(block.is_zeroed(512)) << "...but every byte is below 1 KiB";
  std::free(big);
}

// The header bounds stand in for malloc_usable_size on the fast path: they must bracket it for
// every kind of block glibc hands out (small, large, mmapped, aligned, grown).
TEST(AllocationHandle, ChunkSizeBracketsTheUsableSize) {
  std::vector<void*> blocks;
  for (size_t size = 0; size < 70'000; size += (size < 600 ? 1 : 997)) blocks.push_back(__libc_malloc(size));
  for (size_t size : {size_t{1} << 17, size_t{1} << 20, size_t{5} << 20, size_t{40} << 20}) {
    blocks.push_back(__libc_malloc(size));
    blocks.push_back(__libc_calloc(1, size));
  }
  for (size_t alignment : {16, 64, 4096, 65536}) {
    for (size_t size : {1, 100, 20'000, 300'000}) blocks.push_back(__libc_memalign(alignment, size));
  }
  void* grown = __libc_malloc(10);
  for (size_t size = 100; size < 3'000'000; size *= 3) grown = __libc_realloc(grown, size);
  blocks.push_back(grown);

  for (void* pointer : blocks) {
    ASSERT_NE(pointer, nullptr);
    const Allocation block = Allocation::wrap(pointer);
    const size_t usable = malloc_usable_size(pointer);
    EXPECT_LE(usable, block.chunk_size()) << usable;
    EXPECT_GE(usable + 2 * sizeof(void*), block.chunk_size()) << usable;
    EXPECT_EQ(block.is_probably_sampled(), usable >= allocation::kMinimumSampledBlock) << usable;
  }
  for (void* pointer : blocks) __libc_free(pointer);
}

TEST(AllocationHandle, PosixMemalignResultAndSaturation) {
  EXPECT_EQ(allocation::posix_memalign_result(nullptr, 10), 12);
  EXPECT_EQ(allocation::posix_memalign_result(nullptr, 0), 0);
  int x;
  EXPECT_EQ(allocation::posix_memalign_result(&x, 10), 0);
  EXPECT_EQ(allocation::saturating_mul(4, 8), 32u);
  EXPECT_EQ(allocation::saturating_mul(SIZE_MAX / 2, 3), SIZE_MAX);
}

// Runs `body` on a fresh recording thread with UPDATE_STATE feeding a channel, and returns the
// commands it sent. The thread stops recording before the commands are looked at, so the
// checks themselves (which allocate) cannot add any.
template <class F>
std::vector<TrackingCommandEnum> record_on_new_thread(F body) {
  auto [sender, receiver] = channel<TrackingCommandEnum>();
  UPDATE_STATE->connect_for_testing(std::move(sender), std::make_shared<std::atomic<bool>>(true));
  std::thread([&] {
    enable_tracking_on_thread_start();
    body();
    reinitialize_THREAD_STATE();
  }).join();
  reinitialize_UPDATE_STATE_static();
  std::vector<TrackingCommandEnum> commands;
  while (auto command = receiver.try_recv()) {
    // The call stack announcements that precede each located command are not the point here.
    if (!std::holds_alternative<RegisterCallstackCommand>(*command)) commands.push_back(std::move(*command));
  }
  return commands;
}

TEST(Allocator, SampledMallocIsPaddedReportedAndRemovedOnFree) {
  void* block = nullptr;
  size_t usable = 0;
  auto commands = record_on_new_thread([&] {
    set_current_thread_state(ThreadState::tracking(kSamplingInterval - 10));
    block = std::malloc(10);  // brings the count to the interval: sampled
    usable = malloc_usable_size(block);
    void* small = std::malloc(100);
    std::free(small);  // small frees send nothing
    std::free(nullptr);
    std::free(block);
  });
  EXPECT_GE(usable, 16384u);
  ASSERT_EQ(commands.size(), 2u);
  auto* add = std::get_if<AddAllocationCommand>(&commands[0]);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->address, reinterpret_cast<uintptr_t>(block));
  EXPECT_EQ(add->size, kSamplingInterval);
  EXPECT_EQ(add->pid.value, static_cast<uint32_t>(getpid()));
  auto* remove = std::get_if<RemoveAllocationCommand>(&commands[1]);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->address, add->address);
}

TEST(Allocator, SampledCallocAndAlignedAllocations) {
  struct Seen {
    void* pointer;
    size_t usable;
    bool zeroed;
  } calloc_seen{}, aligned_seen{}, memalign_seen{};
  int memalign_result = -1;
  auto commands = record_on_new_thread([&] {
    set_current_thread_state(ThreadState::tracking(kSamplingInterval - 1));
    calloc_seen.pointer = std::calloc(4, 8);
    calloc_seen.usable = malloc_usable_size(calloc_seen.pointer);
    calloc_seen.zeroed = Allocation::wrap(calloc_seen.pointer).is_zeroed(calloc_seen.usable);

    set_current_thread_state(ThreadState::tracking(kSamplingInterval - 1));
    aligned_seen.pointer = aligned_alloc(4096, 100);
    aligned_seen.usable = malloc_usable_size(aligned_seen.pointer);

    set_current_thread_state(ThreadState::tracking(kSamplingInterval - 1));
    memalign_result = posix_memalign(&memalign_seen.pointer, 256, 100);
    memalign_seen.usable = malloc_usable_size(memalign_seen.pointer);

    NoTracking::forever(prevent_tracking());  // frees below are not the point
    std::free(calloc_seen.pointer);
    std::free(aligned_seen.pointer);
    std::free(memalign_seen.pointer);
  });
  EXPECT_GE(calloc_seen.usable, 16384u);
  EXPECT_TRUE(calloc_seen.zeroed);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned_seen.pointer) % 4096, 0u);
  EXPECT_GE(aligned_seen.usable, 16384u);
  EXPECT_EQ(memalign_result, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memalign_seen.pointer) % 256, 0u);
  EXPECT_GE(memalign_seen.usable, 16384u);
  ASSERT_EQ(commands.size(), 3u);
  const void* pointers[] = {calloc_seen.pointer, aligned_seen.pointer, memalign_seen.pointer};
  const uint64_t sizes[] = {kSamplingInterval - 1 + 32, kSamplingInterval - 1 + 100, kSamplingInterval - 1 + 100};
  for (size_t i = 0; i < 3; ++i) {
    auto* add = std::get_if<AddAllocationCommand>(&commands[i]);
    ASSERT_NE(add, nullptr) << i;
    EXPECT_EQ(add->address, reinterpret_cast<uintptr_t>(pointers[i])) << i;
    EXPECT_EQ(add->size, sizes[i]) << i;
  }
}

TEST(Allocator, UnsampledAllocationsSendNothingAndGuardedOnesDoNotCount) {
  ThreadState after{};
  auto commands = record_on_new_thread([&] {
    for (int i = 0; i < 10; ++i) std::free(std::malloc(1000));
    {
      NoTracking guard = prevent_tracking();
      std::free(std::malloc(5 << 20));
    }
    after = current_thread_state();
  });
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(after, ThreadState::tracking(10000));
}

TEST(Allocator, AnonymousMappingsAreRecordedFileMappingsAreNot) {
  void* anon = nullptr;
  void* file_map = nullptr;
  auto commands = record_on_new_thread([&] {
    anon = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int fd = open("/proc/self/exe", O_RDONLY);
    file_map = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    munmap(file_map, 4096);
    munmap(anon, 3 * 4096);
    // A failed mapping is not reported.
    (void)mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 1);
  });
  ASSERT_NE(anon, MAP_FAILED);
  ASSERT_NE(file_map, MAP_FAILED);
  ASSERT_EQ(commands.size(), 3u);
  auto* add = std::get_if<AddMmapCommand>(&commands[0]);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->address, reinterpret_cast<uintptr_t>(anon));
  EXPECT_EQ(add->size, 3u * 4096);
  auto* remove_file = std::get_if<RemoveMmapCommand>(&commands[1]);
  ASSERT_NE(remove_file, nullptr);
  EXPECT_EQ(remove_file->address, reinterpret_cast<uintptr_t>(file_map));
  auto* remove_anon = std::get_if<RemoveMmapCommand>(&commands[2]);
  ASSERT_NE(remove_anon, nullptr);
  EXPECT_EQ(remove_anon->address, add->address);
  EXPECT_EQ(remove_anon->size, 3u * 4096);
}

TEST(Allocator, NotTrackingThreadFreeingSampledBlockSendsNothing) {
  void* block = nullptr;
  auto commands = record_on_new_thread([&] {
    NoTracking guard = prevent_tracking();
    block = std::malloc(1 << 20);  // big, but never sampled while suspended
  });
  commands = record_on_new_thread([&] {
    reinitialize_THREAD_STATE();
    std::free(block);
  });
  EXPECT_TRUE(commands.empty());
}

TEST(AllocatorChecks, GlibcBehindUsAndOurMallocInUse) {
  EXPECT_NO_THROW(allocation::startup_environment_check());
  std::thread([] {
    enable_tracking_on_thread_start();
    EXPECT_NO_THROW(allocation::check_allocator_in_use());
    reinitialize_THREAD_STATE();
  }).join();
}

}  // namespace
}  // namespace kestrivan
