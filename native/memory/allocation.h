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
  size_t chunk_size() const noexcept { return header() & ~uintptr_t{7}; }
  bool is_probably_sampled() const noexcept {
    return pointer_ != nullptr && chunk_size() >= kMinimumSampledBlock && usable_size() >= kMinimumSampledBlock;
  }
  void free() noexcept;

  // glibc's flag for a chunk that is a mapping of its own: fresh from the kernel, zero-filled, and
  // untouched beyond its header page.
  bool is_mmapped() const noexcept { return (header() & kMmappedBit) != 0; }

  // A null block is valid (failure passes through). Otherwise the block must hold `size` bytes,
  // and a sampled one must be recognisable as sampled when freed. With `touch`, writes the first
  // and last byte so a bogus block faults here rather than in the caller; never on a chunk mapped
  // on its own, whose last page the write would fault in (its size comes from the kernel).
  [[gnu::always_inline]] bool validate(size_t size, bool sampled, bool touch = true) const noexcept {
    if (!pointer_) return true;
    const uintptr_t word = header();
    const size_t chunk = word & ~uintptr_t{7};
    // glibc's own usable size: a heap chunk also lends its caller the next chunk's first word.
    const size_t overhead = (word & kMmappedBit) != 0 ? 2 * sizeof(void*) : sizeof(void*);
    const size_t at_least = chunk > overhead ? chunk - overhead : 0;
    if (at_least == 0 || at_least < size || (sampled && at_least < kMinimumSampledBlock)) [[unlikely]] {
      return validate_exactly(size, sampled, touch);
    }
    if (touch && (word & kMmappedBit) == 0) touch_ends(size);
    return true;
  }
  // Bounded spot check, O(1) whatever the size: the first and the last 64 bytes of a heap chunk;
  // only the first of a chunk mapped on its own (the kernel zero-fills it, and reading its far end
  // would fault a page in).
  bool is_zeroed(size_t size) const noexcept;

 private:
  static constexpr uintptr_t kMmappedBit = 2;
  explicit Allocation(void* pointer) noexcept : pointer_(pointer) {}
  // The chunk header word before the block: its size with three flag bits.
  uintptr_t header() const noexcept {
    uintptr_t word;
    __builtin_memcpy(&word, opaque() - sizeof word, sizeof word);
    return word;
  }
  [[gnu::noinline]] bool validate_exactly(size_t size, bool sampled, bool touch) const noexcept;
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

// posix_memalign's EINVAL rule: a power of two that is a multiple of the size of a pointer.
constexpr bool is_posix_memalign_alignment(size_t alignment) noexcept {
  return alignment != 0 && alignment % sizeof(void*) == 0 && (alignment & (alignment - 1)) == 0;
}

// The alignment glibc actually gives for a requested one: it rounds an alignment that is not a
// power of two up to the next one. 0 for an alignment no block can have (such a request fails).
constexpr size_t effective_alignment(size_t alignment) noexcept {
  if (alignment <= 1) return 1;
  if (alignment > (SIZE_MAX >> 1) + 1) return 0;
  size_t power = 1;
  while (power < alignment) power <<= 1;
  return power;
}

inline size_t saturating_mul(size_t a, size_t b) noexcept {
  size_t out;
  return __builtin_mul_overflow(a, b, &out) ? SIZE_MAX : out;
}

// True when `code` lies in a library whose file name contains "openblas": its buffers are the
// library's own pools, never the program's data.
bool is_openblas_code(const void* code) noexcept;

// Refuses to run when another allocator sits behind this library: panics with "You do not appear
// to be using glibc's malloc().".
void startup_environment_check();
// Refuses to run when this library's malloc is not the program's malloc (not preloaded, or
// preloaded behind another allocator). Needs the calling thread to be recording.
void check_allocator_in_use();

}  // namespace kestrivan::allocation
