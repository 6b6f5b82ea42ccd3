// The interposed entry points, exercised for real: this test binary links them, so its own malloc
// is the profiler's.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/allocation.h"
#include "memory/api.h"
#include "memory/thread_state.h"

extern "C" {
// glibc exports its allocator under these names as well, so calling them reaches glibc directly
// instead of the interposed entry points this binary links, and the blocks are never sampled or
// sent.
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

  // This thread never enabled tracking, so the 100-byte block stays a plain small block: it meets
  // a request of 100 but not 100000, and it cannot pass the sampled check.
  void* small = std::malloc(100);
  EXPECT_TRUE(Allocation::wrap(small).validate(100, false));
  EXPECT_FALSE(Allocation::wrap(small).validate(100, true)) << "a small block cannot pass as sampled";
  EXPECT_FALSE(Allocation::wrap(small).validate(100000, false)) << "block smaller than asked for";
  std::free(small);

  // The zero check looks at the first and last 64 bytes only, whatever the size.
  auto* big = static_cast<unsigned char*>(std::calloc(1, 4096));
  Allocation block = Allocation::wrap(big);
  EXPECT_TRUE(block.is_zeroed(4096));
  // Byte 63 is the last byte of the leading 64-byte window.
  big[63] = 1;
  EXPECT_FALSE(block.is_zeroed(4096));
  big[63] = 0;
  // Offset 4032 is the first byte of the trailing window when the checked size is 4096.
  big[4096 - 64] = 1;
  EXPECT_FALSE(block.is_zeroed(4096));
  // With a checked size of 1000 the trailing window is bytes 936 to 999, so the mark at 4032 falls
  // outside both windows.
  EXPECT_TRUE(block.is_zeroed(1000)) << "past the end of the checked size";
  big[4096 - 64] = 0;
  big[2000] = 1;  // in the middle: not looked at
  EXPECT_TRUE(block.is_zeroed(4096));
  std::free(big);
}

// A chunk glibc maps on its own is zero from the kernel and untouched past its first page; the
// post-conditions must not fault its pages in (calloc of 1 GiB would pay 262,144 faults).
TEST(AllocationHandle, MappedChunksAreCheckedWithoutTouchingTheirPages) {
  // 64 MiB is far above glibc's default mmap threshold, so calloc maps the chunk on its own, as
  // the is_mmapped expectation confirms.
  constexpr size_t kSize = 64 << 20;
  rusage before{}, after{};
  // RUSAGE_THREAD counts only this thread's minor faults, so other threads cannot push the count
  // past the bound of 4.
  getrusage(RUSAGE_THREAD, &before);
  void* pointer = __libc_calloc(1, kSize);
  ASSERT_NE(pointer, nullptr);
  Allocation block = Allocation::wrap(pointer);
  EXPECT_TRUE(block.is_mmapped());
  EXPECT_TRUE(block.validate(kSize, true));
  EXPECT_TRUE(block.is_zeroed(kSize));
  getrusage(RUSAGE_THREAD, &after);
  __libc_free(pointer);
  // A 64 MiB block spans 16,384 pages of 4 KiB, so a bound of 4 faults shows the checks did not
  // walk the pages they vouch for.
  EXPECT_LE(after.ru_minflt - before.ru_minflt, 4) << "faults while checking a 64 MiB block";
}

// The header bounds stand in for malloc_usable_size on the fast path: they must bracket it for
// every kind of block glibc hands out (small, large, mmapped, aligned, grown).
TEST(AllocationHandle, ChunkSizeBracketsTheUsableSize) {
  std::vector<void*> blocks;
  // Sizes run from 0 up to 600 in steps of 1, covering every small size, then up to 70,000 in
  // steps of 997 so that many uneven sizes in between are hit.
  for (size_t size = 0; size < 70'000; size += (size < 600 ? 1 : 997)) blocks.push_back(__libc_malloc(size));
  // Each of these sizes is taken once by malloc and once by calloc; 128 KiB sits at glibc's
  // default mmap threshold, and the larger sizes are mapped on their own.
  for (size_t size : {size_t{1} << 17, size_t{1} << 20, size_t{5} << 20, size_t{40} << 20}) {
    blocks.push_back(__libc_malloc(size));
    blocks.push_back(__libc_calloc(1, size));
  }
  // Each alignment from 16 bytes to 64 KiB is paired with sizes from a single byte to 300,000.
  for (size_t alignment : {16, 64, 4096, 65536}) {
    for (size_t size : {1, 100, 20'000, 300'000}) blocks.push_back(__libc_memalign(alignment, size));
  }
  void* grown = __libc_malloc(10);
  // Growing by threes gives 100, 300, 900 and so on up to 1,968,300, so the one block crosses from
  // small chunks to a mapped one.
  for (size_t size = 100; size < 3'000'000; size *= 3) grown = __libc_realloc(grown, size);
  blocks.push_back(grown);

  for (void* pointer : blocks) {
    ASSERT_NE(pointer, nullptr);
    const Allocation block = Allocation::wrap(pointer);
    const size_t usable = malloc_usable_size(pointer);
    EXPECT_LE(usable, block.chunk_size()) << usable;
    // chunk_size may exceed the usable size by at most two pointer widths (16 bytes on a 64-bit
    // build) and must never fall below it.
    EXPECT_GE(usable + 2 * sizeof(void*), block.chunk_size()) << usable;
    // The fast guess must agree exactly with the threshold applied to the real usable size, so a
    // block just below kMinimumSampledBlock is never taken for sampled.
    EXPECT_EQ(block.is_probably_sampled(), usable >= allocation::kMinimumSampledBlock) << usable;
  }
  for (void* pointer : blocks) __libc_free(pointer);
}

TEST(AllocationHandle, AlignmentRulesAndSaturation) {
  // Only powers of two of at least 8 are accepted: 0, 1 and 4 are too small, and 12, 24 and 3 are
  // not powers of two.
  for (size_t alignment : {0u, 1u, 4u, 12u, 24u, 3u}) EXPECT_FALSE(allocation::is_posix_memalign_alignment(alignment));
  for (size_t alignment : {size_t{8}, size_t{16}, size_t{4096}, size_t{1} << 63}) EXPECT_TRUE(allocation::is_posix_memalign_alignment(alignment));
  // 0 maps to 1, and 2^63 + 1 would round up to 2^64, which no size_t holds, so the result is 0.
  EXPECT_EQ(allocation::effective_alignment(0), 1u);
  EXPECT_EQ(allocation::effective_alignment(24), 32u) << "glibc rounds up to a power of two";
  EXPECT_EQ(allocation::effective_alignment(4096), 4096u);
  EXPECT_EQ(allocation::effective_alignment((size_t{1} << 63) + 1), 0u) << "no block has it";
  EXPECT_EQ(allocation::saturating_mul(4, 8), 32u);
  // (SIZE_MAX / 2) * 3 overflows size_t, so the result is clamped to SIZE_MAX instead of wrapping
  // to a small value.
  EXPECT_EQ(allocation::saturating_mul(SIZE_MAX / 2, 3), SIZE_MAX);
}

// Runs `body` on a fresh recording thread with UPDATE_STATE feeding a channel, and returns the
// commands it sent. The thread stops recording before the commands are looked at, so the
// checks themselves (which allocate) cannot add any.
template <class F>
std::vector<TrackingCommandEnum> record_on_new_thread(F body) {
  // UPDATE_STATE gets a sender whose alive flag is already true, so sends succeed and simply queue
  // in this receiver; no state thread drains them.
  auto [sender, receiver] = channel<TrackingCommandEnum>();
  UPDATE_STATE->connect_for_testing(std::move(sender), std::make_shared<std::atomic<bool>>(true));
  // A fresh thread starts NotTracking, so enabling it here and reinitializing it afterwards limits
  // recording to body; the join makes every send finish before the queue is read.
  std::thread([&] {
    enable_tracking_on_thread_start();
    body();
    reinitialize_THREAD_STATE();
  }).join();
  // Resetting the global sender after the join cuts the channel off, so allocations made while
  // collecting and checking the commands cannot add any.
  reinitialize_UPDATE_STATE_static();
  std::vector<TrackingCommandEnum> commands;
  // try_recv does not block; the loop ends as soon as the queue is empty.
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
    set_current_thread_state(ThreadState::tracking(10));
    block = std::malloc(10);  // the countdown runs out in it: sampled
    usable = malloc_usable_size(block);
    void* small = std::malloc(100);
    std::free(small);  // small frees send nothing
    std::free(nullptr);
    std::free(block);
  });
  // A sampled 10-byte block is padded to at least 16384 usable bytes, which lets it be recognised
  // as sampled from its size alone.
  EXPECT_GE(usable, 16384u);
  // Only two commands arrive: the add for the sampled block and its remove; the 100-byte block and
  // free(nullptr) send nothing.
  ASSERT_EQ(commands.size(), 2u);
  auto* add = std::get_if<AddAllocationCommand>(&commands[0]);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->address, reinterpret_cast<uintptr_t>(block));
  // The recorded size is the sample's weight for a 10-byte request at the default interval, not
  // the 10 bytes themselves.
  EXPECT_EQ(add->size, small_sample_weight(10, kSamplingInterval));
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
    // Each allocation below gets a countdown of 1 so that it becomes a sample, because a request
    // at least as large as the countdown is sampled.
    set_current_thread_state(ThreadState::tracking(1));
    calloc_seen.pointer = std::calloc(4, 8);
    calloc_seen.usable = malloc_usable_size(calloc_seen.pointer);
    // The zero check covers the whole padded usable size, so calloc must zero the padding as well
    // as the 32 requested bytes.
    calloc_seen.zeroed = Allocation::wrap(calloc_seen.pointer).is_zeroed(calloc_seen.usable);

    set_current_thread_state(ThreadState::tracking(1));
    aligned_seen.pointer = aligned_alloc(4096, 100);
    aligned_seen.usable = malloc_usable_size(aligned_seen.pointer);

    set_current_thread_state(ThreadState::tracking(1));
    memalign_result = posix_memalign(&memalign_seen.pointer, 256, 100);
    memalign_seen.usable = malloc_usable_size(memalign_seen.pointer);

    // Turning tracking off for the rest of the thread means the three frees send no removes, which
    // leaves exactly three add commands.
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
  // calloc(4, 8) is weighted as a 32-byte request, and both aligned requests as 100 bytes whatever
  // their alignment.
  const uint64_t sizes[] = {small_sample_weight(32, kSamplingInterval), small_sample_weight(100, kSamplingInterval),
                            small_sample_weight(100, kSamplingInterval)};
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
    // A countdown of 1 MiB is far above the 10 × 1000 bytes allocated, so none of them is sampled.
    set_current_thread_state(ThreadState::tracking(1 << 20));
    for (int i = 0; i < 10; ++i) std::free(std::malloc(1000));
    {
      NoTracking guard = prevent_tracking();
      // Without the guard, 5 MiB would be recorded exactly; under it, the block neither sends
      // anything nor lowers the countdown.
      std::free(std::malloc(5 << 20));
    }
    after = current_thread_state();
  });
  EXPECT_TRUE(commands.empty());
  // The countdown drops by exactly the 10,000 unguarded small bytes.
  EXPECT_EQ(after, ThreadState::tracking((1 << 20) - 10000));
}

TEST(Allocator, AnonymousMappingsAreRecordedFileMappingsAreNot) {
  void* anon = nullptr;
  void* file_map = nullptr;
  auto commands = record_on_new_thread([&] {
    anon = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Mapping the test binary itself gives a file-backed mapping; mapping it sends no add.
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
  // The expected commands are the add for the anonymous mapping, then one remove for each munmap,
  // the file mapping's included.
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

// Large blocks are recorded with their own size and leave the countdown alone; blocks that do not
// exist are never recorded, on any path, sampled or not.
TEST(Allocator, LargeBlocksExactFailedOnesNever) {
  void* big = nullptr;
  ThreadState after{};
  auto commands = record_on_new_thread([&] {
    // A 3 MiB request is large, so it is recorded as Exact and the countdown of 5000 stays as it
    // was.
    set_current_thread_state(ThreadState::tracking(5000));
    big = std::malloc(3 << 20);
    after = current_thread_state();
    // volatile keeps the compiler from treating 2^62 as a constant and reasoning about these
    // calls; no size here can be satisfied.
    volatile size_t huge = size_t{1} << 62;
    EXPECT_EQ(std::malloc(huge), nullptr);
    // huge * 2 is 2^63, and multiplying it by 4 overflows, so calloc must fail on the overflowing
    // product as well.
    EXPECT_EQ(std::calloc(huge * 2, 4), nullptr);
    EXPECT_EQ(std::realloc(nullptr, huge), nullptr);
    EXPECT_EQ(aligned_alloc(64, huge), nullptr);
    void* out = nullptr;
    // posix_memalign reports failure through its return value rather than through errno.
    EXPECT_EQ(posix_memalign(&out, 64, huge), ENOMEM);
    EXPECT_EQ(memalign(64, huge), nullptr);
    EXPECT_EQ(valloc(huge), nullptr);
    EXPECT_EQ(pvalloc(huge), nullptr);
    NoTracking::forever(prevent_tracking());
    std::free(big);
  });
  EXPECT_EQ(after, ThreadState::tracking(5000));
  ASSERT_EQ(commands.size(), 1u);
  auto* add = std::get_if<AddAllocationCommand>(&commands[0]);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->address, reinterpret_cast<uintptr_t>(big));
  EXPECT_EQ(add->size, 3u << 20);
}

// realloc(p, 0) frees and returns null, as glibc's does; the freed sampled block is removed first.
TEST(Allocator, ReallocToZeroFreesAndAGrownBlockIsReRecorded) {
  void* grown = nullptr;
  void* first = nullptr;
  // The pointer starts non-null, so the later check proves that realloc(grown, 0) returned null.
  void* zero = reinterpret_cast<void*>(1);
  auto commands = record_on_new_thread([&] {
    // 2 MiB is large, so it is recorded exactly at that size; the thread is already tracking
    // because record_on_new_thread enabled it.
    first = std::malloc(2 << 20);
    std::memset(first, 7, 2 << 20);
    grown = std::realloc(first, 4 << 20);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[(2 << 20) - 1], 7) << "contents kept";
    zero = std::realloc(grown, 0);
  });
  EXPECT_EQ(zero, nullptr);
  // The four commands are the add at 2 MiB, the remove of the old address, the add at 4 MiB for
  // the new one, and the remove caused by realloc to zero.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(std::get<AddAllocationCommand>(commands[0]).size, 2u << 20);
  EXPECT_EQ(std::get<RemoveAllocationCommand>(commands[1]).address, reinterpret_cast<uintptr_t>(first));
  EXPECT_EQ(std::get<AddAllocationCommand>(commands[2]).size, 4u << 20);
  EXPECT_EQ(std::get<AddAllocationCommand>(commands[2]).address, reinterpret_cast<uintptr_t>(grown));
  EXPECT_EQ(std::get<RemoveAllocationCommand>(commands[3]).address, reinterpret_cast<uintptr_t>(grown));
}

TEST(Allocator, MremapIsSentWithBothRanges) {
  void* moved = nullptr;
  void* original = nullptr;
  auto commands = record_on_new_thread([&] {
    original = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    moved = mremap(original, 1 << 20, 8 << 20, MREMAP_MAYMOVE);
    // Clearing errno first means the EINVAL seen afterwards can only have come from the failing
    // call.
    errno = 0;
    // An address one byte past a page start is rejected; the failed call sends nothing, which
    // keeps the total at three commands.
    EXPECT_EQ(mremap(static_cast<char*>(moved) + 1, 4096, 8192, MREMAP_MAYMOVE), MAP_FAILED) << "unaligned";
    EXPECT_EQ(errno, EINVAL) << "the real mremap's errno reaches the caller";
    munmap(moved, 8 << 20);
  });
  ASSERT_NE(moved, MAP_FAILED);
  // commands[0] is the add for the 1 MiB mapping, followed by the remap and then munmap's remove.
  ASSERT_EQ(commands.size(), 3u);
  auto* remap = std::get_if<RemapMmapCommand>(&commands[1]);
  ASSERT_NE(remap, nullptr);
  EXPECT_EQ(remap->old_address, reinterpret_cast<uintptr_t>(original));
  EXPECT_EQ(remap->old_size, 1u << 20);
  EXPECT_EQ(remap->new_address, reinterpret_cast<uintptr_t>(moved));
  EXPECT_EQ(remap->new_size, 8u << 20);
  EXPECT_TRUE(std::holds_alternative<RemoveMmapCommand>(commands[2]));
}

TEST(Allocator, NotTrackingThreadFreeingSampledBlockSendsNothing) {
  void* block = nullptr;
  auto commands = record_on_new_thread([&] {
    NoTracking guard = prevent_tracking();
    block = std::malloc(1 << 20);  // big, but never sampled while suspended
  });
  // commands is overwritten, so only this second thread's output is checked; that thread never
  // enables tracking, so freeing the 1 MiB block sends no remove.
  commands = record_on_new_thread([&] {
    reinitialize_THREAD_STATE();
    std::free(block);
  });
  EXPECT_TRUE(commands.empty());
}

TEST(AllocatorChecks, GlibcBehindUsAndOurMallocInUse) {
  EXPECT_NO_THROW(allocation::startup_environment_check());
  // Enabling the fresh thread and reinitializing it around the check leaves the main test thread's
  // state as it was.
  std::thread([] {
    enable_tracking_on_thread_start();
    EXPECT_NO_THROW(allocation::check_allocator_in_use());
    reinitialize_THREAD_STATE();
  }).join();
}

TEST(AllocatorChecks, OurMallocIsRecognisedWhenTheProbeWouldBeASamplePoint) {
  auto commands = record_on_new_thread([] {
    // The thread's next byte is a sample point.
    set_current_thread_state(ThreadState::tracking(1));
    EXPECT_NO_THROW(allocation::check_allocator_in_use());
    // The countdown still reads 1 afterwards: the probe neither used up the sample point nor sent
    // a command.
    EXPECT_EQ(current_thread_state(), ThreadState::tracking(1));
  });
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace kestrivan
