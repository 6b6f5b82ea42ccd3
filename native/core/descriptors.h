// The library's own file descriptors stay out of the program's way: programs (and their tests)
// expect the lowest free numbers, and children started with exec must not inherit ours.
#pragma once

namespace kestrivan {

// Moves `fd` to a high number, close-on-exec, and returns the new number; keeps `fd` when it
// cannot be moved. A negative `fd` is returned as it is.
int move_descriptor_high(int fd) noexcept;
// Where the high range starts.
int lowest_high_descriptor() noexcept;

// Keeps a copy of the current standard error, where the profiler's log lines and summary go even
// after the program closes or replaces descriptor 2. Called once at start-up.
void keep_original_stderr() noexcept;
// That copy, or 2 before it exists.
int original_stderr() noexcept;

}  // namespace kestrivan
