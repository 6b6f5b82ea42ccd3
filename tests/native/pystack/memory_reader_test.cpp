/*
 * Tests MemoryReader, which reads this process's memory through its /proc/<pid>/mem file, so bad
 * addresses come back as failed reads instead of faults. MemoryReader::shared() hands out readers
 * over a single descriptor. That descriptor must stay open across calls, be replaced when the
 * program reuses its number, and follow the process into a forked child. Reads of ranges, word
 * pairs and gathered regions are checked against a mapping whose second page is inaccessible.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pystack/memory_reader.h"

namespace kestrivan::pystack {
namespace {

namespace fs = std::filesystem;

// This process's descriptors open on its own memory file.
std::vector<int> memory_file_descriptors() {
  std::vector<int> out;
  // The descriptor links name the memory file by pid rather than as /proc/self, so the expected
  // path is built from getpid().
  const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A failed readlink yields an empty path, so it never matches.
    if (fs::read_symlink(entry.path(), error) == mem && !error) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

// value is volatile, so each store in the tests really reaches memory before it is read back
// through the file; value() fails if the read did.
uint64_t read_through(const MemoryReader& reader, const volatile uint64_t& value) {
  return reader.read_u64(reinterpret_cast<uintptr_t>(&value)).value();
}

TEST(SharedMemoryReader, IsOpenedOnceAndReadsCurrentValues) {
  volatile uint64_t value = 1;
  for (uint64_t i = 0; i < 50; ++i) {
    value = i;
    auto reader = MemoryReader::shared();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(read_through(*reader, value), i);
  }
  // Fifty calls still hold just one descriptor on the memory file.
  EXPECT_EQ(memory_file_descriptors().size(), 1u);
  EXPECT_FALSE(MemoryReader::shared()->read_u64(0).has_value()) << "an unmapped address is an error, not a fault";
}

TEST(SharedMemoryReader, ADescriptorReusedByTheProgramIsReplacedAndLeftOpen) {
  volatile uint64_t value = 42;
  ASSERT_EQ(read_through(*MemoryReader::shared(), value), 42u);
  const std::vector<int> before = memory_file_descriptors();
  ASSERT_EQ(before.size(), 1u);
  const int reused = before[0];
  // The program closes it and its own file lands on the same number.
  const int devnull = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  // dup2 puts a /dev/zero descriptor on the reader's number, so reads through that number no
  // longer reach this memory.
  ASSERT_EQ(::dup2(devnull, reused), reused);
  ::close(devnull);

  // Noticed within 64 uses, and right from then on.
  value = 43;
  bool recovered = false;
  for (int use = 0; use < 64 && !recovered; ++use) {
    auto reader = MemoryReader::shared();
    ASSERT_TRUE(reader.has_value());
    recovered = reader->read_u64(reinterpret_cast<uintptr_t>(&value)) == 43u;
  }
  EXPECT_TRUE(recovered);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(read_through(*MemoryReader::shared(), value), 43u);
  EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the program's descriptor was closed";
  // The reader took a new descriptor instead of closing the reused one, so exactly one memory
  // descriptor remains.
  EXPECT_EQ(memory_file_descriptors().size(), 1u);
  ::close(reused);
}

TEST(SharedMemoryReader, AForkedChildReadsItsOwnMemory) {
  volatile uint64_t value = 7;
  ASSERT_EQ(read_through(*MemoryReader::shared(), value), 7u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    value = 8;  // the parent's copy stays 7
    auto reader = MemoryReader::shared();
    uint64_t bytes = 0;
    // The child has its own pid, so a reader still on the parent's file would read 7.
    const bool read = reader && reader->read_bytes(reinterpret_cast<uintptr_t>(&value), &bytes, sizeof bytes);
    ::_exit(reader && read_through(*reader, value) == 8 && read && bytes == 8 ? 0 : 1);
  }
  // The child's checks come back only as its exit status, where 0 means all passed.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MemoryReader, ReadsRangesAndWordPairsWithoutFaulting) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Two pages, the second made inaccessible: a read that runs into it fails as a whole.
  auto* mapping = static_cast<unsigned char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapping, MAP_FAILED);
  // Each byte of the first page holds its offset modulo 256.
  for (long i = 0; i < page; ++i) mapping[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(::mprotect(mapping + page, page, PROT_NONE), 0);
  auto reader = MemoryReader::shared();
  ASSERT_TRUE(reader.has_value());
  const auto base = reinterpret_cast<uintptr_t>(mapping);

  std::vector<unsigned char> out(64);
  ASSERT_TRUE(reader->read_bytes(base + page - 64, out.data(), out.size()));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<unsigned char>(page - 64 + i));
  // This 64-byte range starts 32 bytes before the protected page, so it fails as a whole.
  EXPECT_FALSE(reader->read_bytes(base + page - 32, out.data(), out.size()));
  EXPECT_FALSE(reader->read_bytes(0, out.data(), 8));
  // An end address that wraps past the top of the address space is rejected.
  EXPECT_FALSE(reader->read_bytes(UINT64_MAX - 4, out.data(), 8));

  uint64_t words[2] = {};
  const uint64_t first = 0x1111, second = 0x2222;
  ASSERT_TRUE(reader->read_words({reinterpret_cast<uintptr_t>(&first), reinterpret_cast<uintptr_t>(&second)}, words));
  EXPECT_EQ(words[0], first);
  EXPECT_EQ(words[1], second);
  // One unreadable address fails the whole pair.
  EXPECT_FALSE(reader->read_words({reinterpret_cast<uintptr_t>(&first), base + page}, words));

  // A gather goes on past a region it cannot read, and says which ones it read.
  const std::vector<MemoryReader::Region> regions = {
      {base + 10, 6}, {base + page - 4, 8}, {reinterpret_cast<uintptr_t>(&second), 8}, {0, 8}, {base + page - 3, 3}};
  // Regions land back to back in the buffer at offsets 0, 6, 14, 22 and 30, 33 bytes in all.
  std::vector<unsigned char> gathered(6 + 8 + 8 + 8 + 3, 0xAA);
  bool copied[5] = {};
  reader->gather(regions, gathered.data(), copied);
  // Regions 1 and 3 fail, one reaching into the protected page and one at address 0, while the
  // others are still copied.
  EXPECT_TRUE(copied[0] && !copied[1] && copied[2] && !copied[3] && copied[4]);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(gathered[i], static_cast<unsigned char>(10 + i));
  uint64_t word = 0;
  std::memcpy(&word, gathered.data() + 14, 8);
  EXPECT_EQ(word, second);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gathered[30 + i], static_cast<unsigned char>(page - 3 + i));
  ::munmap(mapping, 2 * page);
}

}  // namespace
}  // namespace kestrivan::pystack
