// The process-wide "profiling is broken" state: once set, profiling is given up for good and the
// profiled program keeps running.
#pragma once

#include <atomic>

namespace kestrivan {

class ProfilingBroken {
 public:
  constexpr ProfilingBroken() noexcept = default;
  void set_broken() noexcept;
  bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  // Called once, on the thread that breaks profiling, after the flag is set. Subsystems that
  // must react (putting the interpreter's default evaluation back) register here at start-up.
  using OnBroken = void (*)() noexcept;
  void set_on_broken(OnBroken callback) noexcept { on_broken_.store(callback, std::memory_order_release); }

 private:
  std::atomic<bool> broken_{false};
  std::atomic<OnBroken> on_broken_{nullptr};
};

extern constinit ProfilingBroken PROFILING_BROKEN;

}  // namespace kestrivan
