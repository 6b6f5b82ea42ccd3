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
  // The size of the block's glibc chunk, read from the header word before the block (flag bits
  // masked). usable_size() lies between it less two words and it, which settles the common
  // questions without a call into glibc; usable_size() is asked only when the bounds do not.
  size_t chunk_size() const noexcept {
    uintptr_t word;
    __builtin_memcpy(&word, opaque() - sizeof word, sizeof word);
    return word & ~uintptr_t{7};
  }
  bool is_probably_sampled() const noexcept {
    return pointer_ != nullptr && chunk_size() >= kMinimumSampledBlock && usable_size() >= kMinimumSampledBlock;
  }
  void free() noexcept;

  // A null block is valid (failure passes through). Otherwise the block must hold `size` bytes,
  // and a sampled one must be recognisable as sampled when freed. Touches the first and last byte
  // so a bogus block faults here rather than in the caller.
  [[gnu::always_inline]] bool validate(size_t size, bool sampled) const noexcept {
    if (!pointer_) return true;
    const size_t chunk = chunk_size();
    const size_t at_least = chunk > 2 * sizeof(void*) ? chunk - 2 * sizeof(void*) : 0;
    if (at_least == 0 || at_least < size || (sampled && at_least < kMinimumSampledBlock)) [[unlikely]] {
      return validate_exactly(size, sampled);
    }
    touch_ends(size);
    return true;
  }
  // Spot check: every byte below 1 KiB, then every 64th.
  bool is_zeroed(size_t size) const noexcept;

 private:
  explicit Allocation(void* pointer) noexcept : pointer_(pointer) {}
  [[gnu::noinline]] bool validate_exactly(size_t size, bool sampled) const noexcept;
  // The block's bytes, hidden from the compiler's knowledge of what malloc returned: the header
  // word before a block is glibc's, and reading it is not an out-of-bounds access.
  unsigned char* opaque() const noexcept {
    auto* bytes = static_cast<unsigned char*>(pointer_);
    asm("" : "+r"(bytes));
    return bytes;
  }
  void touch_ends(size_t size) const noexcept {
    volatile unsigned char* bytes = opaque();
    const size_t last = size == 0 ? 0 : size - 1;
    bytes[0] = 55;
    bytes[last] = 88;
    bytes[0] = 0;
    bytes[last] = 0;
  }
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
