// The library's own file descriptors stay out of the program's way: programs (and their tests)
// expect the lowest free numbers, children started with exec must not inherit ours, and a forked
// child gets none of them.
//
// A program may close any descriptor and get its number back for a file of its own (closerange at
// start, a daemon closing all it did not open), so a number alone does not make a descriptor ours:
// every kept descriptor is registered with the identity of its file (device and inode), and is
// closed only while it still has it. Limit: the event loop's epoll, eventfd and timerfd share one
// anonymous inode with every other such descriptor, so one of the program's own of those kinds put
// at our number passes for ours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrivan {

// Moves `fd` to a high number, close-on-exec, and returns the new number; keeps `fd` when it
// cannot be moved. A negative `fd` is returned as it is.
int move_descriptor_high(int fd) noexcept;
// Where the high range starts: the upper quarter of the first 1024 descriptors or of a smaller
// soft limit, as the limit is now.
int lowest_high_descriptor() noexcept;
// At most this many descriptors (a small share of the soft limit, at least 1) may a part of the
// library keep open for a cache of its own.
size_t descriptor_budget(size_t share_divisor) noexcept;

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(FileIdentity, FileIdentity) = default;
};
// The identity of the file open at `fd`; false when nothing is open there.
bool identity_of(int fd, FileIdentity& out) noexcept;

// Registers `fd` as the library's, with the identity of its file now. False when it cannot be
// registered (nothing open there, or the table is full): the caller must not keep it then.
bool register_own_descriptor(int fd) noexcept;
// Whether `fd` is registered and still open on the file it was registered with.
bool is_own_descriptor(int fd) noexcept;
// Closes `fd` when it is still ours, and forgets it either way; true when it was closed.
bool release_own_descriptor(int fd) noexcept;
// Forgets `fd` without closing it (its owner closes it, or it is no longer ours).
void forget_own_descriptor(int fd) noexcept;
// The fork child handler's part: closes every registered descriptor that is still ours, forgets
// them all. Async-signal-safe (fstat and close only).
void close_inherited_own_descriptors() noexcept;
// How many descriptors are registered now, for tests.
size_t own_descriptor_count() noexcept;

// Keeps a copy of the current standard error, where the profiler's log lines and summary go even
// after the program closes or replaces descriptor 2. Called once at start-up.
void keep_original_stderr() noexcept;
// Where the profiler writes for the user: that copy while it is still open on the file it was made
// from; else descriptor 2 when that is still the same file (the program closed our copy); else -1
// (write nothing: the program's files are not ours to write). 2 before a copy exists.
int original_stderr() noexcept;
// A forked child that does not profile closes the copy (when still ours); from then on
// original_stderr() is 2.
void drop_original_stderr() noexcept;

}  // namespace kestrivan
