#include "pystack/memory_reader.h"

#include "core/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace kestrivan::pystack {

namespace {

// What the shared reader must find at this address to count as still reading this process.
alignas(8) constinit const volatile uint64_t kCanary = 0x6e61766972747365ULL;

// The shared descriptor with the process that opened it: pid in the high half, fd in the low one.
constinit std::atomic<uint64_t> SHARED{0};
constinit std::atomic<uint64_t> USES{0};
constinit std::atomic<bool> VECTOR_READS{true};
constinit std::atomic<bool> GATHER_WRITES{true};

uint64_t pack(pid_t pid, int fd) noexcept { return (uint64_t{static_cast<uint32_t>(pid)} << 32) | static_cast<uint32_t>(fd); }

Result<int> open_file() {
  int fd = move_descriptor_high(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return fail(std::string("cannot open /proc/self/mem: ") + ::strerror(errno));
  // Registered, so that a forked child closes it: there it would read the parent's memory.
  if (!register_own_descriptor(fd)) {
    ::close(fd);
    return fail("cannot open /proc/self/mem: too many descriptors kept");
  }
  return fd;
}

}  // namespace

Result<MemoryReader> MemoryReader::open() {
  auto fd = open_file();
  if (!fd) return std::unexpected(std::move(fd.error()));
  return MemoryReader(*fd, ::getpid(), true);
}

Result<MemoryReader> MemoryReader::shared() {
  const pid_t pid = ::getpid();
  uint64_t current = SHARED.load(std::memory_order_acquire);
  if (current != 0 && static_cast<pid_t>(current >> 32) == pid) {
    MemoryReader reader(static_cast<int>(static_cast<uint32_t>(current)), pid, false);
    // The known value is read on every 64th use only: a read costs as much as the rest of a
    // sampled allocation. A descriptor reused behind the reader's back gives wrong positions to
    // at most 63 stacks, never a fault (reads go through the file either way).
    if (USES.fetch_add(1, std::memory_order_relaxed) % 64 != 0) return reader;
    if (reader.read_u64(reinterpret_cast<uintptr_t>(&kCanary)) == kCanary) return reader;
    // No longer ours (closed, or its number reused by the program): left alone, only forgotten.
    if (!is_own_descriptor(reader.fd_)) forget_own_descriptor(reader.fd_);
  }
  auto fd = open_file();
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Another thread may have replaced it meanwhile: then this one is used once and closed.
  const bool installed = SHARED.compare_exchange_strong(current, pack(pid, *fd), std::memory_order_acq_rel);
  return MemoryReader(*fd, pid, !installed);
}

MemoryReader::~MemoryReader() {
  if (owned_ && fd_ >= 0) release_own_descriptor(fd_);
}

std::expected<uint64_t, int> MemoryReader::read_u64(uint64_t address) const noexcept {
  if (address > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(EINVAL);
  uint64_t value = 0;
  ssize_t n = ::pread(fd_, &value, sizeof value, static_cast<off_t>(address));
  if (n == static_cast<ssize_t>(sizeof value)) return value;
  return std::unexpected(n < 0 ? errno : EIO);
}

bool MemoryReader::read_words(const uint64_t (&addresses)[2], uint64_t (&out)[2]) const noexcept {
  if (VECTOR_READS.load(std::memory_order_relaxed)) {
    const iovec local{out, sizeof out};
    const iovec remote[2] = {{reinterpret_cast<void*>(addresses[0]), 8}, {reinterpret_cast<void*>(addresses[1]), 8}};
    const ssize_t n = ::process_vm_readv(pid_, &local, 1, remote, 2, 0);
    if (n == static_cast<ssize_t>(sizeof out)) return true;
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  }
  return read_bytes(addresses[0], &out[0], 8) && read_bytes(addresses[1], &out[1], 8);
}

void MemoryReader::gather(std::span<const Region> regions, unsigned char* out, bool* copied) const noexcept {
  // The process's memory is copied into its own buffer by a write to it whose sources are the
  // regions: the sources are read as a system call reads any argument, so an unmapped one ends the
  // copy with an error instead of a fault, and nothing is pinned page by page as a vector read of
  // each region would (most of that read's cost). The destination is only ever `out`.
  constexpr size_t kMaxVectors = 1024;
  iovec sources[kMaxVectors];
  size_t next = 0;
  while (next < regions.size() && GATHER_WRITES.load(std::memory_order_relaxed)) {
    const size_t count = std::min(kMaxVectors, regions.size() - next);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      sources[i] = {reinterpret_cast<void*>(regions[next + i].address), regions[next + i].size};
      total += regions[next + i].size;
    }
    const iovec destination{out, total};
    ssize_t n = ::process_vm_writev(pid_, sources, count, &destination, 1, 0);
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
      GATHER_WRITES.store(false, std::memory_order_relaxed);
      break;
    }
    // Whole regions up to the first that could not be read; the copy goes on after that one.
    size_t done = n < 0 ? 0 : static_cast<size_t>(n);
    size_t i = 0;
    for (; i < count && regions[next + i].size <= done; ++i) {
      copied[next + i] = true;
      done -= regions[next + i].size;
      out += regions[next + i].size;
    }
    if (i < count) {
      copied[next + i] = false;
      out += regions[next + i].size;
      ++i;
    }
    next += i;
  }
  for (; next < regions.size(); ++next) {
    copied[next] = read_bytes(regions[next].address, out, regions[next].size);
    out += regions[next].size;
  }
}

bool MemoryReader::read_bytes(uint64_t address, void* out, size_t size) const noexcept {
  if (address > static_cast<uint64_t>(INT64_MAX) - size) return false;
  // Reading one's own process this way costs less than a read of the file; where it is not
  // allowed (a sandbox's system call filter), the file serves.
  if (VECTOR_READS.load(std::memory_order_relaxed)) {
    const iovec local{out, size};
    const iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
    VECTOR_READS.store(false, std::memory_order_relaxed);
  }
  return ::pread(fd_, out, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

}  // namespace kestrivan::pystack
