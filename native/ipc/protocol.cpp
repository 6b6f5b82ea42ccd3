#include "ipc/protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/descriptors.h"
#include "core/failpoint.h"
#include "core/panic.h"
#include "core/thread_hooks.h"
#include "ipc/channel.h"
#include "core/lost_children.h"

namespace kestrivan::ipc {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// The sampler never waits longer than this for a sweep, whatever the event loop is doing.
constexpr std::chrono::milliseconds kSweepWaitLimit{25};
// Connecting to the parent's socket: a parent that stopped accepting must not stall a child.
constexpr int kConnectTimeoutSeconds = 5;
// The forwarding wait looks this often whether the parent went away meanwhile.
constexpr std::chrono::milliseconds kForwardingPoll{100};
// Commands come in bursts; once the first of one is in, the rest of the burst gets this long to
// gather, so that it crosses in one write and the allocating threads wake the forwarding once per
// batch instead of once per command.
constexpr std::chrono::milliseconds kForwardingBatchPause{1};
// After a failed accept the listener stays readable; without a pause the loop would spin.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// To the user's standard error, never into a file of the program's that took its number.
void write_stderr(const std::string& text) { (void)!::write(original_stderr(), text.data(), text.size()); }

// A descriptor the manager or a child connection keeps, with the identity of its file then.
struct KeptDescriptor {
  int fd;
  FileIdentity identity;
};

KeptDescriptor kept(int fd) {
  KeptDescriptor out{fd, {}};
  (void)identity_of(fd, out.identity);
  return out;
}

bool still_kept(const KeptDescriptor& descriptor) {
  FileIdentity now;
  return identity_of(descriptor.fd, now) && now == descriptor.identity;
}

bool all_still_kept(const std::vector<KeptDescriptor>& descriptors) {
  return std::ranges::all_of(descriptors, &still_kept);
}

// The anonymous-inode descriptors (epoll, eventfd, timerfd) open from `lowest` on.
std::vector<int> anonymous_descriptors_from(int lowest) {
  std::vector<int> out;
  char path[48];
  char target[32];
  for (int fd = lowest; fd < lowest + 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(path, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("anon_inode:")) out.push_back(fd);
  }
  return out;
}

// Every completion runs on the loop that spawned it. A handler without an executor of its own
// would bring up the process-wide system context, whose threads a forked child does not have
// and whose clean-up at that child's exit then waits for them for ever.
template <class F>
auto on_loop(asio::io_context& context, F handler) {
  return asio::bind_executor(context, std::move(handler));
}
auto ignore_outcome(asio::io_context& context) {
  return on_loop(context, [](std::exception_ptr) {});
}

// Runs `task` on `context`'s loop and waits for its result at most `limit`; nullopt when the
// loop did not deliver in time (the task then finishes on its own and its result is dropped).
template <class T>
std::optional<T> run_on_loop_for(asio::io_context& context, asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  std::future<std::optional<T>> result = promise->get_future();
  asio::co_spawn(context, std::move(task), on_loop(context, [promise](std::exception_ptr thrown, T value) {
    promise->set_value(thrown ? std::nullopt : std::optional<T>(std::move(value)));
  }));
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& directory) {
  const std::string path = (directory / MEMORY_SOCKET).native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return fail("IPC socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Both ends belong to the same user: the directory is private, and the peer is checked anyway.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// While alive, every free descriptor below the high range is taken, so that descriptors a library
// opens for itself meanwhile (an event loop's epoll, wake-up and timer descriptors, whose numbers
// it keeps) come out high, out of the program's way. Another thread opening a file meanwhile gets
// a high number too, which is harmless.
class LowDescriptorsTaken {
 public:
  LowDescriptorsTaken() {
    const int lowest = lowest_high_descriptor();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    held_.push_back(null);
    for (;;) {
      const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
      if (fd >= lowest) break;
    }
  }
  ~LowDescriptorsTaken() {
    for (int fd : held_) ::close(fd);
  }
  LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
  LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;

 private:
  std::vector<int> held_;
};

// An event loop whose own descriptors are already made, and high; they are registered as the
// library's (a forked child closes them) and added to `loop_descriptors`, to be checked later.
template <class Make>
auto make_with_high_loop_descriptors(Make make, std::vector<KeptDescriptor>& loop_descriptors) {
  // The loop's descriptors are told by what appeared while it was made: two loops of ours made at
  // once (the parent's and a child's, or tests') must not take each other's.
  static constinit std::mutex making;
  const std::lock_guard lock(making);
  const int lowest = lowest_high_descriptor();
  const std::vector<int> before = anonymous_descriptors_from(lowest);
  auto made = [&] {
    LowDescriptorsTaken taken;
    return make();
  }();
  for (const int fd : anonymous_descriptors_from(lowest)) {
    if (std::ranges::find(before, fd) != before.end() || !register_own_descriptor(fd)) continue;
    loop_descriptors.push_back(kept(fd));
  }
  return made;
}

// The IPC directory, when it is private to this user: the variable naming it is inherited, but a
// stale or planted value must not send this process's data to someone else.
Result<void> check_private_directory(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(os_error(errno).context("IPC directory " + directory.native()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail("IPC directory " + directory.native() + " is not private to this user");
  }
  return {};
}

// A mutex for frames on one single-threaded event loop: held for exactly one write.
class AsyncMutex {
 public:
  awaitable<void> lock() {
    while (locked_) {
      asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
      waiters_.push_back(&wake);
      asio::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(use_awaitable, ignored));
      std::erase(waiters_, &wake);
    }
    locked_ = true;
  }
  void unlock() {
    locked_ = false;
    if (!waiters_.empty()) {
      waiters_.front()->cancel();
      waiters_.pop_front();
    }
  }

 private:
  bool locked_ = false;
  std::deque<asio::steady_timer*> waiters_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parent

struct ChildProcessManager::Impl : std::enable_shared_from_this<Impl> {
  // One sweep's answers. Filled by the connection tasks; the sweep waits on its timer until every
  // expected answer is in or the window is over.
  struct Sweep {
    explicit Sweep(const asio::any_io_executor& executor, size_t n) : timer(executor), slots(n) {}
    asio::steady_timer timer;
    std::vector<std::optional<ProcessPerformanceSample>> slots;
    size_t outstanding = 0;
    void answered() {
      if (outstanding > 0 && --outstanding == 0) timer.cancel();
    }
  };
  struct Pending {
    std::weak_ptr<Sweep> sweep;
    size_t slot = 0;
  };
  using ChildSender = std::shared_ptr<IpcSender<RunCommandInChild>>;

  asio::io_context context{1};
  int listener = -1;
  // The listening socket and the loop's own descriptors: the manager is intact while they are.
  std::vector<KeptDescriptor> kept_descriptors;
  Sender<TrackingCommandEnum> state_sender;
  std::atomic<uint64_t> next_command_id{0};
  std::atomic<bool> sweep_in_flight{false};
  std::atomic<bool> loop_alive{true};
  std::atomic<bool> listener_lost{false};
  std::atomic<bool> abandoned{false};
  // The sending socket of each connected child, for checks and for abandon() from other threads.
  std::mutex connections_mutex;
  std::map<int, KeptDescriptor> connections;

  // Connections whose descriptor the program closed or replaced: their children's data is lost.
  void count_lost_connections();
  // Touched only on the event loop's thread, so no lock guards them.
  std::map<int, ChildSender> children;
  std::unordered_map<uint64_t, Pending> pending;

  awaitable<void> listen();
  awaitable<Result<void>> handle_connection(int fd);
  awaitable<std::vector<ProcessPerformanceSample>> run_command_in_children();
  std::vector<uint64_t> new_commands(const std::shared_ptr<Sweep>& sweep, size_t count);
};

Result<std::unique_ptr<ChildProcessManager>> ChildProcessManager::start(const std::filesystem::path& directory,
                                                                      Sender<TrackingCommandEnum> state_sender) {
  auto address = socket_address(directory);
  if (!address) return std::unexpected(std::move(address.error()));
  const int fd = move_descriptor_high(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return std::unexpected(os_error(errno));
  // A socket left by a manager given up, or a stale file: the new one takes its place.
  (void)::unlink(address->sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 128) != 0 ||
      !register_own_descriptor(fd)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  std::vector<KeptDescriptor> loop_descriptors;
  auto impl = make_with_high_loop_descriptors(
      [] {
        auto made = std::make_shared<Impl>();
        asio::steady_timer make_the_reactor(made->context);
        return made;
      },
      loop_descriptors);
  impl->listener = fd;
  impl->kept_descriptors = std::move(loop_descriptors);
  impl->kept_descriptors.push_back(kept(fd));
  impl->state_sender = std::move(state_sender);
  std::thread([impl] {
    // Nothing the IPC thread allocates is the program's.
    suspend_tracking_forever();
    try {
      asio::co_spawn(impl->context, impl->listen(), ignore_outcome(impl->context));
      impl->context.run();
    } catch (...) {
      // A panic has been reported by its hook; sweeps stop waiting for this loop.
    }
    impl->loop_alive.store(false, std::memory_order_release);
  }).detach();
  return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(std::move(impl)));
}

ChildProcessManager::~ChildProcessManager() = default;

awaitable<void> ChildProcessManager::Impl::listen() {
  // A listener the program closed (or whose number it reused) is lost: this manager is no longer
  // intact and is replaced; nothing here may touch the number again, let alone accept on it.
  const int flags = ::fcntl(listener, F_GETFL);
  if (!is_own_descriptor(listener) || flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
    listener_lost.store(true, std::memory_order_release);
    co_return;
  }
  std::optional<asio::posix::stream_descriptor> readiness;
  try {
    readiness.emplace(context.get_executor(), listener);
  } catch (const std::system_error&) {
    listener_lost.store(true, std::memory_order_release);
    co_return;
  }
  struct Release {
    std::optional<asio::posix::stream_descriptor>& readiness;
    ~Release() { (void)readiness->release(); }  // never closed from here: see above
  } release{readiness};
  asio::steady_timer pause(context);
  for (;;) {
    if (!is_own_descriptor(listener)) {
      listener_lost.store(true, std::memory_order_release);
      co_return;
    }
    const int fd = move_descriptor_high(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        asio::error_code ec;
        co_await readiness->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(use_awaitable, ec));
        continue;
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EBADF || err == ENOTSOCK || err == EINVAL) {
        listener_lost.store(true, std::memory_order_release);
        co_return;
      }
      write_stderr("=Kestrivan= Error accepting unix socket for subprocess IPC: " + os_error(err).message() + "\n");
      pause.expires_after(kAcceptErrorPause);
      asio::error_code ec;
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (!peer_is_same_user(fd)) {
      write_stderr("=Kestrivan= Refused a subprocess IPC connection from another user\n");
      ::close(fd);
      continue;
    }
    asio::co_spawn(context, handle_connection(fd), on_loop(context, [](std::exception_ptr thrown, Result<void> result) {
      if (thrown) return;  // a panic, already reported by its hook
      if (!result) write_stderr("=Kestrivan= Error handling subprocess IPC in parent: Err(" + result.error().full() + ")\n");
    }));
  }
}

awaitable<Result<void>> ChildProcessManager::Impl::handle_connection(int fd) {
  // Each child connects by itself, so the connection's peer is the process its commands are of.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  const bool peer_known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.pid > 0;
  auto halves = channel_from_socket<RunCommandInChild, MessageFromChild>(context.get_executor(), fd);
  if (!halves) co_return fail(halves.error().text);
  auto& [sender, receiver] = *halves;
  children.insert_or_assign(fd, std::make_shared<IpcSender<RunCommandInChild>>(std::move(sender)));
  {
    const std::lock_guard lock(connections_mutex);
    connections.insert_or_assign(fd, kept(fd));
  }
  // However this task ends, the child leaves the tables (unless a sweep holds it just now).
  struct Leave {
    Impl* self;
    int fd;
    ~Leave() {
      self->children.erase(fd);
      const std::lock_guard lock(self->connections_mutex);
      self->connections.erase(fd);
    }
  } leave{this, fd};

  for (;;) {
    auto message = co_await receiver.recv();
    if (!message) {
      if (!is_connection_closed(message.error())) {
        // What the child sends from now on goes nowhere.
        if (!abandoned.load(std::memory_order_acquire)) CHILDREN_NOT_FOLLOWED.fetch_add(1, std::memory_order_relaxed);
        co_return fail(message.error().text);
      }
      // The child is gone (its connection ends with it): after the last of its commands, whatever
      // it still held leaves the totals.
      if (peer_known && state_sender.send(ProcessEndedCommand{ProcessUid{static_cast<uint32_t>(peer.pid)}})) {
        co_return fail("the memory state thread is gone");
      }
      co_return Result<void>{};
    }
    if (auto* update = std::get_if<UpdateFromChild>(&*message)) {
      // A reset must reach the state thread at once; the rest may ride with the next batch.
      const bool eager = std::holds_alternative<ResetCommand>(update->command);
      auto unsent = eager ? state_sender.send(std::move(update->command))
                          : state_sender.send_lazily(std::move(update->command));
      if (unsent) co_return fail("the memory state thread is gone");
      continue;
    }
    Response& response = std::get<Response>(*message);
    auto found = pending.find(response.command_id);
    if (found == pending.end()) continue;  // late, for a sweep that is over
    const Pending entry = found->second;
    pending.erase(found);
    if (auto sweep = entry.sweep.lock()) {
      sweep->slots[entry.slot] = std::move(response.response);
      sweep->answered();
    }
  }
}

std::vector<uint64_t> ChildProcessManager::Impl::new_commands(const std::shared_ptr<Sweep>& sweep, size_t count) {
  // Answers still due to an earlier sweep find no entry and are dropped.
  pending.clear();
  std::vector<uint64_t> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = next_command_id.fetch_add(1, std::memory_order_relaxed);
    pending[id] = Pending{sweep, i};
    ids.push_back(id);
  }
  return ids;
}

awaitable<std::vector<ProcessPerformanceSample>> ChildProcessManager::Impl::run_command_in_children() {
  // The sweep owns the senders while it runs; children accepted meanwhile wait for the next one.
  std::map<int, ChildSender> taken;
  taken.swap(children);
  if (taken.empty()) co_return std::vector<ProcessPerformanceSample>{};

  const auto deadline = Clock::now() + kSweepWindow;
  auto sweep = std::make_shared<Sweep>(context.get_executor(), taken.size());
  sweep->timer.expires_at(deadline);
  sweep->outstanding = taken.size();
  const std::vector<uint64_t> ids = new_commands(sweep, taken.size());

  std::set<int> failed;
  size_t index = 0;
  for (const auto& [fd, sender] : taken) {
    // Sends share the window too: a child whose buffer is full (it stopped reading) cannot hold
    // the sampler; its connection is given up, since a cut frame cannot be resumed.
    auto sent = co_await sender->send(RunCommandInChild{ids[index]}, deadline);
    if (!sent) {
      failed.insert(fd);
      if (!is_connection_closed(sent.error())) {
        write_stderr("=Kestrivan= Unexpected error sending command to child process via IPC: " + sent.error().text + "\n");
      }
      sweep->answered();
    }
    ++index;
  }
  if (sweep->outstanding > 0) {
    asio::error_code ec;
    co_await sweep->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  for (auto& [fd, sender] : taken) {
    if (!failed.contains(fd)) children.insert_or_assign(fd, std::move(sender));
  }
  std::vector<ProcessPerformanceSample> answers;
  for (auto& slot : sweep->slots) {
    if (slot) answers.push_back(std::move(*slot));
  }
  co_return answers;
}

void ChildProcessManager::Impl::count_lost_connections() {
  const std::lock_guard lock(connections_mutex);
  for (auto it = connections.begin(); it != connections.end();) {
    if (still_kept(it->second)) {
      ++it;
      continue;
    }
    // Its task waits for ever on a descriptor the event loop no longer watches.
    CHILDREN_NOT_FOLLOWED.fetch_add(1, std::memory_order_relaxed);
    it = connections.erase(it);
  }
}

bool ChildProcessManager::intact() const {
  return impl_->loop_alive.load(std::memory_order_acquire) && !impl_->listener_lost.load(std::memory_order_acquire) &&
         !impl_->abandoned.load(std::memory_order_acquire) && all_still_kept(impl_->kept_descriptors);
}

size_t ChildProcessManager::abandon() {
  if (impl_->abandoned.exchange(true, std::memory_order_acq_rel)) return 0;
  size_t connected = 0;
  {
    const std::lock_guard lock(impl_->connections_mutex);
    for (const auto& [fd, descriptor] : impl_->connections) {
      if (still_kept(descriptor)) (void)::shutdown(fd, SHUT_RDWR);
      ++connected;
    }
    impl_->connections.clear();
  }
  impl_->context.stop();
  return connected;
}

std::vector<ProcessPerformanceSample> ChildProcessManager::run_command_in_children_blocking() {
  impl_->count_lost_connections();
  if (!impl_->loop_alive.load(std::memory_order_acquire)) return {};
  // One sweep at a time: when the loop is too busy to finish one within the limit, later ticks go
  // without children instead of piling sweeps up.
  if (impl_->sweep_in_flight.exchange(true, std::memory_order_acq_rel)) return {};
  auto impl = impl_;
  auto sweep = [](std::shared_ptr<Impl> impl) -> awaitable<std::vector<ProcessPerformanceSample>> {
    struct Done {
      Impl* self;
      ~Done() { self->sweep_in_flight.store(false, std::memory_order_release); }
    } done{impl.get()};
    co_return co_await impl->run_command_in_children();
  };
  return run_on_loop_for(impl->context, sweep(impl), kSweepWaitLimit).value_or(std::vector<ProcessPerformanceSample>{});
}

size_t ChildProcessManager::connected_children() {
  auto count = [](std::shared_ptr<Impl> impl) -> awaitable<size_t> { co_return impl->children.size(); };
  return run_on_loop_for(impl_->context, count(impl_), std::chrono::milliseconds(10'000)).value_or(0);
}

// ---------------------------------------------------------------------------------------------
// Child

namespace {

struct SharedSender {
  IpcSender<MessageFromChild> sender;
  AsyncMutex mutex;
};

struct Batch {
  std::deque<TrackingCommandEnum> commands;
  bool closed = false;     // every sender is gone: the child is exiting
  bool cancelled = false;  // the parent went away
};

enum class Ending { Drained, ParentGone, Lost };

struct ChildConnection {
  ChildIpcOptions& options;
  asio::io_context& context;
  asio::thread_pool& call_pool;
  asio::thread_pool& wait_pool;
  // The loop's descriptors, then the socket's once connected: forwarding goes on while they are
  // still open on what they were made as.
  std::vector<KeptDescriptor> kept_descriptors;
  std::mutex kept_mutex;
  std::atomic<bool> parent_gone{false};
  std::atomic<bool> lost{false};

  bool descriptors_intact() {
    const std::lock_guard lock(kept_mutex);
    return all_still_kept(kept_descriptors);
  }
  // The program closed or replaced what forwarding needs: the parent's summary counts this child,
  // and the child stops recording for nobody. Once, from whichever thread sees it first.
  void forwarding_lost_to_the_program();

  awaitable<Result<Ending>> connect();
  awaitable<void> handle_incoming_commands(IpcReceiver<RunCommandInChild> receiver, std::shared_ptr<SharedSender> sender);
  awaitable<void> run_command(uint64_t command_id, std::shared_ptr<SharedSender> sender);
  Batch wait_for_commands();
};

// Tells the parent that this child's data will not reach it: a marker file it counts at the end.
void leave_lost_marker(const std::filesystem::path& directory) {
  if (!check_private_directory(directory)) return;
  const std::string path = (directory / (kLostChildMarkerPrefix + std::to_string(::getpid()))).native();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void ChildConnection::forwarding_lost_to_the_program() {
  if (lost.exchange(true, std::memory_order_acq_rel)) return;
  leave_lost_marker(options.ipc_directory);
  if (options.on_forwarding_lost) options.on_forwarding_lost();
}

Result<int> connect_socket(const std::filesystem::path& directory) {
  if (auto checked = check_private_directory(directory); !checked) return std::unexpected(std::move(checked.error()));
  auto address = socket_address(directory);
  if (!address) return std::unexpected(std::move(address.error()));
  const int fd = move_descriptor_high(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return std::unexpected(os_error(errno));
  const timeval timeout{kConnectTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return fail("the IPC socket belongs to another user");
  }
  return fd;
}

Batch ChildConnection::wait_for_commands() {
  Batch batch;
  for (;;) {
    auto first = options.commands.recv_timeout(kForwardingPoll);
    if (first) {
      batch.commands.push_back(std::move(*first));
      std::this_thread::sleep_for(kForwardingBatchPause);
      std::deque<TrackingCommandEnum> rest;
      options.commands.drain(rest);
      for (auto& command : rest) batch.commands.push_back(std::move(command));
      return batch;
    }
    if (first.error() == RecvError::Disconnected) {
      batch.closed = true;
      return batch;
    }
    if (parent_gone.load(std::memory_order_acquire)) {
      batch.cancelled = true;
      return batch;
    }
    // Seen here, off the event loop: a loop whose descriptors were closed may never run again.
    if (!descriptors_intact()) {
      forwarding_lost_to_the_program();
      batch.cancelled = true;
      return batch;
    }
  }
}

awaitable<Result<Ending>> ChildConnection::connect() {
  failpoint("child_ipc");
  auto fd = connect_socket(options.ipc_directory);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  {
    const std::lock_guard lock(kept_mutex);
    kept_descriptors.push_back(kept(*fd));
  }
  auto halves = channel_from_socket<MessageFromChild, RunCommandInChild>(context.get_executor(), *fd);
  if (!halves) co_return fail(halves.error().text);
  auto sender = std::make_shared<SharedSender>(SharedSender{std::move(halves->first), {}});
  asio::co_spawn(context, handle_incoming_commands(std::move(halves->second), sender), ignore_outcome(context));

  std::string frames;
  for (;;) {
    Batch batch = co_await asio::co_spawn(
        wait_pool, [this]() -> awaitable<Batch> { co_return wait_for_commands(); }, use_awaitable);
    frames.clear();
    for (TrackingCommandEnum& command : batch.commands) {
      // The reply-carrying commands stay in their process; a child never forwards them.
      (void)append_frame(frames, MessageFromChild{UpdateFromChild{std::move(command)}});
    }
    if (!frames.empty()) {
      co_await sender->mutex.lock();
      auto sent = co_await sender->sender.send_frames(frames);
      sender->mutex.unlock();
      if (!sent) {
        if (is_connection_closed(sent.error())) co_return Ending::ParentGone;
        co_return std::unexpected(Error(sent.error().text).context("Error sending from IPC child to parent"));
      }
      // Not reused when large: a burst must not pin its buffer for the child's whole life.
      if (frames.capacity() > (1u << 20)) frames = std::string();
    }
    if (batch.closed) co_return Ending::Drained;
    if (batch.cancelled) co_return lost.load(std::memory_order_acquire) ? Ending::Lost : Ending::ParentGone;
  }
}

awaitable<void> ChildConnection::handle_incoming_commands(IpcReceiver<RunCommandInChild> receiver,
                                                          std::shared_ptr<SharedSender> sender) {
  for (;;) {
    auto command = co_await receiver.recv();
    if (!command) {
      if (is_connection_closed(command.error())) {
        parent_gone.store(true, std::memory_order_release);
      } else {
        write_stderr("=Kestrivan= Error reading IPC command from parent: " + command.error().text + "\n");
      }
      co_return;
    }
    asio::co_spawn(context, run_command(command->command_id, sender), ignore_outcome(context));
  }
}

awaitable<void> ChildConnection::run_command(uint64_t command_id, std::shared_ptr<SharedSender> sender) {
  // On the blocking pool: a slow snapshot never holds up the forwarding of commands.
  std::optional<ProcessPerformanceSample> sample = co_await asio::co_spawn(
      call_pool,
      [this]() -> awaitable<std::optional<ProcessPerformanceSample>> {
        suspend_tracking_forever();
        try {
          co_return options.snapshot();
        } catch (...) {
          co_return std::nullopt;  // a failed snapshot sends nothing
        }
      },
      use_awaitable);
  if (!sample) co_return;
  co_await sender->mutex.lock();
  MessageFromChild response{Response{command_id, std::move(*sample)}};
  (void)co_await sender->sender.send(std::move(response));
  sender->mutex.unlock();
}

}  // namespace

void run_ipc_child_here(ChildIpcOptions options) {
  Result<Ending> outcome = fail("the IPC event loop ended early");
  try {
    failpoint("child_ipc_startup");
    suspend_tracking_forever();
    std::vector<KeptDescriptor> loop_descriptors;
    auto loop = make_with_high_loop_descriptors(
        [] {
          auto made = std::make_unique<asio::io_context>(1);
          asio::steady_timer make_the_reactor(*made);
          return made;
        },
        loop_descriptors);
    asio::io_context& context = *loop;
    // The loop's own: whether its destructor may close them. The connection's socket is closed by
    // the connection itself when the parent goes, which says nothing about the loop's.
    const std::vector<KeptDescriptor> loop_kept = loop_descriptors;
    asio::thread_pool call_pool(1);
    asio::thread_pool wait_pool(1);
    {
      ChildConnection connection{options, context, call_pool, wait_pool, std::move(loop_descriptors)};
      asio::co_spawn(context, connection.connect(), on_loop(context, [&](std::exception_ptr thrown, Result<Ending> result) {
        if (thrown) {
          try {
            std::rethrow_exception(thrown);
          } catch (const Panic& p) {
            outcome = fail(p.message());
          } catch (const std::exception& e) {
            outcome = fail(e.what());
          } catch (...) {
            outcome = fail("unknown failure");
          }
        } else {
          outcome = std::move(result);
        }
        context.stop();
      }));
      context.run();
      // The pools finish what they run (a snapshot, or one forwarding poll) before the loop and
      // the tasks still parked on it are dropped.
      connection.parent_gone.store(true, std::memory_order_release);
      call_pool.stop();
      wait_pool.stop();
      call_pool.join();
      wait_pool.join();
      // A loop whose descriptors the program closed is never destroyed: its destructor would
      // close numbers that may be the program's files now.
      if (!all_still_kept(loop_kept)) (void)loop.release();
    }
  } catch (const Panic& p) {
    outcome = fail(p.message());
  } catch (...) {
  }
  if (!outcome) leave_lost_marker(options.ipc_directory);
  if (!outcome || *outcome == Ending::ParentGone) {
    if (options.on_forwarding_lost) options.on_forwarding_lost();
  }
  options.finished->store(true, std::memory_order_release);
  if (!outcome) write_stderr("=Kestrivan= Error in subprocess IPC: " + outcome.error().full() + "\n");
}

void run_ipc_child(ChildIpcOptions options) {
  std::thread([options = std::move(options)]() mutable { run_ipc_child_here(std::move(options)); }).detach();
}

}  // namespace kestrivan::ipc
