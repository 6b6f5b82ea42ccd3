#include "memory/allocation.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
void* __libc_valloc(size_t size) noexcept;
void* __libc_pvalloc(size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
}

namespace kestrivan::allocation {

size_t Allocation::usable_size() const noexcept { return pointer_ ? malloc_usable_size(pointer_) : 0; }

void Allocation::free() noexcept {
  if (pointer_) __libc_free(pointer_);
}

bool Allocation::validate_exactly(size_t size, bool sampled, bool touch) const noexcept {
  const size_t usable = usable_size();
  if (usable < size || (sampled && usable < kMinimumSampledBlock)) return false;
  if (touch && usable != 0 && !is_mmapped()) touch_ends(size);
  return true;
}

bool Allocation::is_zeroed(size_t size) const noexcept {
  if (!pointer_) return true;
  constexpr size_t kLine = 64;
  const unsigned char* bytes = opaque();
  auto zero = [bytes](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  };
  const size_t head = std::min(size, kLine);
  if (!zero(0, head)) return false;
  if (is_mmapped()) return true;
  return zero(std::max(head, size - std::min(size, kLine)), size);
}

bool is_openblas_code(const void* code) noexcept {
  // Only the object matters, not the symbol: dladdr would search the object's whole symbol table
  // under the loader's lock on every sampled allocation (libpython's is large).
  dl_find_object found{};
  if (_dl_find_object(const_cast<void*>(code), &found) != 0 || found.dlfo_link_map == nullptr) return false;
  const char* name = found.dlfo_link_map->l_name;
  if (name == nullptr) return false;
  const char* slash = std::strrchr(name, '/');
  return std::string_view(slash ? slash + 1 : name).find("openblas") != std::string_view::npos;
}

namespace {

// Post-condition failures end the process: the allocator must never unwind into its caller, and
// a heap that hands out bad blocks is not one to keep running on.
[[noreturn, gnu::cold, gnu::noinline]] void violated(const char* entry, bool sampled, const char* condition) noexcept {
  std::string message;
  try {
    message = fmt::format("Post-condition of {}{} violated: {}", entry, sampled ? "_sampled" : "", condition);
  } catch (...) {
    message = condition;
  }
  panic(message);
}

// Keeps errno as the allocation left it: recording may call into the C library.
class ErrnoKept {
 public:
  ErrnoKept() noexcept : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int saved_;
};

// Only blocks that exist are recorded: a failed allocation holds no memory.
[[gnu::noinline]] void record_allocation(const Allocation& block, size_t attributed_size, const void* caller) noexcept {
  const ErrnoKept errno_kept;
  NoTracking guard = prevent_tracking();
  if (is_openblas_code(caller)) return;
  UPDATE_STATE->add_allocation(guard, block.get_address(), attributed_size);
}

// Queued before the block can be handed out again (by free, or by a realloc that moves it), so
// the state thread never sees a reused address added before the old one is removed.
[[gnu::noinline]] void forget_if_sampled(Allocation block) noexcept {
  if (!block.is_probably_sampled()) return;
  const ErrnoKept errno_kept;
  NoTracking guard = prevent_tracking();
  UPDATE_STATE->remove_allocation(guard, block.get_address());
}

// Every heap entry point is one of these requests, run through allocate() below: the sampling
// decision, the minimum sampled block, the post-conditions and the recording exist once. A
// request says how to get a block of n bytes from glibc (n is `size`, or more when sampled) and
// what else its block must satisfy.
struct PlainRequest {
  const char* entry;
  size_t size;
  static constexpr bool kTouch = true;
  const char* validate_text(bool sampled) const noexcept {
    return sampled ? "ret.validate(size, true)" : "ret.validate(size, false)";
  }
  const char* extra_check(const Allocation&) const noexcept { return nullptr; }
};

struct MallocRequest : PlainRequest {
  void* get(size_t n) const noexcept { return __libc_malloc(n); }
};

struct CallocRequest {
  static constexpr const char* entry = "calloc";
  static constexpr bool kTouch = true;
  size_t nmemb, each, size;  // size: the product, saturated (an impossible request, which fails)
  void* get(size_t n) const noexcept { return n == size ? __libc_calloc(nmemb, each) : __libc_calloc(1, n); }
  const char* validate_text(bool sampled) const noexcept {
    return sampled ? "ret.validate(nmemb.saturating_mul(size), true)"
                   : "ret.validate(size.saturating_mul(nmemb), false)";
  }
  const char* extra_check(const Allocation& block) const noexcept {
    return block.is_zeroed(size) ? nullptr : "& ret.is_zeroed(nmemb.saturating_mul(size))";
  }
};

// memalign and aligned_alloc (one function in glibc), valloc, pvalloc, posix_memalign.
struct AlignedRequest : PlainRequest {
  size_t alignment;
  void* (*glibc)(size_t alignment, size_t n) noexcept;
  void* get(size_t n) const noexcept { return glibc(alignment, n); }
  // What glibc guarantees (it rounds odd alignments up), never the raw argument.
  const char* extra_check(const Allocation& block) const noexcept {
    const size_t effective = effective_alignment(alignment);
    if (effective != 0 && block.get_address() % effective == 0) return nullptr;
    return "ret.get_address().checked_rem(alignment).unwrap_or(0) == 0";
  }
};

constexpr size_t kPage = 4096;
void* glibc_memalign(size_t alignment, size_t n) noexcept { return __libc_memalign(alignment, n); }
void* glibc_valloc(size_t, size_t n) noexcept { return __libc_valloc(n); }
void* glibc_pvalloc(size_t, size_t n) noexcept { return __libc_pvalloc(n); }

// The block's contents move with it: the post-condition reads its header, never writes the block.
struct ReallocRequest : PlainRequest {
  void* pointer;
  static constexpr bool kTouch = false;
  void* get(size_t n) const noexcept { return __libc_realloc(pointer, n); }
};

template <class Request>
[[gnu::always_inline]] inline void postconditions(const Request& request, const Allocation& block,
                                                  bool sampled) noexcept {
  if (!block.validate(request.size, sampled, Request::kTouch)) [[unlikely]] {
    violated(request.entry, sampled, request.validate_text(sampled));
  }
  if (block.get() != nullptr) {
    if (const char* failed = request.extra_check(block)) [[unlikely]] violated(request.entry, sampled, failed);
  }
}

// By value: a request is a few words, passed in registers, so the common path never builds one in
// memory.
template <class Request>
[[gnu::noinline]] void* allocate_sampled(Request request, size_t attributed, const void* caller) noexcept {
  Allocation block = Allocation::wrap(request.get(std::max(request.size, kMinimumSampledBlock)));
  postconditions(request, block, true);
  if (block.get() != nullptr) record_allocation(block, attributed, caller);
  return block.get();
}

// Always inlined into the exported function, so the return address read here is that function's:
// where the program called it from. Read on the sampled path only.
template <class Request>
[[gnu::always_inline]] inline void* allocate(const Request& request) noexcept {
  if (auto attributed = should_sample_allocation(request.size)) [[unlikely]] {
    return allocate_sampled(request, *attributed, __builtin_extract_return_addr(__builtin_return_address(0)));
  }
  Allocation block = Allocation::wrap(request.get(request.size));
  postconditions(request, block, false);
  return block.get();
}

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using MremapFn = void* (*)(void*, size_t, size_t, int, ...);

// Looked up on first use and kept for the life of the process (never reset: the next definition
// does not change across fork).
constinit std::atomic<MmapFn> REAL_MMAP{nullptr};
constinit std::atomic<MunmapFn> REAL_MUNMAP{nullptr};
constinit std::atomic<MremapFn> REAL_MREMAP{nullptr};

template <class Fn>
Fn resolve_next(std::atomic<Fn>& cache, const char* name) noexcept {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) [[unlikely]] {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
      const std::string message = fmt::format("Failed to load {}()", name);
      panic(message);
    }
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
  // Our malloc, and only ours, moves this thread's byte count. The probe runs on a countdown far
  // from a sample point (one it landed on would draw a fresh, random countdown), and the thread's
  // own countdown is given back afterwards.
  constexpr size_t kProbe = 64;
  const ThreadState before = current_thread_state();
  KV_ASSERT(before.tag() == ThreadStateTag::Tracking);
  const ThreadState probing = ThreadState::tracking(static_cast<uint32_t>(kProbe) * 2);
  set_current_thread_state(probing);
  void* block = program_malloc(kProbe);
  const ThreadState after = current_thread_state();
  program_free(block);
  set_current_thread_state(before);
  if (after != decide_sampling(probing, kProbe).next) {
    panic(
        "Kestrivan's memory profiler is not this process's allocator (the library was loaded without being "
        "preloaded, or another allocator was preloaded first). Start the program with `kestrivan run`.");
  }
}

}  // namespace kestrivan::allocation

using kestrivan::NoTracking;
using kestrivan::prevent_tracking;
using kestrivan::should_track;
using kestrivan::UPDATE_STATE;
using kestrivan::allocation::Allocation;
using kestrivan::allocation::saturating_mul;
namespace alloc = kestrivan::allocation;

#define KV_EXPORT extern "C" [[gnu::visibility("default")]]
// Where the mapping call came from: OpenBLAS's own mappings are left out.
#define KV_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

// An exception escaping into a foreign caller is undefined behaviour; g++ would accept these
// definitions without noexcept, so hold them to it.
static_assert(noexcept(malloc(0)) && noexcept(calloc(0, 0)) && noexcept(free(nullptr)) && noexcept(realloc(nullptr, 0)) &&
              noexcept(aligned_alloc(0, 0)) && noexcept(posix_memalign(std::declval<void**>(), 0, 0)) &&
              noexcept(memalign(0, 0)) && noexcept(valloc(0)) && noexcept(pvalloc(0)) &&
              noexcept(reallocarray(nullptr, 0, 0)) && noexcept(munmap(nullptr, 0)) &&
              noexcept(mmap(nullptr, 0, 0, 0, 0, 0)) && noexcept(mremap(nullptr, 0, 0, 0)));

KV_EXPORT void* malloc(size_t size) noexcept {
  return alloc::allocate(alloc::MallocRequest{{"malloc", size}});
}

KV_EXPORT void* calloc(size_t nmemb, size_t size) noexcept {
  return alloc::allocate(alloc::CallocRequest{nmemb, size, saturating_mul(nmemb, size)});
}

KV_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return alloc::allocate(alloc::AlignedRequest{{"aligned_alloc", size}, alignment, &alloc::glibc_memalign});
}

KV_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
  return alloc::allocate(alloc::AlignedRequest{{"memalign", size}, alignment, &alloc::glibc_memalign});
}

KV_EXPORT void* valloc(size_t size) noexcept {
  return alloc::allocate(alloc::AlignedRequest{{"valloc", size}, alloc::kPage, &alloc::glibc_valloc});
}

KV_EXPORT void* pvalloc(size_t size) noexcept {
  return alloc::allocate(alloc::AlignedRequest{{"pvalloc", size}, alloc::kPage, &alloc::glibc_pvalloc});
}

// glibc's rules: EINVAL for an alignment that is not a power-of-two multiple of sizeof(void*),
// ENOMEM on failure, and *memptr untouched unless a block is returned.
KV_EXPORT int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
  if (!alloc::is_posix_memalign_alignment(alignment)) return EINVAL;
  void* block = alloc::allocate(alloc::AlignedRequest{{"posix_memalign", size}, alignment, &alloc::glibc_memalign});
  if (block == nullptr) return ENOMEM;
  *memptr = block;
  return 0;
}

// Written without the request wrapper: the hottest function of the library after malloc, its
// common path is a check and a tail call into glibc.
KV_EXPORT void free(void* pointer) noexcept {
  Allocation block = Allocation::wrap(pointer);
  if (should_track() && pointer != nullptr && block.chunk_size() >= alloc::kMinimumSampledBlock) [[unlikely]] {
    alloc::forget_if_sampled(block);
  }
  block.free();
}

namespace {
// A list's item array, a bytearray or a buffer grows through realloc; left to glibc, such blocks
// would be invisible and a sampled block that moves would stay live for ever. Accounted as a free
// of the old block followed by an allocation of the new size. A realloc that fails leaves the old
// block in place, no longer recorded: rare, and it errs towards less memory, never phantom memory.
[[gnu::always_inline]] inline void* reallocate(void* pointer, size_t size) noexcept {
  if (pointer == nullptr) return alloc::allocate(alloc::MallocRequest{{"realloc", size}});
  const Allocation old_block = Allocation::wrap(pointer);
  if (should_track() && old_block.chunk_size() >= alloc::kMinimumSampledBlock) [[unlikely]] {
    alloc::forget_if_sampled(old_block);
  }
  // glibc frees the block and returns null; nothing is allocated, so nothing is sampled.
  if (size == 0) return __libc_realloc(pointer, 0);
  return alloc::allocate(alloc::ReallocRequest{{"realloc", size}, pointer});
}
}  // namespace

KV_EXPORT void* realloc(void* pointer, size_t size) noexcept { return reallocate(pointer, size); }

KV_EXPORT void* reallocarray(void* pointer, size_t nmemb, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(nmemb, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return reallocate(pointer, bytes);
}

namespace {
[[gnu::noinline]] void record_mapping(void* address, size_t length, const void* caller) noexcept {
  const alloc::ErrnoKept errno_kept;
  NoTracking guard = prevent_tracking();
  if (alloc::is_openblas_code(caller)) return;
  UPDATE_STATE->add_mmap(guard, reinterpret_cast<uintptr_t>(address), length);
}
}  // namespace

KV_EXPORT void* kestrivan_mmap_impl(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  void* result = alloc::resolve_next(alloc::REAL_MMAP, "mmap")(addr, length, prot, flags, fd, offset);
  // A PROT_NONE mapping only reserves address space (glibc reserves 64 MiB per thread arena
  // this way); what is later carved out of it is counted through malloc.
  if (should_track() && result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && prot != PROT_NONE) [[unlikely]] {
    record_mapping(result, length, KV_CALLER);
  }
  return result;
}

KV_EXPORT [[gnu::alias("kestrivan_mmap_impl")]] void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                                                            off_t offset) noexcept;
KV_EXPORT [[gnu::alias("kestrivan_mmap_impl")]] void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                                              off_t offset) noexcept;

KV_EXPORT int munmap(void* addr, size_t length) noexcept {
  if (should_track()) [[unlikely]] {
    const alloc::ErrnoKept errno_kept;
    NoTracking guard = prevent_tracking();
    UPDATE_STATE->remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), length);
  }
  return alloc::resolve_next(alloc::REAL_MUNMAP, "munmap")(addr, length);
}

// A moved, grown or shrunk anonymous mapping: the old range is released and the new one recorded
// with its new length. The tracker knows whether the old range was a recorded anonymous mapping.
KV_EXPORT void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) noexcept {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    new_address = va_arg(arguments, void*);
    va_end(arguments);
  }
  struct Call {
    alloc::MremapFn real;
    void* old_address;
    size_t old_size, new_size;
    int flags;
    void* new_address;
    static void* run(void* self) noexcept {
      auto* c = static_cast<Call*>(self);
      return c->real(c->old_address, c->old_size, c->new_size, c->flags, c->new_address);
    }
  } call{alloc::resolve_next(alloc::REAL_MREMAP, "mremap"), old_address, old_size, new_size, flags, new_address};
  if (!should_track()) return Call::run(&call);
  NoTracking guard = prevent_tracking();
  int error = 0;
  void* result = UPDATE_STATE->remap_mmap(guard, reinterpret_cast<uintptr_t>(old_address), old_size, new_size,
                                          &Call::run, &call, error);
  errno = error;
  return result;
}
