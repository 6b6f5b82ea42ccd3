#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestrivan {

// Counters that stop at their largest value instead of wrapping.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Marks code on the allocator path that must never unwind; it adds no handling of its own.
template <class F>
inline decltype(auto) assert_panic_free(F&& f) noexcept(noexcept(std::forward<F>(f)())) {
  return std::forward<F>(f)();
}

// Keeps rarely taken branches out of the hot path.
template <class F>
[[gnu::cold, gnu::noinline]] decltype(auto) cold(F&& f) {
  return std::forward<F>(f)();
}

// Calls f(value) once when the guard goes out of scope.
template <class T, class F>
class DropGuard {
 public:
  DropGuard(T value, F f) : value_(std::move(value)), f_(std::move(f)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  DropGuard(DropGuard&& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<F>)
      : value_(std::move(other.value_)), f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  ~DropGuard() {
    if (armed_) f_(std::move(value_));
  }
  T& operator*() noexcept { return value_; }
  T* operator->() noexcept { return &value_; }

 private:
  T value_;
  F f_;
  bool armed_ = true;
};

template <class T, class F>
DropGuard<T, F> drop_guard(T value, F f) {
  return DropGuard<T, F>(std::move(value), std::move(f));
}

}  // namespace kestrivan
