// The interposed allocator: the exported malloc family, mmap and munmap, with the per-thread
// byte-based sampling that decides which heap blocks are reported to the state thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrivan::allocation {

// Every sampled heap block is at least this big, so a free of anything smaller is known to be
// unsampled without a lookup.
inline constexpr size_t kMinimumSampledBlock = 16384;

// A heap block from glibc, or none.
class Allocation {
 public:
  static Allocation wrap(void* pointer) noexcept { return Allocation(pointer); }
  void* get() const noexcept { return pointer_; }
  uintptr_t get_address() const noexcept { return reinterpret_cast<uintptr_t>(pointer_); }
  size_t usable_size() const noexcept;
  bool is_probably_sampled() const noexcept { return usable_size() >= kMinimumSampledBlock; }
  void free() noexcept;

  // A null block is valid (failure passes through). Otherwise the block must hold `size` bytes,
  // and a sampled one must be recognisable as sampled when freed. Touches the first and last byte
  // so a bogus block faults here rather than in the caller.
  bool validate(size_t size, bool sampled) const noexcept;
  // Spot check: every byte below 1 KiB, then every 64th.
  bool is_zeroed(size_t size) const noexcept;

 private:
  explicit Allocation(void* pointer) noexcept : pointer_(pointer) {}
  void* pointer_;
};

// The 0-or-ENOMEM rule of the interposed posix_memalign: the block is always stored.
inline int posix_memalign_result(const void* block, size_t size) noexcept {
  return block == nullptr && size != 0 ? 12 : 0;
}

inline size_t saturating_mul(size_t a, size_t b) noexcept {
  size_t out;
  return __builtin_mul_overflow(a, b, &out) ? SIZE_MAX : out;
}

// Refuses to run when another allocator sits behind this library: panics with "You do not appear
// to be using glibc's malloc().".
void startup_environment_check();
// Refuses to run when this library's malloc is not the program's malloc (not preloaded, or
// preloaded behind another allocator). Needs the calling thread to be recording.
void check_allocator_in_use();

}  // namespace kestrivan::allocation
