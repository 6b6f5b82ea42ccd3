#include "core/broken.h"

namespace kestrivan {

constinit ProfilingBroken PROFILING_BROKEN{};

void ProfilingBroken::set_broken() noexcept {
  // (The calling thread's permanent no-tracking guard arrives with the allocator interposition.)
  if (broken_.exchange(true, std::memory_order_acq_rel)) return;
  if (OnBroken callback = on_broken_.load(std::memory_order_acquire)) callback();
}

}  // namespace kestrivan
