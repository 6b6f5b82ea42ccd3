#include "memory/thread_state.h"

#include <fmt/format.h>

#include <type_traits>

#include "core/panic.h"
#include "core/thread_hooks.h"

namespace kestrivan {

namespace detail {
constinit thread_local uint64_t THREAD_STATE [[gnu::tls_model("initial-exec")]] = 0;
static_assert(std::is_trivially_destructible_v<decltype(THREAD_STATE)>);
}  // namespace detail

std::string ThreadState::debug() const {
  switch (tag()) {
    case ThreadStateTag::NotTracking:
      return "NotTracking";
    case ThreadStateTag::Tracking:
      return fmt::format("Tracking {{ unsampled_allocated_bytes: {} }}", unsampled_allocated_bytes());
    case ThreadStateTag::TemporarilyNotTracking:
      return fmt::format(
          "TemporarilyNotTracking {{ unsampled_allocated_bytes: {}, additional_no_tracking_counter: {} }}",
          unsampled_allocated_bytes(), additional_no_tracking_counter());
  }
  return fmt::format("ThreadState({:#x})", word_);
}

void enable_tracking_on_thread_start() {
  KV_ASSERT(current_thread_state().tag() == ThreadStateTag::NotTracking);
  set_current_thread_state(ThreadState::tracking(0));
}

void reinitialize_THREAD_STATE() noexcept { set_current_thread_state(ThreadState::not_tracking()); }

namespace {
// Lets interpreter-free code elsewhere make its threads never record. Storing a pointer is safe
// at load time, before or after the first allocation.
[[gnu::used]] const bool SUSPEND_HOOK_INSTALLED = [] {
  set_suspend_tracking_forever([]() noexcept { NoTracking::forever(prevent_tracking()); });
  return true;
}();
}  // namespace

}  // namespace kestrivan
