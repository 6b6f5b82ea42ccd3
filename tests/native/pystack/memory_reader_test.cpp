#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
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
  const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == mem && !error) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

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
    ::_exit(reader && read_through(*reader, value) == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestrivan::pystack
