// Byte sinks and whole-buffer reads and writes on borrowed file descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestrivan::archive {

using ByteView = std::span<const std::uint8_t>;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(ByteView bytes) = 0;
};

class VectorSink final : public ByteSink {
 public:
  Result<void> write(ByteView bytes) override;
  std::vector<std::uint8_t> bytes;
};

// Writes at the descriptor's current position; the descriptor stays the caller's.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write(ByteView bytes) override;

 private:
  int fd_;
};

// "<what>: <strerror(errno)>", for errors of system calls.
Error os_error(std::string_view what, int err);

// Writes everything, retrying partial writes and interruptions.
Result<void> write_all(int fd, ByteView bytes);
// Reads until the buffer is full or the file ends; returns the number of bytes read.
Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer);

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kestrivan::archive
