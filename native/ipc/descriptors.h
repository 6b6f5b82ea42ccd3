// The sockets of this process's side of the parent/child channel. A forked child closes its
// copies at once: a copy of the parent's end of a sibling's connection would keep that sibling
// from ever seeing the parent go away, and a copy of the listening socket would let new children
// connect to a parent that no longer accepts.
#pragma once

namespace kestrivan::ipc {

void note_ipc_descriptor(int fd) noexcept;
void forget_ipc_descriptor(int fd) noexcept;
// Async-signal-safe: only close(); for the fork child handler.
void close_inherited_ipc_descriptors() noexcept;

}  // namespace kestrivan::ipc
