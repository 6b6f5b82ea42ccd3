#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "performance/procfs.h"

namespace kestrivan::performance {
namespace {

namespace fs = std::filesystem;

TEST(ProcStat, FindsTheStateAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<char> state;
  };
  const std::vector<Case> cases = {
      {"4242 (python3) S 1 4242 4242 0 -1 4194560 1000 0 0 0\n", 'S'},
      // A whole line as the kernel writes it, long after the name.
      {"4194303 ()))))))))))))))) R 1 4194303 4194303 0 -1 4194624 3317 0 0 0 9 2 0 0 20 0 23 0 11623 "
       "2254499840 25406 18446744073709551615 94226356977664 94226359705013 140727950399248 0 0 0 0 "
       "16781312 134217730 0 0 0 17 1 0 0 0 0 0 94226360391888 94226360690216 94226366431232 "
       "140727950402911 140727950402945 140727950402945 140727950405591 0\n",
       'R'},
      {"7 (my worker) R 1 7", 'R'},
      // Names the kernel copies verbatim from the program: parentheses, fake fields, newlines.
      {"9 (a) S (b)) D 1 9", 'D'},
      {"9 () R ) (x) Z 1 9", 'Z'},
      {"9 (line\nbreak) t 1", 't'},
      {"9 ()) I", 'I'},
      {"9 () X\n", 'X'},
      {"9 (no closing parenthesis S 1", std::nullopt},
      {"9 (cut off)", std::nullopt},
      {"9 (cut off) ", std::nullopt},
      {"9 (two spaces)  S 1", std::nullopt},
      {"9 (long state) SS 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stat_state(c.line), c.state) << c.line;
}

TEST(ProcStat, ThreadCountIsTheTwentiethField) {
  EXPECT_EQ(parse_stat_thread_count("4194303 ()) )) R 1 4194303 4194303 0 -1 4194624 3317 0 0 0 9 2 0 0 20 0 23 0 "
                                    "11623 2254499840\n"),
            std::optional<uint64_t>(23));
  EXPECT_EQ(parse_stat_thread_count("7 (x) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n"), std::optional<uint64_t>(1));
  EXPECT_EQ(parse_stat_thread_count("7 (x) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0"), std::nullopt);
  EXPECT_EQ(parse_stat_thread_count("100 (main) R 1 100\n"), std::nullopt);
  EXPECT_EQ(parse_stat_thread_count(""), std::nullopt);
}

TEST(ProcStat, CpuTicksAreUtimePlusStime) {
  EXPECT_EQ(parse_stat_cpu_ticks("4194303 ()) )) R 1 4194303 4194303 0 -1 4194624 3317 0 0 0 9 2 0 0 20 0 23 0\n"),
            std::optional<uint64_t>(11));
  EXPECT_EQ(parse_stat_cpu_ticks("7 (a b) S 1 7 7 0 -1 0 0 0 0 0 123456 7"), std::optional<uint64_t>(123463));
  EXPECT_EQ(parse_stat_cpu_ticks("7 (x) S 1 7 7 0 -1 0 0 0 0 0 12"), std::nullopt);
  EXPECT_EQ(parse_stat_cpu_ticks("7 (x) S 1 7 7 0 -1 0 0 0 0 0 1x 2 0"), std::nullopt);
  EXPECT_EQ(parse_stat_cpu_ticks("7 (x) S 1 7"), std::nullopt);
  EXPECT_EQ(parse_stat_cpu_ticks("7 (x"), std::nullopt);
}

// A runnable thread that gets a third of a CPU shows a third of its samples on the CPU, however
// the clock ticks of its CPU time fall; one that always runs shows all; sleeping keeps its status.
TEST(CpuShare, RunnableSamplesAreOnTheCpuForTheShareOfTheTickTheThreadRan) {
  const int64_t tick_ns = 47'000'000;
  const double ns_per_clock_tick = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Case {
    double share;
    char state;
    double expected_running;
  };
  for (const Case c : {Case{1.0 / 3, 'R', 1.0 / 3}, Case{1.0, 'R', 1.0}, Case{0.0, 'R', 0.0}, Case{0.1, 'R', 0.1},
                       Case{0.5, 'S', 0.0}}) {
    CpuShare cpu;
    int running = 0, waiting = 0;
    const int samples = 3000;
    for (int i = 0; i <= samples; ++i) {
      // CPU time as the kernel counts it: whole clock ticks.
      const auto ticks = static_cast<uint64_t>(c.share * static_cast<double>(i) * tick_ns / ns_per_clock_tick);
      const ThreadStatus status = cpu.sample(c.state, ticks, i * tick_ns);
      if (i == 0) continue;  // the first sight has no tick behind it
      running += status == ThreadStatus::Running;
      waiting += status == ThreadStatus::Waiting;
    }
    EXPECT_NEAR(static_cast<double>(running) / samples, c.expected_running, 0.002) << c.share << c.state;
    EXPECT_EQ(running + waiting, samples) << c.share << c.state;
  }
  // Seen once, a runnable thread is on the CPU: there is nothing else to go by yet.
  EXPECT_EQ(CpuShare{}.sample('R', 5, 0), ThreadStatus::Running);
  EXPECT_EQ(CpuShare{}.sample('D', 5, 0), ThreadStatus::Uninterruptible);
}

// A thread runnable at only some samples (one of four GIL-bound threads, say) still has all its CPU
// time shown, on the samples that caught it runnable.
TEST(CpuShare, CpuTimeBetweenRunnableSamplesIsShownAtTheNextOne) {
  CpuShare cpu;
  const int64_t tick_ns = 47'000'000;
  const double ticks_per_tick = 0.047 * static_cast<double>(::sysconf(_SC_CLK_TCK));
  int running = 0;
  const int samples = 4000;
  for (int i = 0; i <= samples; ++i) {
    const auto ticks = static_cast<uint64_t>(0.25 * i * ticks_per_tick);
    const ThreadStatus status = cpu.sample(i % 2 == 0 ? 'R' : 'S', ticks, i * tick_ns);
    if (i > 0) running += status == ThreadStatus::Running;
  }
  EXPECT_NEAR(static_cast<double>(running) / samples, 0.25, 0.002);
}

TEST(ProcStat, MapsStateLettersToStatuses) {
  const std::vector<std::pair<char, ThreadStatus>> cases = {
      {'R', ThreadStatus::Running},         {'S', ThreadStatus::Waiting}, {'D', ThreadStatus::Uninterruptible},
      {'I', ThreadStatus::Uninterruptible}, {'Z', ThreadStatus::Other},   {'T', ThreadStatus::Other},
      {'t', ThreadStatus::Other},           {'X', ThreadStatus::Other},   {'x', ThreadStatus::Other},
      {'K', ThreadStatus::Other},           {'W', ThreadStatus::Other},   {'P', ThreadStatus::Other},
      {'?', ThreadStatus::Other},           {'r', ThreadStatus::Other},
  };
  for (const auto& [letter, status] : cases) EXPECT_EQ(thread_status_from_state(letter), status) << letter;
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  fs::path root_;
};

TEST_F(FakeProc, ReadsEveryTaskAndLetsTheProcessLineWin) {
  write("100/stat", "100 (main) R 1 100\n");
  write("100/task/100/stat", "100 (main) S 1 100\n");  // the process line overrides this
  write("100/task/101/stat", "101 (evil) S ) R (x) D 1 100\n");
  write("100/task/102/stat", "102 (sleeper) S 1 100\n");
  write("100/task/103/stat", "garbage without a closing parenthesis");
  write("100/task/104/stat", "104 (zombie) Z 1 100\n");
  write("100/task/notanid/stat", "1 (x) R 1\n");
  fs::create_directories(root_ / "100/task/105");  // ended between listing and reading: no stat

  const auto statuses = get_thread_statuses(ProcessUid{100}, root_.string());
  ASSERT_TRUE(statuses.has_value());
  const ThreadStatuses expected = {
      {ThreadId{100}, ThreadStatus::Running}, {ThreadId{101}, ThreadStatus::Uninterruptible},
      {ThreadId{102}, ThreadStatus::Waiting}, {ThreadId{103}, ThreadStatus::Other},
      {ThreadId{104}, ThreadStatus::Other},
  };
  EXPECT_EQ(*statuses, expected);
}

TEST_F(FakeProc, MissingProcessIsNotFoundButMissingTaskDirectoryIsNot) {
  EXPECT_FALSE(get_thread_statuses(ProcessUid{100}, root_.string()).has_value());

  write("200/stat", "200 (lonely) D 1\n");
  const auto statuses = get_thread_statuses(ProcessUid{200}, root_.string());
  ASSERT_TRUE(statuses.has_value());
  EXPECT_EQ(*statuses, (ThreadStatuses{{ThreadId{200}, ThreadStatus::Uninterruptible}}));
}

ThreadId current_tid() { return ThreadId{static_cast<uint64_t>(::syscall(SYS_gettid))}; }

// Polls this process's own threads until `tid` shows `wanted` (a thread needs a moment to get
// to its sleep), or gives up after a few seconds.
std::optional<ThreadStatus> wait_for_status(ThreadId tid, ThreadStatus wanted) {
  for (int attempt = 0;; ++attempt) {
    const auto statuses = get_thread_statuses(ProcessUid{static_cast<uint64_t>(::getpid())});
    if (!statuses || !statuses->contains(tid)) return std::nullopt;
    const ThreadStatus seen = statuses->at(tid);
    if (seen == wanted || attempt == 300) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(LiveThreadStatuses, SeesSleepingAndSpinningThreadsOfThisProcess) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sleeper_tid{0}, spinner_tid{0};
  std::thread sleeper([&] {
    sleeper_tid = current_tid().value;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::thread spinner([&] {
    spinner_tid = current_tid().value;
    while (!stop) {
    }
  });
  while (sleeper_tid == 0 || spinner_tid == 0) std::this_thread::yield();

  EXPECT_EQ(wait_for_status(ThreadId{sleeper_tid}, ThreadStatus::Waiting), ThreadStatus::Waiting);
  EXPECT_EQ(wait_for_status(ThreadId{spinner_tid}, ThreadStatus::Running), ThreadStatus::Running);
  // The reading thread itself is on the CPU while it reads.
  EXPECT_EQ(get_thread_statuses(ProcessUid{static_cast<uint64_t>(::getpid())})->at(current_tid()),
            ThreadStatus::Running);

  stop = true;
  sleeper.join();
  spinner.join();
}

namespace kept_files {

// This process's descriptors that point at one of its threads' stat files.
std::vector<int> descriptors_of_thread_stat_files() {
  std::vector<int> out;
  const std::string task_prefix = "/proc/" + std::to_string(::getpid()) + "/task/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(task_prefix)) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

struct Sleepers {
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        ++started;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    while (started < n) std::this_thread::yield();
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Sleepers() { join(); }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
};

const ProcessUid kSelf{static_cast<uint64_t>(::getpid())};

TEST(ThreadStatusReader, KeepsFilesOpenWhileThreadsLiveAndClosesThemWhenTheyEnd) {
  const size_t before = descriptors_of_thread_stat_files().size();
  ThreadStatusReader reader;
  Sleepers sleepers(12);
  for (int tick = 0; tick < 3; ++tick) {
    const auto statuses = reader.read(kSelf);
    ASSERT_TRUE(statuses.has_value());
    EXPECT_GE(statuses->size(), 13u);
    // Runnable while it reads; whether on the CPU depends on the CPU time it got between reads
    // microseconds apart, which the kernel counts in whole clock ticks.
    EXPECT_NE(statuses->at(current_tid()), ThreadStatus::Uninterruptible);
    EXPECT_NE(statuses->at(current_tid()), ThreadStatus::Other);
  }
  EXPECT_GE(reader.open_files(), 14u);  // every thread, this one and the process line
  EXPECT_GE(descriptors_of_thread_stat_files().size(), before + 13);

  sleepers.join();
  const auto after = reader.read(kSelf);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(reader.open_files(), after->size() + 1);
  EXPECT_LE(descriptors_of_thread_stat_files().size(), before + after->size() + 1);
}

// The listing is skipped while the thread count stays the same; one thread ending and another
// starting in between must still show up.
TEST(ThreadStatusReader, SeesAThreadReplacedByAnotherBetweenReads) {
  ThreadStatusReader reader;
  std::atomic<uint64_t> first_tid{0}, second_tid{0};
  std::atomic<bool> stop{false};
  std::thread first([&] {
    first_tid = current_tid().value;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  while (first_tid == 0) std::this_thread::yield();
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(reader.read(kSelf)->contains(ThreadId{first_tid}));

  stop = true;
  first.join();
  stop = false;
  std::thread second([&] {
    second_tid = current_tid().value;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  while (second_tid == 0) std::this_thread::yield();
  const auto statuses = reader.read(kSelf);
  ASSERT_TRUE(statuses.has_value());
  EXPECT_TRUE(statuses->contains(ThreadId{second_tid}));
  if (second_tid != first_tid) {
    EXPECT_FALSE(statuses->contains(ThreadId{first_tid}));
  }
  stop = true;
  second.join();
}

TEST(ThreadStatusReader, NeverClosesADescriptorThatWasReusedBehindItsBack) {
  ThreadStatusReader reader;
  Sleepers sleepers(6);
  ASSERT_TRUE(reader.read(kSelf).has_value());
  const std::vector<int> kept = descriptors_of_thread_stat_files();
  ASSERT_GE(kept.size(), 7u);

  // The program closes everything and its own files land on the same numbers.
  const fs::path other = fs::temp_directory_path() / ("kv-reused-" + std::to_string(::getpid()));
  std::ofstream(other) << "not a stat line";
  const int file = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  for (const int fd : kept) ASSERT_EQ(::dup2(file, fd), fd);

  // Still right: every thread is read afresh.
  const auto statuses = reader.read(kSelf);
  ASSERT_TRUE(statuses.has_value());
  EXPECT_GE(statuses->size(), 7u);
  EXPECT_EQ(statuses->at(current_tid()), ThreadStatus::Running);

  sleepers.join();
  ASSERT_TRUE(reader.read(kSelf).has_value());
  for (const int fd : kept) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
  for (const int fd : kept) ::close(fd);
  ::close(file);
  fs::remove(other);
}

}  // namespace kept_files

}  // namespace
}  // namespace kestrivan::performance
