// The parent and child sides of the protocol, in one process over a real socket in a private
// directory: forwarding, sweeps, late and missing answers, and each side going away.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/protocol.h"

namespace kestrivan::ipc {
namespace {

using namespace std::chrono_literals;

struct PrivateDir {
  std::filesystem::path path;
  PrivateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-ipc-test-XXXXXX").native();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~PrivateDir() { std::filesystem::remove_all(path); }
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < stop) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

struct Child {
  Sender<TrackingCommandEnum> commands;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);

  Child(const std::filesystem::path& dir, std::function<ProcessPerformanceSample()> snapshot) {
    auto [sender, receiver] = channel<TrackingCommandEnum>();
    commands = std::move(sender);
    run_ipc_child(ChildIpcOptions{dir, std::move(receiver), finished, std::move(snapshot),
                                  [lost = lost] { lost->store(true); }});
  }
  bool done() const { return finished->load(std::memory_order_acquire); }
};

ProcessPerformanceSample sample_of(uint64_t pid) {
  ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{pid};
  return sample;
}

struct Parent {
  PrivateDir dir;
  Sender<TrackingCommandEnum> state_sender;
  Receiver<TrackingCommandEnum> state;
  std::unique_ptr<ChildProcessManager> manager;
  Parent() {
    auto [sender, receiver] = channel<TrackingCommandEnum>();
    state = std::move(receiver);
    auto started = ChildProcessManager::start(dir.path, std::move(sender));
    EXPECT_TRUE(started);
    manager = std::move(*started);
  }
  // Sweeps until one has `count` answers; a 5 ms window on a loaded machine may miss a few.
  std::vector<ProcessPerformanceSample> sweep_until(size_t count) {
    std::vector<ProcessPerformanceSample> answers;
    eventually([&] {
      answers = manager->run_command_in_children_blocking();
      return answers.size() == count;
    });
    return answers;
  }
};

TEST(Protocol, ASweepWithoutChildrenIsEmpty) {
  Parent parent;
  EXPECT_TRUE(parent.manager->run_command_in_children_blocking().empty());
}

TEST(Protocol, EveryQueuedCommandReachesTheParentInOrderBeforeTheChildFinishes) {
  Parent parent;
  Child child(parent.dir.path, [] { return sample_of(1); });
  constexpr uint64_t kCommands = 20000;
  for (uint64_t i = 0; i < kCommands; ++i) child.commands.send_lazily(Noop{i});
  // Exiting: the child's last sender goes, and what is queued is drained to the parent.
  child.commands.reset();
  ASSERT_TRUE(eventually([&] { return child.done(); }));
  EXPECT_FALSE(child.lost->load());
  for (uint64_t i = 0; i < kCommands; ++i) {
    auto received = parent.state.recv_timeout(10s);
    ASSERT_TRUE(received) << i;
    ASSERT_EQ(std::get<Noop>(*received).value, i);
  }
  // The child's connection is gone from the table once it closed.
  EXPECT_TRUE(eventually([&] { return parent.manager->connected_children() == 0; }));
}

TEST(Protocol, SweepsCollectOneAnswerPerChild) {
  Parent parent;
  Child a(parent.dir.path, [] { return sample_of(101); });
  Child b(parent.dir.path, [] { return sample_of(202); });
  ASSERT_TRUE(eventually([&] { return parent.manager->connected_children() == 2; }));
  auto answers = parent.sweep_until(2);
  ASSERT_EQ(answers.size(), 2u);
  std::set<uint64_t> pids{answers[0].pid.value, answers[1].pid.value};
  EXPECT_EQ(pids, (std::set<uint64_t>{101, 202}));
  // Both stay connected for the next sweep.
  EXPECT_EQ(parent.manager->connected_children(), 2u);
}

TEST(Protocol, ALateAnswerIsDroppedAndNeverCountsForALaterSweep) {
  Parent parent;
  // Shared with the child's pool thread, which may still run a snapshot when the test ends.
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  Child slow(parent.dir.path, [calls] {
    const uint64_t call = ++*calls;
    if (call == 1) std::this_thread::sleep_for(300ms);
    return sample_of(call);
  });
  ASSERT_TRUE(eventually([&] { return parent.manager->connected_children() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(parent.manager->run_command_in_children_blocking().empty());
  // The sampler is never held for long, however slow the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  std::this_thread::sleep_for(400ms);  // the late answer to call 1 arrives meanwhile
  auto answers = parent.sweep_until(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GE(answers[0].pid.value, 2u);
}

TEST(Protocol, AChildThatNeverAnswersCostsOnlyItsWindow) {
  Parent parent;
  auto release = std::make_shared<std::atomic<bool>>(false);
  Child stuck(parent.dir.path, [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return sample_of(7);
  });
  Child fine(parent.dir.path, [] { return sample_of(8); });
  ASSERT_TRUE(eventually([&] { return parent.manager->connected_children() == 2; }));
  for (int i = 0; i < 5; ++i) {
    auto answers = parent.manager->run_command_in_children_blocking();
    for (const auto& answer : answers) EXPECT_EQ(answer.pid.value, 8u);
  }
  release->store(true);
  stuck.commands.reset();
  fine.commands.reset();
  EXPECT_TRUE(eventually([&] { return stuck.done() && fine.done(); }));
}

// A bare connection standing for a child that exits as soon as a sweep's request reaches it.
struct ExitingChild {
  int fd = -1;
  std::thread reader;
  explicit ExitingChild(const std::filesystem::path& dir) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / MEMORY_SOCKET).native();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    reader = std::thread([fd = fd] {
      char byte;
      (void)::read(fd, &byte, 1);
      ::close(fd);
    });
  }
  ~ExitingChild() { reader.join(); }
};

TEST(Protocol, AChildExitingWhileASweepWaitsIsDroppedSilently) {
  Parent parent;
  // A child that never answers keeps every sweep waiting out its whole window, so the exit
  // falls inside the sweep that caused it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Child stuck(parent.dir.path, [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return sample_of(7);
  });
  Child fine(parent.dir.path, [] { return sample_of(8); });
  {
    ExitingChild exiting(parent.dir.path);
    ASSERT_TRUE(eventually([&] { return parent.manager->connected_children() == 3; }));
    testing::internal::CaptureStderr();
    for (const auto& answer : parent.manager->run_command_in_children_blocking()) EXPECT_EQ(answer.pid.value, 8u);
  }
  // The next sweeps go on with the two live children, and the vanished one leaves the table
  // without a word on standard error.
  EXPECT_TRUE(eventually([&] {
    (void)parent.manager->run_command_in_children_blocking();
    return parent.manager->connected_children() == 2;
  }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  release->store(true);
  auto answers = parent.sweep_until(2);
  EXPECT_EQ(answers.size(), 2u);
  stuck.commands.reset();
  fine.commands.reset();
  EXPECT_TRUE(eventually([&] { return stuck.done() && fine.done(); }));
}

TEST(Protocol, AChildWhoseParentVanishesStopsForwardingAtOnce) {
  PrivateDir dir;
  // A parent that accepts one child and then goes away.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path / MEMORY_SOCKET).native();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  Child child(dir.path, [] { return sample_of(1); });
  const int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  ::close(connection);
  ::close(listener);
  // The child's commands stay open (the program runs on), yet forwarding ends within a poll.
  EXPECT_TRUE(eventually([&] { return child.done(); }, 10s));
  EXPECT_TRUE(child.lost->load());
  child.commands.send(Noop{1});
}

TEST(Protocol, AChildWithoutAParentGivesUpAndSaysSo) {
  PrivateDir dir;
  testing::internal::CaptureStderr();
  Child child(dir.path, [] { return sample_of(1); });
  EXPECT_TRUE(eventually([&] { return child.done(); }, 10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(child.lost->load());
  EXPECT_NE(err.find("=Kestrivan= Error in subprocess IPC: "), std::string::npos) << err;
}

TEST(Protocol, AChildNeverReportsThroughADirectoryOthersCanReach) {
  Parent parent;
  ASSERT_EQ(::chmod(parent.dir.path.c_str(), 0777), 0);
  testing::internal::CaptureStderr();
  Child child(parent.dir.path, [] { return sample_of(1); });
  EXPECT_TRUE(eventually([&] { return child.done(); }, 10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not private to this user"), std::string::npos) << err;
  EXPECT_EQ(parent.manager->connected_children(), 0u);
}

}  // namespace
}  // namespace kestrivan::ipc
