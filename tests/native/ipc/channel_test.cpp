// The socket halves over a real socket pair, on a real event loop.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ipc/channel.h"

namespace kestrivan::ipc {
namespace {

// Holds both ends of one socket pair on a single-threaded io_context: the parent end sends
// RunCommandInChild and receives MessageFromChild, and the child end does the reverse. Each half
// sits in an optional so close_child can destroy the child's halves while the parent's stay alive.
struct Pair {
  asio::io_context context{1};
  std::optional<IpcSender<RunCommandInChild>> parent_sender;
  std::optional<IpcReceiver<MessageFromChild>> parent_receiver;
  std::optional<IpcSender<MessageFromChild>> child_sender;
  std::optional<IpcReceiver<RunCommandInChild>> child_receiver;
  // The child's raw descriptor, kept so tests can write hand-made bytes that bypass the sender and
  // its encoder.
  int child_fd = -1;

  Pair() {
    int fds[2];
    // SOCK_STREAM keeps no message boundaries, so the channel has to find frame edges itself, and
    // one frame may arrive across several reads.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto parent = channel_from_socket<RunCommandInChild, MessageFromChild>(context.get_executor(), fds[0]);
    auto child = channel_from_socket<MessageFromChild, RunCommandInChild>(context.get_executor(), fds[1]);
    EXPECT_TRUE(parent && child);
    parent_sender.emplace(std::move(parent->first));
    parent_receiver.emplace(std::move(parent->second));
    child_sender.emplace(std::move(child->first));
    child_receiver.emplace(std::move(child->second));
    // fds[1] is the descriptor the child's halves were built on; tests write to it only before
    // calling close_child.
    child_fd = fds[1];
  }
  // Closes the child's end entirely: both of its halves.
  void close_child() {
    child_sender.reset();
    child_receiver.reset();
  }
  // Runs body as a coroutine on the pair's context. done becomes true only after body's awaitable
  // completes, so a body still suspended when the time runs out fails the check instead of hanging
  // the test.
  template <class F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
    }, asio::detached);
    // run_for returns when the context has no work left or after 30 s. It also drives any
    // coroutine spawned on the same context beforehand, such as the receiver in the large-frame
    // test.
    context.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(done);
  }
};

// All three commands are sent before any is read, so the socket has to buffer three small frames.
// recv must then return them in send order, with ids 0, 1 and 2.
TEST(Channel, MessagesTravelBothWays) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    for (uint64_t id = 0; id < 3; ++id) {
      auto sent = co_await p.parent_sender->send(RunCommandInChild{id});
      EXPECT_TRUE(sent);
    }
    for (uint64_t id = 0; id < 3; ++id) {
      auto got = co_await p.child_receiver->recv();
      EXPECT_TRUE(got);
      if (got) {
      EXPECT_EQ(got->command_id, id);
    }
    }
    // The reverse direction: a child update carrying Noop with value 9, which must come back
    // intact through std::get on both variant layers.
    MessageFromChild noop{UpdateFromChild{Noop{9}}};
    auto sent = co_await p.child_sender->send(std::move(noop));
    EXPECT_TRUE(sent);
    auto update = co_await p.parent_receiver->recv();
    EXPECT_TRUE(update);
    if (update) {
      EXPECT_EQ(std::get<Noop>(std::get<UpdateFromChild>(*update).command).value, 9u);
    }
  });
}

TEST(Channel, AFrameLargerThanTheSocketBufferArrivesWhole) {
  Pair p;
  // About 16 MiB, far beyond the socket's buffer: the writer has to wait for the reader.
  std::string big(16 << 20, 'x');
  RegisterFunctionCommand command{FunctionId::make(1), big, "f", {}};
  bool received = false;
  // Spawned before run so both coroutines share the one thread. The sender suspends whenever the
  // buffer is full, and this receiver drains it, so the send can finish.
  asio::co_spawn(p.context, [&]() -> asio::awaitable<void> {
    auto got = co_await p.parent_receiver->recv();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(std::get<RegisterFunctionCommand>(std::get<UpdateFromChild>(*got).command).filename.size(), big.size());
    }
    received = true;
  }, asio::detached);
  p.run([&]() -> asio::awaitable<void> {
    MessageFromChild message{UpdateFromChild{command}};
    auto sent = co_await p.child_sender->send(std::move(message));
    EXPECT_TRUE(sent);
  });
  // run only waits for the sender's body. The receiver's completion is checked here, after the
  // context has stopped.
  EXPECT_TRUE(received);
}

// The frame is already queued in the socket when the child closes, so the first recv must still
// deliver it. Only the next recv sees end of stream.
TEST(Channel, APeerClosingBetweenFramesIsAClosedConnection) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    MessageFromChild reset{UpdateFromChild{ResetCommand{}}};
    auto sent_reset = co_await p.child_sender->send(std::move(reset));
    EXPECT_TRUE(sent_reset);
    p.close_child();
    auto first = co_await p.parent_receiver->recv();
    EXPECT_TRUE(first);
    auto second = co_await p.parent_receiver->recv();
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().text, "could not read");
      EXPECT_TRUE(is_connection_closed(second.error()));
    }
    // Writing to the vanished peer: a broken pipe, not a signal.
    IoResult<void> sent;
    // Retries while sends succeed, stopping at the first failure or after 100 attempts. The test
    // then requires that failure to be a closed connection.
    for (int i = 0; i < 100 && sent; ++i) sent = co_await p.parent_sender->send(RunCommandInChild{1});
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_TRUE(is_connection_closed(sent.error())) << sent.error().text;
    }
  });
}

// Only 5 bytes of the frame are written, fewer than the 8-byte header that header_of in the codec
// tests builds. Ending the stream mid-header must still count as a closed connection.
TEST(Channel, APeerClosingInsideAFrameIsAClosedConnection) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    std::string frame;
    EXPECT_TRUE(append_frame(frame, MessageFromChild{UpdateFromChild{Noop{1}}}));
    EXPECT_EQ(::write(p.child_fd, frame.data(), 5), 5);
    p.close_child();
    auto got = co_await p.parent_receiver->recv();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(is_connection_closed(got.error()));
    }
  });
}

// Nothing calls parent_receiver->recv in this test. The expected TimedOut therefore needs the 1
// MiB frame to exceed what the socket will buffer before the 50 ms deadline.
TEST(Channel, ASendToAPeerThatStopsReadingGivesUpAtItsDeadline) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    std::string filler(1 << 20, 'x');
    RegisterFunctionCommand command{FunctionId::make(1), filler, "f", {}};
    // The child never reads: the buffer fills and the send waits, until the deadline.
    MessageFromChild message{UpdateFromChild{command}};
    auto sent = co_await p.child_sender->send(std::move(message),
                                              std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().kind, IoErrorKind::TimedOut);
      // A timeout is kept apart from a closed connection because the peer is still connected.
      EXPECT_FALSE(is_connection_closed(sent.error()));
    }
  });
}

// Raw bytes written straight to the socket. The decoder's refusal must surface as
// IoErrorKind::Other carrying the decoder's own message, not as a connection error.
TEST(Channel, AGarbledFrameIsAnErrorOfKindOther) {
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    const char garbage[] = "\x05\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x00";
    EXPECT_EQ(::write(p.child_fd, garbage, 13), 13);
    auto got = co_await p.parent_receiver->recv();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().kind, IoErrorKind::Other);
      EXPECT_EQ(got.error().text, "invalid value: integer `9`, expected variant index 0 <= i < 2");
    }
  });
}

}  // namespace
}  // namespace kestrivan::ipc
