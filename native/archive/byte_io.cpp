/*
 * Implements the byte sinks and the descriptor loops. VectorSink appends to its public vector, and
 * FdSink hands everything to write_all. write_all and read_up_to repeat the system call until the
 * request is met, retry EINTR, and turn any other errno into an Error through os_error.
 */
#include "archive/byte_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestrivan::archive {

Result<void> VectorSink::write(ByteView data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return {};
}

Result<void> FdSink::write(ByteView data) { return write_all(fd_, data); }

Error os_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

Result<void> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write failed", errno));
    }
    // A short write drops the bytes already written and loops for the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read failed", errno));
    }
    // A read of 0 means end of file, so a count below the buffer size means the file ended.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace kestrivan::archive
