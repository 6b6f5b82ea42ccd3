// Unbounded multi-producer channel with disconnect detection and receive time-outs.
// Sending never blocks; it fails only when the receiver is gone. Receiving reports when every
// sender is gone and the queue is drained.
//
// A value can be sent lazily: it does not wake a receiver that is only pausing between batches
// (`wait_lazily`), so a busy stream of such values costs the senders no wake-up system call and
// the receiver no context switch per value. Receivers that block for good are always woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrivan {

enum class RecvError { Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  size_t receivers = 1;
  // Receivers waiting that want every value at once, lazy ones included.
  size_t eager_waiters = 0;
};

// Queued lazy values that wake a pausing receiver anyway, to bound the queue.
inline constexpr size_t kLazyWakeThreshold = 4096;
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    state_.reset();
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Hands the value back when the receiver is gone (or this sender is empty).
  std::optional<T> send(T value) const { return send(std::move(value), false); }
  std::optional<T> send_lazily(T value) const { return send(std::move(value), true); }

 private:
  std::optional<T> send(T value, bool lazy) const {
    if (!state_) return std::optional<T>(std::move(value));
    bool wake = true;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
      if (lazy) wake = state_->eager_waiters > 0 || state_->queue.size() >= detail::kLazyWakeThreshold;
    }
    if (wake) state_->ready.notify_one();
    return std::nullopt;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  // A second handle on the same receiving end (the child IPC thread and the configuration share one).
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::expected<T, RecvError> recv() { return recv_until(std::nullopt); }
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  // Everything queued, in order, under one lock; `out` must be empty.
  void drain(std::deque<T>& out) {
    std::lock_guard lock(state_->mutex);
    out.swap(state_->queue);
  }
  // Waits until something is queued: for `pause`, woken only by eager sends (or a long queue of
  // lazy ones); after that, by any send. Disconnected once every sender is gone and nothing is left.
  std::expected<void, RecvError> wait_lazily(std::chrono::nanoseconds pause) {
    std::unique_lock lock(state_->mutex);
    const auto ready = [this] { return !state_->queue.empty() || state_->senders == 0; };
    if (!ready()) state_->ready.wait_for(lock, pause, ready);
    if (!ready()) {
      ++state_->eager_waiters;
      state_->ready.wait(lock, ready);
      --state_->eager_waiters;
    }
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    return {};
  }

 private:
  std::expected<T, RecvError> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->queue.empty()) {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
      }
      if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
      ++state_->eager_waiters;
      std::cv_status status = std::cv_status::no_timeout;
      if (deadline) {
        status = state_->ready.wait_until(lock, *deadline);
      } else {
        state_->ready.wait(lock);
      }
      --state_->eager_waiters;
      if (status == std::cv_status::timeout && state_->queue.empty() && state_->senders != 0)
        return std::unexpected(RecvError::Timeout);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrivan
