// The two halves of one parent/child connection on a non-blocking Unix stream socket, driven by
// the owning thread's single-threaded event loop. The halves are independent (one task may wait
// in recv while another sends), but one half must not be used by two callers at once: a frame is
// written from start to end by one caller.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/descriptors.h"
#include "ipc/frame.h"

namespace kestrivan::ipc {

enum class IoErrorKind { UnexpectedEof, WriteZero, BrokenPipe, ConnectionReset, TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  static IoError from_errno(int errnum);
};

template <class T>
using IoResult = std::expected<T, IoError>;

// What a vanished peer produces on this socket; silent for callers, unlike every other error.
bool is_connection_closed(const IoError& error) noexcept;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The descriptor with its readiness registration, shared by both halves' operations.
class Endpoint {
 public:
  // Takes ownership of `fd`; throws std::system_error when it cannot be registered.
  Endpoint(const asio::any_io_executor& executor, int fd);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Writes all of `bytes`; past `deadline` the rest is abandoned with TimedOut (the frame may then
  // be cut, so the connection must be given up).
  asio::awaitable<IoResult<void>> write_all(std::string_view bytes, Deadline deadline);
  // Reads what is there (at least one byte) into `reader`.
  asio::awaitable<IoResult<void>> read_some(FrameReader& reader);
  int fd() { return descriptor_.native_handle(); }
  // Whether the descriptor is still open on the socket it was made with: the program may close it
  // and get the number back for a file of its own. Checked before every system call on it.
  bool still_ours() noexcept;

 private:
  static IoError not_ours();

  asio::posix::stream_descriptor descriptor_;
  FileIdentity identity_;
  bool registered_ = false;
  std::vector<char> read_buffer_;
};

template <class M>
class IpcSender {
 public:
  explicit IpcSender(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  // By value: the frame of a coroutine must own what it works on.
  asio::awaitable<IoResult<void>> send(M message, Deadline deadline = std::nullopt) {
    std::string frame;
    if (auto appended = append_frame(frame, message); !appended) {
      co_return std::unexpected(IoError{IoErrorKind::Other, appended.error().full()});
    }
    co_return co_await endpoint_->write_all(frame, deadline);
  }
  // Several frames built with append_frame, in one write.
  asio::awaitable<IoResult<void>> send_frames(std::string_view frames) {
    return endpoint_->write_all(frames, std::nullopt);
  }
  int fd() const { return endpoint_->fd(); }

 private:
  std::shared_ptr<Endpoint> endpoint_;
};

template <class M>
class IpcReceiver {
 public:
  explicit IpcReceiver(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  asio::awaitable<IoResult<M>> recv() {
    for (;;) {
      auto next = reader_.next();
      if (!next) co_return std::unexpected(IoError{IoErrorKind::Other, next.error().full()});
      if (*next) {
        auto decoded = decode_payload<M>(**next);
        if (!decoded) co_return std::unexpected(IoError{IoErrorKind::Other, decoded.error().full()});
        co_return std::move(*decoded);
      }
      if (auto read = co_await endpoint_->read_some(reader_); !read) co_return std::unexpected(std::move(read.error()));
    }
  }

 private:
  std::shared_ptr<Endpoint> endpoint_;
  FrameReader reader_;
};

// Splits a connected stream socket (taking ownership of `fd`) into its sending half, on `fd`,
// and its receiving half, on a close-on-exec duplicate. Both are made non-blocking and
// registered with `executor`'s event loop.
template <class Out, class In>
IoResult<std::pair<IpcSender<Out>, IpcReceiver<In>>> channel_from_socket(const asio::any_io_executor& executor, int fd);

// The untyped core of channel_from_socket.
IoResult<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>>> split_socket(
    const asio::any_io_executor& executor, int fd);

template <class Out, class In>
IoResult<std::pair<IpcSender<Out>, IpcReceiver<In>>> channel_from_socket(const asio::any_io_executor& executor,
                                                                          int fd) {
  auto halves = split_socket(executor, fd);
  if (!halves) return std::unexpected(std::move(halves.error()));
  return std::pair{IpcSender<Out>(std::move(halves->first)), IpcReceiver<In>(std::move(halves->second))};
}

}  // namespace kestrivan::ipc
