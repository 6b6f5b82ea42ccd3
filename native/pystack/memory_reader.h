// Reads this process's own memory through /proc/self/mem, so that reading an address another
// thread has meanwhile unmapped fails with an error instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/error.h"

namespace kestrivan::pystack {

class MemoryReader {
 public:
  // A reader of its own.
  static Result<MemoryReader> open();
  // The process's shared reader, opened on first use and kept: opening the file was most of the
  // cost of every sampled allocation. Before each use it proves it still reads this process's
  // memory: its process id must be this one (a descriptor inherited over fork reads the parent's
  // memory) and, checked on every 64th use, it must read a known value at a known address (the
  // descriptor number may have been closed and reused by the program). Otherwise a new one is
  // opened; the old number is left alone, as it may be the program's now.
  static Result<MemoryReader> shared();

  MemoryReader(MemoryReader&& other) noexcept : fd_(other.fd_), pid_(other.pid_), owned_(other.owned_) { other.fd_ = -1; }
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
  MemoryReader& operator=(MemoryReader&&) = delete;
  ~MemoryReader();

  // The 8 bytes at `address`, in native byte order; the error is an errno value.
  std::expected<uint64_t, int> read_u64(uint64_t address) const noexcept;
  // `size` bytes at `address` into `out`; false when any of them cannot be read.
  bool read_bytes(uint64_t address, void* out, size_t size) const noexcept;
  // The 8 bytes at each of `addresses`, with one system call where the system allows it.
  bool read_words(const uint64_t (&addresses)[2], uint64_t (&out)[2]) const noexcept;

  struct Region {
    uint64_t address;
    size_t size;
  };
  // Each of `regions`, in order, into `out` one after another (`out` holds their sizes' sum), with
  // one system call per 1024 regions where the system allows it; `copied[i]` says whether region
  // i was read whole. Reads keep the regions' order, so a later region is read after an earlier one.
  void gather(std::span<const Region> regions, unsigned char* out, bool* copied) const noexcept;

 private:
  MemoryReader(int fd, int pid, bool owned) noexcept : fd_(fd), pid_(pid), owned_(owned) {}
  int fd_;
  // The process the descriptor reads, for reads without it.
  int pid_;
  bool owned_;
};

}  // namespace kestrivan::pystack
