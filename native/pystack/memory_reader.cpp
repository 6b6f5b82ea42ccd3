#include "pystack/memory_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace kestrivan::pystack {

Result<MemoryReader> MemoryReader::open() {
  int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot open /proc/self/mem: ") + ::strerror(errno));
  return MemoryReader(fd);
}

MemoryReader::~MemoryReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<uint64_t, int> MemoryReader::read_u64(uint64_t address) const noexcept {
  if (address > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(EINVAL);
  uint64_t value = 0;
  ssize_t n = ::pread(fd_, &value, sizeof value, static_cast<off_t>(address));
  if (n == static_cast<ssize_t>(sizeof value)) return value;
  return std::unexpected(n < 0 ? errno : EIO);
}

}  // namespace kestrivan::pystack
