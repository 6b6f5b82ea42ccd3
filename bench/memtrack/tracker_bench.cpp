// Times the tracker's heap path: N allocations spread over a few thousand call stacks, then the
// frees in a shuffled order (every free checks for a peak; the first one takes a snapshot).
//   tracker_bench [allocations] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "memtrack/allocation_tracker.h"

namespace {

using namespace kestrivan;

// Answers every function lookup with the same placeholder triple, so the tracker needs no name
// table.
struct NoNames : ReadFunctionLocations {
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId) const override {
    return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
};
// The function store given to AllocationTracker holds nothing, and cheap_clone and to_reader
// return fresh empty values.
struct Functions {
  Functions cheap_clone() const { return {}; }
  NoNames to_reader() const { return {}; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr size_t kStacks = 4096;

  // A fixed seed gives the same shuffled free order in every run and every repetition.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> addresses(n);
  // Addresses are distinct and 64 bytes apart from 0x10000 (i = 3 gives 0x100C0), so each free
  // matches exactly one allocation.
  for (size_t i = 0; i < n; ++i) addresses[i] = 0x10000 + 64 * i;
  std::vector<uint64_t> free_order = addresses;
  std::shuffle(free_order.begin(), free_order.end(), rng);

  std::vector<double> add_ns, free_ns;
  for (int r = 0; r < repetitions; ++r) {
    // A new tracker each repetition, so every timing starts from an empty tracker.
    AllocationTracker<Functions> tracker{Functions{}};
    std::vector<CallstackId> ids;
    // 4096 one-frame stacks (function s at line s) are interned before the clock starts, so the
    // timed loop only indexes into `ids`.
    for (size_t s = 0; s < kStacks; ++s) {
      ids.push_back(tracker.get_callstack_id(
          Callstack::from_vec({CallSiteId::make(FunctionId::make(s), LineNumber{static_cast<uint32_t>(s)})})));
    }
    const ProcessUid pid{1};
    auto start = std::chrono::steady_clock::now();
    // Sizes cycle from 1 up to 1 + 4095 * 16 = 65521 bytes, and stacks cycle with the same period
    // of 4096.
    for (size_t i = 0; i < n; ++i) tracker.add_allocation(pid, addresses[i], 1 + (i % 4096) * 16, ids[i % kStacks]);
    add_ns.push_back(seconds_since(start) * 1e9 / static_cast<double>(n));
    start = std::chrono::steady_clock::now();
    for (uint64_t address : free_order) tracker.free_allocation(pid, address);
    free_ns.push_back(seconds_since(start) * 1e9 / static_cast<double>(n));
    // After every address is freed the live total must be zero; anything else exits with status 1
    // before a timing is recorded.
    if (tracker.get_current_allocated_bytes() != 0) return 1;
    tracker.validate();
  }
  std::sort(add_ns.begin(), add_ns.end());
  std::sort(free_ns.begin(), free_ns.end());
  // The middle element of the sorted times is taken as the median; with an even count it is the
  // upper of the two middle values.
  std::printf("%zu allocations, %d repetitions: add %.1f ns/op (min %.1f, max %.1f), free %.1f ns/op (min %.1f, max %.1f)\n",
              n, repetitions, add_ns[add_ns.size() / 2], add_ns.front(), add_ns.back(), free_ns[free_ns.size() / 2],
              free_ns.front(), free_ns.back());
  return 0;
}
