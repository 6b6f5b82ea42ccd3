/*
 * Holds the suspend action in one atomic pointer. The release store pairs with the acquire load,
 * so a caller that sees the hook also sees everything written before it was installed.
 */
#include "core/thread_hooks.h"

#include <atomic>

namespace kestrivan {

namespace {
constinit std::atomic<ThreadHook> SUSPEND_FOREVER{nullptr};
}

void set_suspend_tracking_forever(ThreadHook hook) noexcept { SUSPEND_FOREVER.store(hook, std::memory_order_release); }

void suspend_tracking_forever() noexcept {
  // Does nothing while no hook is set.
  if (ThreadHook hook = SUSPEND_FOREVER.load(std::memory_order_acquire)) hook();
}

}  // namespace kestrivan
