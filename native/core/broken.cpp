#include "core/broken.h"

#include "core/thread_hooks.h"

namespace kestrivan {

constinit ProfilingBroken PROFILING_BROKEN{};

void ProfilingBroken::set_broken() noexcept {
  // The breaking thread never records again, whatever happens next.
  suspend_tracking_forever();
  if (broken_.exchange(true, std::memory_order_acq_rel)) return;
  if (OnBroken callback = on_broken_.load(std::memory_order_acquire)) callback();
}

}  // namespace kestrivan
