/*
 * Drives one end of the parent/child Unix stream socket with non-blocking sendmsg and recvmsg
 * loops that fall back to asio readiness waits when the socket would block. Each Endpoint records
 * the file identity of its descriptor at construction and compares it again before every system
 * call and in its destructor. A descriptor the program closed and reused is therefore never
 * written, read or closed here. split_socket makes the socket non-blocking, duplicates it, and
 * hands the original to the sending half and the duplicate to the receiving half. Descriptors a
 * peer attaches to incoming data are closed as soon as they arrive.
 */
#include "ipc/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/descriptors.h"

namespace kestrivan::ipc {

namespace {

// Size of the read buffer, allocated on the first read_some and reused, so one read hands the
// FrameReader at most 64 KiB.
constexpr size_t kReadChunk = 64 * 1024;
// Room for a few descriptors a misbehaving peer might attach; they are closed at once.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int) * 8);

// The number of descriptors in an SCM_RIGHTS message is its payload length divided by sizeof(int),
// so a cmsg_len of CMSG_LEN(12) means three descriptors. Control messages at other levels or of
// other types are skipped.
void close_received_descriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      // The data is copied out with memcpy because CMSG_DATA is not guaranteed to be aligned for
      // int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

}  // namespace

// Only EPIPE and ECONNRESET get their own kinds, which is_connection_closed checks for; every
// other errno becomes Other, with its system message as text.
IoError IoError::from_errno(int errnum) {
  IoErrorKind kind = IoErrorKind::Other;
  if (errnum == EPIPE) kind = IoErrorKind::BrokenPipe;
  if (errnum == ECONNRESET) kind = IoErrorKind::ConnectionReset;
  return IoError{kind, os_error(errnum).message()};
}

// UnexpectedEof belongs here because read_some reports a zero-byte recvmsg, which is the peer
// closing, with that kind.
bool is_connection_closed(const IoError& error) noexcept {
  return error.kind == IoErrorKind::ConnectionReset || error.kind == IoErrorKind::BrokenPipe ||
         error.kind == IoErrorKind::UnexpectedEof;
}

// The identity recorded here is what every later still_ours call compares against; registered_
// lets the destructor forget only a descriptor that was actually registered.
Endpoint::Endpoint(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {
  registered_ = register_own_descriptor(fd);
  (void)identity_of(fd, identity_);
}

Endpoint::~Endpoint() {
  // The number is read first because after release or close native_handle no longer yields it, yet
  // forget_own_descriptor still needs it.
  const int fd = descriptor_.native_handle();
  if (!still_ours()) {
    // The program closed it, and the number may be one of its files now: not ours to close.
    (void)descriptor_.release();
  } else {
    asio::error_code ignored;
    descriptor_.close(ignored);
  }
  if (registered_) forget_own_descriptor(fd);
}

// Queries the identity anew on each call, and is false when the lookup fails as well as when the
// identity differs.
bool Endpoint::still_ours() noexcept {
  FileIdentity now;
  return identity_of(descriptor_.native_handle(), now) && now == identity_;
}

IoError Endpoint::not_ours() {
  return IoError{IoErrorKind::Other, "the connection's descriptor was closed or replaced by the program"};
}

// Partial sends advance `written` until every byte is sent. On EAGAIN the coroutine waits for
// writability, and a deadline timer, armed once, cancels that wait so that it ends in TimedOut. An
// empty `bytes` returns success with no system call.
asio::awaitable<IoResult<void>> Endpoint::write_all(std::string_view bytes, Deadline deadline) {
  size_t written = 0;
  // A timer that cuts the wait short; it only touches the descriptor while this write still runs.
  std::optional<asio::steady_timer> timer;
  // Shared with the timer handler, so the flag outlives this coroutine frame while a late handler
  // is still queued.
  auto waiting = std::make_shared<bool>(true);
  // Runs on every co_return, so a timer firing after the write has finished cannot cancel a later
  // operation on the descriptor.
  struct StopTimer {
    std::optional<asio::steady_timer>& timer;
    std::shared_ptr<bool>& waiting;
    ~StopTimer() {
      *waiting = false;
      if (timer) timer->cancel();
    }
  } stop_timer{timer, waiting};

  while (written < bytes.size()) {
    // Never a frame into a file of the program's that took the connection's number.
    if (!still_ours()) co_return std::unexpected(not_ours());
    // Points at the unsent tail: for a 10-byte frame with 4 bytes already sent, bytes 4 to 9 are
    // offered.
    iovec iov{const_cast<char*>(bytes.data() + written), bytes.size() - written};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // No SIGPIPE: the program may have put the default action back, and a vanished peer must not
    // kill it.
    const ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) co_return std::unexpected(IoError{IoErrorKind::WriteZero, "could not send"});
    const int err = errno;
    // An interrupted call sent nothing and is simply retried.
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(IoError::from_errno(err));
    if (deadline) {
      // A deadline already past returns at once instead of arming a timer that would fire
      // immediately.
      if (std::chrono::steady_clock::now() >= *deadline) {
        co_return std::unexpected(IoError{IoErrorKind::TimedOut, "timed out"});
      }
      // The timer is created only at the first blocked send; later waits in this write reuse it.
      if (!timer) {
        timer.emplace(co_await asio::this_coro::executor, *deadline);
        timer->async_wait([this, waiting](const asio::error_code& ec) {
          if (!ec && *waiting) descriptor_.cancel();
        });
      }
    }
    asio::error_code ec;
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Only an abort after the deadline counts as a timeout; an abort before it falls through to
    // the generic error below.
    if (ec == asio::error::operation_aborted && deadline && std::chrono::steady_clock::now() >= *deadline) {
      co_return std::unexpected(IoError{IoErrorKind::TimedOut, "timed out"});
    }
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  }
  co_return IoResult<void>{};
}

// Returns after the first recvmsg that delivers data, and a zero-byte result is the peer closing.
// EINTR and readiness waits loop back, each time rechecking that the descriptor is still ours.
asio::awaitable<IoResult<void>> Endpoint::read_some(FrameReader& reader) {
  if (read_buffer_.empty()) read_buffer_.resize(kReadChunk);
  for (;;) {
    if (!still_ours()) co_return std::unexpected(not_ours());
    iovec iov{read_buffer_.data(), read_buffer_.size()};
    // Aligned for cmsghdr so that the CMSG macros can walk the buffer.
    alignas(cmsghdr) char control[kControlSpace];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC keeps any descriptors a peer attaches from reaching an exec'd program
    // before they are closed below.
    const ssize_t n = ::recvmsg(fd(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n > 0) {
      close_received_descriptors(msg);
      reader.feed(std::string_view(read_buffer_.data(), static_cast<size_t>(n)));
      co_return IoResult<void>{};
    }
    if (n == 0) co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "could not read"});
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(IoError::from_errno(err));
    asio::error_code ec;
    co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  }
}

// Every failure closes whatever this function already owns. O_NONBLOCK is set on the open file
// description, which the duplicate shares, so both halves are non-blocking.
IoResult<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>>> split_socket(
    const asio::any_io_executor& executor, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // High, like every descriptor of the profiler: the program expects the low numbers free.
  int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest_high_descriptor());
  // Falls back to any free number when no high one can be had.
  if (duplicate < 0) duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  std::shared_ptr<Endpoint> sending;
  try {
    // If the first Endpoint cannot be made, nothing owns either descriptor yet, so both are closed
    // here.
    sending = std::make_shared<Endpoint>(executor, fd);
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(duplicate);
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  try {
    // If the second construction throws, `sending` already owns `fd` and its destructor closes it,
    // so only the duplicate is closed by hand.
    return std::pair{std::move(sending), std::make_shared<Endpoint>(executor, duplicate)};
  } catch (const std::system_error& e) {
    ::close(duplicate);
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
}

}  // namespace kestrivan::ipc
