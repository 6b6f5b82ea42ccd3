// Lets interpreter-free code make the calling thread one that never records its allocations
// (the library's own threads take this as their first action). The memory subsystem installs
// the real action at start-up; before that, there is nothing to suspend.
#pragma once

namespace kestrivan {

using ThreadHook = void (*)() noexcept;

void set_suspend_tracking_forever(ThreadHook hook) noexcept;
void suspend_tracking_forever() noexcept;

}  // namespace kestrivan
