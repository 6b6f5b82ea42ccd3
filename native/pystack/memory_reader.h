// Reads this process's own memory through /proc/self/mem, so that reading an address another
// thread has meanwhile unmapped fails with an error instead of faulting.
#pragma once

#include <cstdint>
#include <expected>

#include "core/error.h"

namespace kestrivan::pystack {

class MemoryReader {
 public:
  // Opened afresh each time: a descriptor inherited over fork still reads the parent's memory.
  static Result<MemoryReader> open();

  MemoryReader(MemoryReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
  MemoryReader& operator=(MemoryReader&&) = delete;
  ~MemoryReader();

  // The 8 bytes at `address`, in native byte order; the error is an errno value.
  std::expected<uint64_t, int> read_u64(uint64_t address) const noexcept;

 private:
  explicit MemoryReader(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace kestrivan::pystack
