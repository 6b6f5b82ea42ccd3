#include "core/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace kestrivan {

namespace {

constinit std::atomic<int> ORIGINAL_STDERR{-1};

}  // namespace

// The upper quarter of the first 1024 descriptors (or of a smaller limit): far above what programs
// usually hold, and still usable with select().
int lowest_high_descriptor() noexcept {
  struct rlimit limit {};
  rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const auto top = static_cast<int>(std::min<rlim_t>(soft, 1024));
  return std::max(3, top - top / 4);
}

int move_descriptor_high(int fd) noexcept {
  if (fd < 0) return fd;
  static const int lowest = lowest_high_descriptor();
  if (fd >= lowest) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

void keep_original_stderr() noexcept {
  if (ORIGINAL_STDERR.load(std::memory_order_acquire) >= 0) return;
  const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  const int high = move_descriptor_high(copy);
  int expected = -1;
  if (!ORIGINAL_STDERR.compare_exchange_strong(expected, high, std::memory_order_acq_rel)) ::close(high);
}

int original_stderr() noexcept {
  const int fd = ORIGINAL_STDERR.load(std::memory_order_acquire);
  return fd >= 0 ? fd : 2;
}

}  // namespace kestrivan
