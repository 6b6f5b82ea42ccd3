#include "memory/allocation.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "core/panic.h"
#include "core/util.h"
#include "memory/api.h"
#include "memory/thread_state.h"

// noexcept, as C functions are: calls from our noexcept entry points then need no terminate
// landing pad, and can be tail calls.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t nmemb, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_realloc(void* pointer, size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
}

namespace kestrivan::allocation {

size_t Allocation::usable_size() const noexcept { return pointer_ ? malloc_usable_size(pointer_) : 0; }

void Allocation::free() noexcept {
  if (pointer_) __libc_free(pointer_);
}

bool Allocation::validate_exactly(size_t size, bool sampled) const noexcept {
  const size_t usable = usable_size();
  if (usable < size || (sampled && usable < kMinimumSampledBlock)) return false;
  if (usable != 0) touch_ends(size);
  return true;
}

bool Allocation::is_zeroed(size_t size) const noexcept {
  if (!pointer_) return true;
  const unsigned char* bytes = static_cast<const unsigned char*>(pointer_);
  const size_t stride = size < 1024 ? 1 : 64;
  for (size_t i = 0; i < size; i += stride) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

namespace {

// Post-condition failures end the process: the allocator must never unwind into its caller, and
// a heap that hands out bad blocks is not one to keep running on.
[[noreturn, gnu::cold]] void violated(const char* message) noexcept { panic(message); }

void check(bool ok, const char* message) noexcept {
  if (!ok) [[unlikely]] violated(message);
}

[[gnu::noinline]] void record_allocation(const Allocation& block, size_t attributed_size) noexcept {
  NoTracking guard = prevent_tracking();
  UPDATE_STATE->add_allocation(guard, block.get_address(), attributed_size);
}

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

// Looked up on first use and kept for the life of the process (never reset: the next definition
// does not change across fork).
constinit std::atomic<MmapFn> REAL_MMAP{nullptr};
constinit std::atomic<MunmapFn> REAL_MUNMAP{nullptr};

template <class Fn>
Fn resolve_next(std::atomic<Fn>& cache, const char* name) noexcept {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) [[unlikely]] {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) violated(name[0] == 'm' && name[1] == 'm' ? "Failed to load mmap()" : "Failed to load munmap()");
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

void startup_environment_check() {
  const NoTracking guard = prevent_tracking();
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  void* next_libc_malloc = dlsym(RTLD_NEXT, "__libc_malloc");
  KV_ASSERT(next_malloc != nullptr);
  if (next_malloc != next_libc_malloc) panic("You do not appear to be using glibc's malloc().");
}

void check_allocator_in_use() {
  using MallocFn = void* (*)(size_t);
  using FreeFn = void (*)(void*);
  auto program_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_DEFAULT, "malloc"));
  auto program_free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "free"));
  KV_ASSERT(program_malloc != nullptr && program_free != nullptr);
  // Our malloc, and only ours, moves this thread's byte count.
  constexpr size_t kProbe = 64;
  const ThreadState before = current_thread_state();
  KV_ASSERT(before.tag() == ThreadStateTag::Tracking);
  void* block = program_malloc(kProbe);
  const ThreadState after = current_thread_state();
  program_free(block);
  if (after != decide_sampling(before, kProbe).next) {
    panic(
        "Kestrivan's memory profiler is not this process's allocator (the library was loaded without being "
        "preloaded, or another allocator was preloaded first). Start the program with `kestrivan run`.");
  }
}

}  // namespace kestrivan::allocation

using kestrivan::NoTracking;
using kestrivan::prevent_tracking;
using kestrivan::should_sample_allocation;
using kestrivan::should_track;
using kestrivan::UPDATE_STATE;
using kestrivan::allocation::Allocation;
using kestrivan::allocation::check;
using kestrivan::allocation::kMinimumSampledBlock;
using kestrivan::allocation::record_allocation;
using kestrivan::allocation::saturating_mul;

#define KV_EXPORT extern "C" [[gnu::visibility("default")]]

// An exception escaping into a foreign caller is undefined behaviour; g++ would accept these
// definitions without noexcept, so hold them to it.
static_assert(noexcept(malloc(0)) && noexcept(calloc(0, 0)) && noexcept(free(nullptr)) && noexcept(realloc(nullptr, 0)) &&
              noexcept(aligned_alloc(0, 0)) && noexcept(posix_memalign(std::declval<void**>(), 0, 0)) &&
              noexcept(munmap(nullptr, 0)) && noexcept(mmap(nullptr, 0, 0, 0, 0, 0)));

[[gnu::noinline]] static void* malloc_sampled(size_t size, size_t attributed) noexcept {
  Allocation block = Allocation::wrap(__libc_malloc(std::max(size, kMinimumSampledBlock)));
  check(block.validate(size, true), "Post-condition of malloc_sampled violated: ret.validate(size, true)");
  record_allocation(block, attributed);
  return block.get();
}

// Like free, without the wrapper's closure and with the sampled path out of line: this is the
// hottest function of the library.
KV_EXPORT void* malloc(size_t size) noexcept {
  if (auto attributed = should_sample_allocation(size)) [[unlikely]] return malloc_sampled(size, *attributed);
  Allocation block = Allocation::wrap(__libc_malloc(size));
  check(block.validate(size, false), "Post-condition of malloc violated: ret.validate(size, false)");
  return block.get();
}

KV_EXPORT void* calloc(size_t nmemb, size_t size) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    const size_t total = saturating_mul(nmemb, size);
    if (auto attributed = should_sample_allocation(total)) [[unlikely]] {
      Allocation block = Allocation::wrap(total < kMinimumSampledBlock ? __libc_calloc(1, kMinimumSampledBlock)
                                                                       : __libc_calloc(nmemb, size));
      check(block.validate(total, true),
            "Post-condition of calloc_sampled violated: ret.validate(nmemb.saturating_mul(size), true)");
      check(block.is_zeroed(total),
            "Post-condition of calloc_sampled violated: & ret.is_zeroed(nmemb.saturating_mul(size))");
      record_allocation(block, *attributed);
      return block.get();
    }
    Allocation block = Allocation::wrap(__libc_calloc(nmemb, size));
    check(block.validate(total, false),
          "Post-condition of calloc violated: ret.validate(size.saturating_mul(nmemb), false)");
    check(block.is_zeroed(total), "Post-condition of calloc violated: & ret.is_zeroed(nmemb.saturating_mul(size))");
    return block.get();
  });
}

KV_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    auto aligned = [alignment](const Allocation& block) {
      return alignment == 0 || block.get_address() % alignment == 0;
    };
    if (auto attributed = should_sample_allocation(size)) [[unlikely]] {
      Allocation block = Allocation::wrap(__libc_memalign(alignment, std::max(size, kMinimumSampledBlock)));
      check(block.validate(size, true), "Post-condition of aligned_alloc_sampled violated: ret.validate(size, true)");
      check(aligned(block),
            "Post-condition of aligned_alloc_sampled violated: "
            "ret.get_address().checked_rem(alignment).unwrap_or(0) == 0");
      record_allocation(block, *attributed);
      return block.get();
    }
    Allocation block = Allocation::wrap(__libc_memalign(alignment, size));
    check(block.validate(size, false), "Post-condition of aligned_alloc violated: ret.validate(size, false)");
    check(aligned(block),
          "Post-condition of aligned_alloc violated: ret.get_address().checked_rem(alignment).unwrap_or(0) == 0");
    return block.get();
  });
}

KV_EXPORT int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    if (auto attributed = should_sample_allocation(size)) [[unlikely]] {
      const size_t padded = std::max(size, kMinimumSampledBlock);
      void* block = __libc_memalign(alignment, padded);
      *memptr = block;
      const int result = kestrivan::allocation::posix_memalign_result(block, padded);
      record_allocation(Allocation::wrap(block), *attributed);
      return result;
    }
    void* block = __libc_memalign(alignment, size);
    *memptr = block;
    return kestrivan::allocation::posix_memalign_result(block, size);
  });
}

// Out of line so that free's common path is a check and a jump into glibc. The removal is queued
// before the block can be handed out again, so the state thread never sees a reused address
// added before the old one is removed.
[[gnu::noinline]] static void remove_if_sampled_then_free(Allocation block) noexcept {
  if (block.is_probably_sampled()) {
    NoTracking guard = prevent_tracking();
    UPDATE_STATE->remove_allocation(guard, block.get_address());
  }
  block.free();
}

// Written without the assert_panic_free wrapper (everything here is noexcept): the wrapper's
// closure kept the pointer in memory and cost free its tail call into glibc.
KV_EXPORT void free(void* pointer) noexcept {
  Allocation block = Allocation::wrap(pointer);
  if (should_track() && pointer != nullptr && block.chunk_size() >= kMinimumSampledBlock) [[unlikely]] {
    return remove_if_sampled_then_free(block);
  }
  block.free();
}

// A list's item array, a bytearray or a buffer grows through realloc; left to glibc, such blocks
// would be invisible and a sampled block that moves would stay live for ever. Accounted as a free
// of the old block followed by an allocation of the new size.
KV_EXPORT void* realloc(void* pointer, size_t size) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    Allocation old_block = Allocation::wrap(pointer);
    if (should_track() && old_block.is_probably_sampled()) [[unlikely]] {
      NoTracking guard = prevent_tracking();
      UPDATE_STATE->remove_allocation(guard, old_block.get_address());
    }
    if (auto attributed = should_sample_allocation(size)) [[unlikely]] {
      Allocation block = Allocation::wrap(__libc_realloc(pointer, std::max(size, kMinimumSampledBlock)));
      // A failed realloc leaves the old block in place, unrecorded: rare, and harmless.
      if (block.get() != nullptr) record_allocation(block, *attributed);
      return block.get();
    }
    return __libc_realloc(pointer, size);
  });
}

KV_EXPORT void* kestrivan_mmap_impl(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    auto real = kestrivan::allocation::resolve_next(kestrivan::allocation::REAL_MMAP, "mmap");
    void* result = real(addr, length, prot, flags, fd, offset);
    // A PROT_NONE mapping only reserves address space (glibc reserves 64 MiB per thread arena
    // this way); what is later carved out of it is counted through malloc.
    if (should_track() && result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && prot != PROT_NONE) [[unlikely]] {
      NoTracking guard = prevent_tracking();
      UPDATE_STATE->add_mmap(guard, reinterpret_cast<uintptr_t>(result), length);
    }
    return result;
  });
}

KV_EXPORT [[gnu::alias("kestrivan_mmap_impl")]] void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                                                            off_t offset) noexcept;
KV_EXPORT [[gnu::alias("kestrivan_mmap_impl")]] void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                                              off_t offset) noexcept;

KV_EXPORT int munmap(void* addr, size_t length) noexcept {
  return kestrivan::assert_panic_free([&]() noexcept {
    if (should_track()) [[unlikely]] {
      NoTracking guard = prevent_tracking();
      UPDATE_STATE->remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), length);
    }
    return kestrivan::allocation::resolve_next(kestrivan::allocation::REAL_MUNMAP, "munmap")(addr, length);
  });
}
