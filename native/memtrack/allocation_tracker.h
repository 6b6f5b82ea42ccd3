// The bookkeeping core of memory profiling: every live sampled heap allocation and anonymous
// mapping of every profiled process, summed per call stack, plus the per-call-stack snapshot at the
// highest total seen.
//
// The peak is only ever looked for right before memory goes down (and before reports): between two
// decreases the total can only grow, so allocations never pay for peak tracking.
//
// Owned by the memory state thread alone; nothing here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/panic.h"
#include "memtrack/callstack.h"
#include "memtrack/checked_math.h"
#include "memtrack/flamegraph_callstacks.h"
#include "memtrack/flamegraph_input.h"
#include "memtrack/hash.h"
#include "memtrack/interner.h"
#include "memtrack/persistent_vector.h"
#include "memtrack/range_map.h"

namespace kestrivan {
namespace memorytracking {

// One live heap allocation in 8 bytes. Sizes from 2 GiB up are kept in whole MiB (rounded to
// nearest, half up) behind a marker bit; every use of the size goes through size(), so freeing
// such a block takes out exactly what adding it put in.
class Allocation {
 public:
  static constexpr uint32_t kMibMarker = 0x80000000u;

  Allocation(CallstackId callstack_id, size_t size) : callstack_id_(callstack_id) {
    if (size < kMibMarker) {
      compressed_size_ = static_cast<uint32_t>(size);
    } else {
      compressed_size_ = static_cast<uint32_t>(checked_add<size_t>(size, size_t{1} << 19) >> 20) | kMibMarker;
    }
  }

  CallstackId callstack_id() const noexcept { return callstack_id_; }
  uint32_t compressed_size() const noexcept { return compressed_size_; }
  size_t size() const noexcept {
    if (compressed_size_ & kMibMarker) return size_t{compressed_size_ & ~kMibMarker} << 20;
    return compressed_size_;
  }

 private:
  CallstackId callstack_id_;
  uint32_t compressed_size_;
};
static_assert(sizeof(Allocation) == 8);

}  // namespace memorytracking

// FunctionLocations: the function-location registry; cheap_clone().to_reader() yields the reader
// that renders names in reports.
template <class FunctionLocations>
class AllocationTracker {
 public:
  using Usage = PersistentVector<size_t>;
  using AddressTable = HashMap<uint64_t, memorytracking::Allocation>;

  explicit AllocationTracker(FunctionLocations functions) : functions_(std::move(functions)) {}

  CallstackId get_callstack_id(const Callstack& callstack) {
    return interner_.get_or_insert_id(callstack, [this] { current_memory_usage_.push_back(0); });
  }

  void add_allocation(ProcessUid process, uint64_t address, size_t size, CallstackId callstack_id) {
    const memorytracking::Allocation allocation(callstack_id, size);
    auto& table = table_of(process);
    auto [it, inserted] = table.try_emplace(address, allocation);
    if (!inserted) {
      // The block at this address was freed without our hearing of it. Treat this as that free,
      // or its bytes would stay in the totals for good.
      check_if_new_peak();
      remove_memory_usage(it->second.callstack_id(), it->second.size());
      it->second = allocation;
    }
    add_memory_usage(callstack_id, allocation.size());
  }

  // Returns the bytes taken out, or nothing for an address that was never recorded (allocated
  // untracked or not sampled), which is the common case.
  std::optional<size_t> free_allocation(ProcessUid process, uint64_t address) {
    check_if_new_peak();
    auto& table = table_of(process);
    auto it = table.find(address);
    if (it == table.end()) return std::nullopt;
    const auto allocation = it->second;
    table.erase(it);
    remove_memory_usage(allocation.callstack_id(), allocation.size());
    return allocation.size();
  }

  void add_anon_mmap(ProcessUid process, uint64_t address, size_t size, CallstackId callstack_id) {
    if (size == 0) return;
    mappings_[process].add(address, size, callstack_id);
    add_memory_usage(callstack_id, size);
  }

  void free_anon_mmap(ProcessUid process, uint64_t address, size_t length) {
    check_if_new_peak();
    for (const auto& [callstack_id, bytes] : mappings_[process].remove(address, length)) {
      remove_memory_usage(callstack_id, bytes);
    }
  }

  // mremap of [old, old + old_size) to [new, new + new_size): if any of the old range was a recorded
  // mapping, it is released and the new range recorded, under `callstack_id` when known (the
  // remapping call), else under the old mapping's call stack.
  void remap_anon_mmap(ProcessUid process, uint64_t old_address, size_t old_size, uint64_t new_address,
                       size_t new_size, std::optional<CallstackId> callstack_id) {
    check_if_new_peak();
    const auto removed = mappings_[process].remove(old_address, old_size);
    if (removed.empty()) return;
    for (const auto& [id, bytes] : removed) remove_memory_usage(id, bytes);
    add_anon_mmap(process, new_address, new_size, callstack_id.value_or(removed.front().first));
  }

  // The process ended: what it still held (an exit does not free everything, and `os._exit` frees
  // nothing) is in use no more. The peak is taken first.
  void forget_process(ProcessUid process) {
    check_if_new_peak();
    if (auto it = allocations_.find(process); it != allocations_.end()) {
      for (const auto& [address, allocation] : it->second) remove_memory_usage(allocation.callstack_id(), allocation.size());
      allocations_.erase(it);
    }
    if (auto it = mappings_.find(process); it != mappings_.end()) {
      for (const auto& [range, callstack_id] : it->second.entries()) remove_memory_usage(callstack_id, range.end - range.start);
      mappings_.erase(it);
    }
  }

  // Equal totals keep the older snapshot. The copy shares storage with the live vector, so it
  // costs little more than the chunks written since the last snapshot.
  void check_if_new_peak() {
    if (current_allocated_bytes_ > peak_allocated_bytes_) {
      peak_allocated_bytes_ = current_allocated_bytes_;
      peak_memory_usage_ = current_memory_usage_;
    }
  }

  size_t get_current_allocated_bytes() const noexcept { return current_allocated_bytes_; }
  size_t get_peak_allocated_bytes() const noexcept { return peak_allocated_bytes_; }

  // The peak (or current) per-call-stack totals worth drawing, with what rendering them needs.
  // Stacks are cleaned first and those that clean alike (recorded at different bytecode offsets of
  // one line, say) are added up before the filter ranks them, so a stack recorded in many small
  // pieces is weighed, and shown, at its whole size. The result holds cleaned stacks.
  template <class Cleaner>
  auto combine_callstacks(bool peak, const Cleaner& cleaner) {
    if (peak) check_if_new_peak();
    const Usage& usage = peak ? peak_memory_usage_ : current_memory_usage_;
    const auto reverse = interner_.get_reverse_map();
    std::vector<std::pair<Callstack, size_t>> merged;  // in order of the first id that cleans to each
    auto index = new_hashmap<Callstack, size_t>();
    size_t total = 0;
    CallstackId id = 0;
    for (size_t bytes : usage) {
      const CallstackId callstack_id = id++;
      if (bytes == 0) continue;
      total = checked_add(total, bytes);
      auto found = reverse.find(callstack_id);
      if (found == reverse.end()) continue;
      Callstack cleaned = cleaner.cleanup(*found->second);
      const auto [it, inserted] = index.try_emplace(cleaned, merged.size());
      if (inserted) {
        merged.emplace_back(std::move(cleaned), bytes);
      } else {
        merged[it->second].second = checked_add(merged[it->second].second, bytes);
      }
    }
    std::vector<std::pair<size_t, size_t>> entries;
    entries.reserve(merged.size());
    for (size_t i = 0; i < merged.size(); ++i) entries.emplace_back(i, merged[i].second);
    auto data = new_hashmap<Callstack, size_t>();
    for (const auto& [i, bytes] : filter_to_useful_callstacks(entries, total)) data.emplace(std::move(merged[i].first), bytes);
    auto reader = functions_.cheap_clone().to_reader();
    return FlamegraphCallstacks<decltype(data), decltype(reader), AlreadyCleaned>(std::move(data), std::move(reader),
                                                                                  AlreadyCleaned{});
  }

  // Back to nothing recorded; call stacks keep their ids and functions their names.
  void reset() {
    allocations_.clear();
    mappings_.clear();
    current_memory_usage_.fill_default();
    peak_memory_usage_.clear();
    current_allocated_bytes_ = 0;
    peak_allocated_bytes_ = 0;
    validate();
  }

  // Panics on the first broken invariant.
  void validate() const {
    if (!(peak_allocated_bytes_ >= current_allocated_bytes_)) {
      panic("assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes");
    }
    size_t live = 0;
    for (const auto& [process, ranges] : mappings_) live += ranges.size();
    for (const auto& [process, table] : allocations_) {
      for (const auto& [address, allocation] : table) live += allocation.size();
    }
    if (live != current_allocated_bytes_) panic(fmt::format("{} != {}", live, current_allocated_bytes_));
    if (sum(current_memory_usage_) != current_allocated_bytes_) {
      panic(
          "assertion failed: self.current_memory_usage.iter().sum::<usize>() ==\n"
          "    self.current_allocated_bytes");
    }
    if (sum(peak_memory_usage_) != peak_allocated_bytes_) {
      panic("assertion failed: self.peak_memory_usage.iter().sum::<usize>() == self.peak_allocated_bytes");
    }
  }

  FunctionLocations& functions() noexcept { return functions_; }
  const CallstackInterner& interner() const noexcept { return interner_; }
  const Usage& current_memory_usage() const noexcept { return current_memory_usage_; }
  const Usage& peak_memory_usage() const noexcept { return peak_memory_usage_; }

 private:
  friend struct AllocationTrackerTestAccess;  // breaks invariants on purpose, to test validate()

  AddressTable& table_of(ProcessUid process) {
    auto it = allocations_.find(process);
    if (it == allocations_.end()) it = allocations_.emplace(process, new_hashmap<uint64_t, memorytracking::Allocation>()).first;
    return it->second;
  }

  // Both the entry and the total are checked before either changes.
  void add_memory_usage(CallstackId callstack_id, size_t bytes) {
    size_t& entry = current_memory_usage_.at_mut(callstack_id);
    const size_t total = checked_add(current_allocated_bytes_, bytes);
    entry = checked_add(entry, bytes);
    current_allocated_bytes_ = total;
  }

  void remove_memory_usage(CallstackId callstack_id, size_t bytes) {
    size_t& entry = current_memory_usage_.at_mut(callstack_id);
    const size_t total = checked_sub(current_allocated_bytes_, bytes);
    entry = checked_sub(entry, bytes);
    current_allocated_bytes_ = total;
  }

  static size_t sum(const Usage& usage) {
    size_t total = 0;
    for (size_t bytes : usage) total += bytes;
    return total;
  }

  Usage current_memory_usage_;
  Usage peak_memory_usage_;
  std::map<ProcessUid, AddressTable> allocations_;
  std::map<ProcessUid, RangeMap<CallstackId>> mappings_;
  size_t current_allocated_bytes_ = 0;
  size_t peak_allocated_bytes_ = 0;
  FunctionLocations functions_;
  CallstackInterner interner_;
};

}  // namespace kestrivan
