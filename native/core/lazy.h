// Process-wide globals that a forked child can start afresh.
//
// A LazyCell is constant-initialised (usable before any static constructor runs, which the
// allocator path needs) and has a trivial destructor: the value is never destroyed, so nothing
// races with threads still using it at exit. Reinitialising overwrites the cell in place without
// running any destructor or touching any lock inside the old value (a forked child may have
// inherited it locked).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace kestrivan {

template <class T>
class LazyCell {
 public:
  using Init = T (*)();

  constexpr explicit LazyCell(Init init) noexcept : init_(init) {}
  LazyCell(const LazyCell&) = delete;
  LazyCell& operator=(const LazyCell&) = delete;
  ~LazyCell() = default;

  // Runs the initialiser exactly once; concurrent first users wait. If the initialiser throws,
  // the cell goes back to empty and the next user tries again.
  T& force() {
    if (state_.load(std::memory_order_acquire) == kReady) [[likely]] {
      return *value();
    }
    return force_slow();
  }
  T& operator*() { return force(); }
  T* operator->() { return &force(); }

  bool is_initialized() const noexcept { return state_.load(std::memory_order_acquire) == kReady; }

 private:
  static constexpr uint32_t kEmpty = 0, kRunning = 1, kReady = 2;

  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

  [[gnu::noinline]] T& force_slow() {
    for (;;) {
      uint32_t expected = kEmpty;
      if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
        try {
          ::new (static_cast<void*>(storage_)) T(init_());
        } catch (...) {
          state_.store(kEmpty, std::memory_order_release);
          state_.notify_all();
          throw;
        }
        state_.store(kReady, std::memory_order_release);
        state_.notify_all();
        return *value();
      }
      if (expected == kReady) return *value();
      state_.wait(kRunning, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kEmpty};
  Init init_;
  alignas(T) unsigned char storage_[sizeof(T)]{};
};

// The declared type of a resettable global: a reference to its real storage.
template <class T>
class SafeLazyWrapper {
 public:
  constexpr explicit SafeLazyWrapper(LazyCell<T>& cell) noexcept : cell_(cell) {}
  LazyCell<T>& operator*() const noexcept { return cell_; }
  T* operator->() const { return &cell_.force(); }
  T& get() const { return cell_.force(); }

 private:
  LazyCell<T>& cell_;
};

}  // namespace kestrivan

// In a header: declares NAME, _real_NAME, _initialize_NAME and reinitialize_NAME_static.
#define KV_DECLARE_SAFE_LAZY(TYPE, NAME)                               \
  extern ::kestrivan::LazyCell<TYPE> _real_##NAME;                     \
  ::kestrivan::LazyCell<TYPE> _initialize_##NAME() noexcept;           \
  void reinitialize_##NAME##_static() noexcept;                        \
  inline constexpr ::kestrivan::SafeLazyWrapper<TYPE> NAME{_real_##NAME}

// In one source file: INIT is a function `TYPE ()`.
#define KV_DEFINE_SAFE_LAZY(TYPE, NAME, INIT)                                                \
  constinit ::kestrivan::LazyCell<TYPE> _real_##NAME{INIT};                                  \
  ::kestrivan::LazyCell<TYPE> _initialize_##NAME() noexcept {                                \
    return ::kestrivan::LazyCell<TYPE>{INIT};                                                \
  }                                                                                          \
  void reinitialize_##NAME##_static() noexcept {                                             \
    ::new (static_cast<void*>(&_real_##NAME))::kestrivan::LazyCell<TYPE>(_initialize_##NAME()); \
  }
