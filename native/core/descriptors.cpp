/*
 * Keeps the library's descriptors out of the program's way and closes them only while they are
 * still the library's. Each kept descriptor sits in a fixed table of lock-free slots, together
 * with the device and inode of its file. Closing first checks that identity, so a number the
 * program has reused for its own file is forgotten but never closed. A caller opens a descriptor,
 * moves it high, and registers it. Later it either releases it, or a fork child clears the whole
 * table. The standard error copy follows the same identity rule through three separate atomics.
 */
#include "core/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace kestrivan {

namespace {

rlim_t soft_descriptor_limit() noexcept {
  struct rlimit limit {};
  // A failed query or an unlimited limit counts as 1024.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return limit.rlim_cur;
}

// Registered descriptors. Enough for every stat file the sampler may keep and two per connected
// child; beyond that a descriptor is not kept (or, for a connection, not closed in a forked child).
constexpr size_t kOwnSlots = 2048;
struct OwnSlot {
  // Storing fd + 1 leaves 0 free to mean an empty slot, even for descriptor 0. A key of -1 can
  // never equal an fd + 1 being searched for.
  std::atomic<int> key{0};  // fd + 1 in use, -1 while being filled, 0 free
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};
constinit std::array<OwnSlot, kOwnSlots> OWN{};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

OwnSlot* find_own(int fd) noexcept {
  for (auto& slot : OWN) {
    // Scans all 2048 slots and returns the first whose key matches.
    if (slot.key.load(std::memory_order_acquire) == fd + 1) return &slot;
  }
  return nullptr;
}

// False as well when nothing is open at fd any more.
bool has_identity(const OwnSlot& slot, int fd) noexcept {
  FileIdentity now;
  return identity_of(fd, now) && now.device == slot.device.load(std::memory_order_relaxed) &&
         now.inode == slot.inode.load(std::memory_order_relaxed);
}

constinit std::atomic<int> ORIGINAL_STDERR{-1};
constinit std::atomic<uint64_t> STDERR_DEVICE{0};
constinit std::atomic<uint64_t> STDERR_INODE{0};

}  // namespace

// Far above what programs usually hold, and still usable with select().
int lowest_high_descriptor() noexcept {
  const auto top = static_cast<int>(std::min<rlim_t>(soft_descriptor_limit(), 1024));
  // With a limit of 1024 or more this gives 1024 - 256 = 768; with 256 it gives 192; with 4 it
  // gives 3, the floor that keeps 0, 1 and 2 free.
  return std::max(3, top - top / 4);
}

size_t descriptor_budget(size_t share_divisor) noexcept {
  // For example, a limit of 1024 with divisor 8 gives 128. A divisor of 0 counts as 1.
  return std::max<size_t>(1, static_cast<size_t>(soft_descriptor_limit() / std::max<size_t>(1, share_divisor)));
}

int move_descriptor_high(int fd) noexcept {
  if (fd < 0) return fd;
  const int lowest = lowest_high_descriptor();
  if (fd >= lowest) return fd;
  // Takes the lowest free number at or above `lowest`. The original is closed only after the copy
  // exists.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

bool identity_of(int fd, FileIdentity& out) noexcept {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  out = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

bool register_own_descriptor(int fd) noexcept {
  FileIdentity identity;
  if (!identity_of(fd, identity)) return false;
  // A stale entry under the same number (the program closed ours, the number came back to us) goes.
  forget_own_descriptor(fd);
  for (auto& slot : OWN) {
    int expected = 0;
    // Claiming a slot from 0 to -1 stops two registrars from taking the same one. The release
    // store of the key publishes device and inode to readers that load the key with acquire.
    if (!slot.key.compare_exchange_strong(expected, -1, std::memory_order_acquire)) continue;
    slot.device.store(identity.device, std::memory_order_relaxed);
    slot.inode.store(identity.inode, std::memory_order_relaxed);
    slot.key.store(fd + 1, std::memory_order_release);
    return true;
  }
  return false;
}

bool is_own_descriptor(int fd) noexcept {
  const OwnSlot* slot = find_own(fd);
  return slot != nullptr && has_identity(*slot, fd);
}

bool release_own_descriptor(int fd) noexcept {
  OwnSlot* slot = find_own(fd);
  if (slot == nullptr) return false;
  // The slot is freed whether or not the file is still ours.
  const bool ours = has_identity(*slot, fd);
  if (ours) ::close(fd);
  slot->key.store(0, std::memory_order_release);
  return ours;
}

void forget_own_descriptor(int fd) noexcept {
  if (OwnSlot* slot = find_own(fd)) slot->key.store(0, std::memory_order_release);
}

void close_inherited_own_descriptors() noexcept {
  for (auto& slot : OWN) {
    const int key = slot.key.load(std::memory_order_acquire);
    if (key <= 0) continue;
    // Uses fstat and close only, as a fork child handler needs.
    if (has_identity(slot, key - 1)) ::close(key - 1);
    slot.key.store(0, std::memory_order_release);
  }
}

size_t own_descriptor_count() noexcept {
  return static_cast<size_t>(std::count_if(OWN.begin(), OWN.end(), [](const OwnSlot& slot) {
    // Slots still being filled (-1) are not counted.
    return slot.key.load(std::memory_order_acquire) > 0;
  }));
}

void keep_original_stderr() noexcept {
  if (ORIGINAL_STDERR.load(std::memory_order_acquire) >= 0) return;
  FileIdentity identity;
  if (!identity_of(2, identity)) return;
  // Copying to 3 or above keeps the copy off 0, 1 and 2. The move below closes this intermediate
  // copy if it succeeds.
  const int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  const int high = move_descriptor_high(copy);
  STDERR_DEVICE.store(identity.device, std::memory_order_relaxed);
  STDERR_INODE.store(identity.inode, std::memory_order_relaxed);
  int expected = -1;
  // Only one copy is kept when callers race; the loser closes its own.
  if (!ORIGINAL_STDERR.compare_exchange_strong(expected, high, std::memory_order_acq_rel)) ::close(high);
}

int original_stderr() noexcept {
  const int fd = ORIGINAL_STDERR.load(std::memory_order_acquire);
  if (fd < 0) return 2;
  const FileIdentity kept{STDERR_DEVICE.load(std::memory_order_relaxed), STDERR_INODE.load(std::memory_order_relaxed)};
  FileIdentity now;
  if (identity_of(fd, now) && now == kept) return fd;
  if (identity_of(2, now) && now == kept) return 2;
  return -1;
}

void drop_original_stderr() noexcept {
  // Swapped out first, so original_stderr() returns 2 from here on even if the close below is
  // skipped.
  const int fd = ORIGINAL_STDERR.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  const FileIdentity kept{STDERR_DEVICE.load(std::memory_order_relaxed), STDERR_INODE.load(std::memory_order_relaxed)};
  FileIdentity now;
  if (identity_of(fd, now) && now == kept) ::close(fd);
}

}  // namespace kestrivan
