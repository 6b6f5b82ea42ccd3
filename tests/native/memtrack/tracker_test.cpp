/*
 * Tests of AllocationTracker. It interns call stacks into dense ids and records heap blocks and
 * anonymous mappings per process. It keeps current per-stack byte counts with a running total, and
 * copies them into a peak snapshot when a peak is checked. combine_callstacks turns either the
 * current or the peak counts into flamegraph input, and taking a peak report can itself move the
 * peak. A test-access struct reaches the private totals and usage vectors so that each invariant
 * validate checks can be broken on purpose. The suite also pins how Allocation compresses sizes of
 * 2 GiB and above.
 */
#include "memtrack/allocation_tracker.h"

#include <array>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "support/panic_message.h"

namespace kestrivan {

// Hands out writable references to the tracker's private totals and usage vectors; it is generic
// over the tracker type. It lives in kestrivan itself rather than in the anonymous namespace
// below.
struct AllocationTrackerTestAccess {
  template <class T>
  static size_t& current_total(T& tracker) {
    return tracker.current_allocated_bytes_;
  }
  template <class T>
  static size_t& peak_total(T& tracker) {
    return tracker.peak_allocated_bytes_;
  }
  template <class T>
  static typename T::Usage& current_usage(T& tracker) {
    return tracker.current_memory_usage_;
  }
  template <class T>
  static typename T::Usage& peak_usage(T& tracker) {
    return tracker.peak_memory_usage_;
  }
};

namespace {

using memorytracking::Allocation;
using Names = std::map<uint64_t, std::array<std::string, 3>>;  // function, file, display file

// Looks function ids up in a shared name map. Ids missing from the map resolve to "UNKNOWN" in all
// three fields, which is what the report test expects for its added frame.
class FakeReader : public ReadFunctionLocations {
 public:
  explicit FakeReader(std::shared_ptr<const Names> names) : names_(std::move(names)) {}
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
    auto it = names_->find(id.as_u64());
    if (it == names_->end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    return {it->second[0], it->second[1], it->second[2]};
  }

 private:
  std::shared_ptr<const Names> names_;
};

// Copies share one names map through the shared_ptr, so names inserted after the tracker is built
// are still seen by readers it makes later.
struct FakeFunctions {
  std::shared_ptr<Names> names = std::make_shared<Names>();
  FakeFunctions cheap_clone() const { return *this; }
  FakeReader to_reader() const { return FakeReader(names); }
};

// Returns stacks unchanged, so reports are keyed on the stacks exactly as recorded.
struct IdentityCleaner {
  Callstack cleanup(const Callstack& stack) const { return stack; }
};

using Tracker = AllocationTracker<FakeFunctions>;
constexpr ProcessUid kParent{100};
constexpr ProcessUid kChild{200};

Callstack stack_of(uint64_t function) {
  return Callstack::from_vec({CallSiteId::make(FunctionId::make(function), LineNumber{1})});
}

// function id of the stack's only frame -> bytes, as the flamegraph would get them.
std::map<uint64_t, size_t> report(Tracker& tracker, bool peak = true) {
  // Each stack in these tests has one frame, so keying by its function id loses nothing. Stacks
  // that combine_callstacks filters out are simply absent.
  std::map<uint64_t, size_t> out;
  const auto input = tracker.combine_callstacks(peak, IdentityCleaner{});
  for (const auto& [stack, bytes] : input.data()) {
    out[stack.calls.at(0).function.as_u64()] = bytes;
  }
  return out;
}

using testing_support::panic_message;

class TrackerTest : public testing::Test {
 protected:
  Tracker tracker{FakeFunctions{}};
  // Members initialize in declaration order, so a always gets id 0 and b id 1.
  CallstackId a = tracker.get_callstack_id(stack_of(1));
  CallstackId b = tracker.get_callstack_id(stack_of(2));
};

TEST_F(TrackerTest, InterningGivesDenseIdsAndOneUsageSlotEach) {
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  Callstack again = stack_of(1);
  // A wrong cached id is ignored: a stack with the same content interns to the existing id and
  // adds no slot.
  again.cached_callstack_id = std::pair<uint32_t, uint32_t>{9, 9};
  EXPECT_EQ(tracker.get_callstack_id(again), a);
  EXPECT_EQ(tracker.current_memory_usage().size(), 2u);
  // The peak usage vector stays empty until a peak is snapshotted.
  EXPECT_EQ(tracker.peak_memory_usage().size(), 0u);  // sized at the next snapshot
}

TEST_F(TrackerTest, PeakIsTakenBeforeAFree) {
  tracker.add_allocation(kParent, 0x10, 10, a);
  tracker.add_allocation(kParent, 0x20, 10, b);
  // free returns the block's size. The peak is taken before the total drops, so it records 10 + 10
  // = 20.
  EXPECT_EQ(tracker.free_allocation(kParent, 0x10), 10u);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 10u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 20u);
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{1, 10}, {2, 10}}));
  // The current report holds only b's 10 bytes, while the peak report above still shows both
  // stacks.
  EXPECT_EQ(report(tracker, /*peak=*/false), (std::map<uint64_t, size_t>{{2, 10}}));
  tracker.validate();
}

TEST_F(TrackerTest, AllocationAloneNeverTakesAPeakButAReportDoes) {
  tracker.add_allocation(kParent, 0x10, 100, a);
  tracker.free_allocation(kParent, 0x10);
  tracker.add_allocation(kParent, 0x20, 50, b);
  // The free at 0x10 snapshotted the 100-byte peak before b's allocation.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{1, 100}}));

  tracker.add_allocation(kParent, 0x30, 100, b);
  // add_allocation does not check for a new peak, so the 150 bytes now live go unnoticed.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);  // still the old one: nothing checked yet
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{2, 150}}));
  // Asking for the peak report checked the peak first and raised it to 150, so a peak report
  // changes the tracker.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);
  tracker.validate();
}

TEST_F(TrackerTest, EqualTotalKeepsTheOlderSnapshot) {
  tracker.add_allocation(kParent, 0x10, 100, a);
  tracker.free_allocation(kParent, 0x10);
  tracker.add_allocation(kParent, 0x10, 100, b);
  tracker.free_allocation(kParent, 0x10);
  // At the second free the total is 100, which does not exceed the peak of 100, so the snapshot
  // holding stack a is kept.
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{1, 100}}));
}

TEST_F(TrackerTest, SnapshotSharesUnchangedChunksWithCurrentUsage) {
  // Interning 197 more stacks makes the usage vectors span at least three chunks.
  for (uint64_t f = 3; f < 200; ++f) tracker.get_callstack_id(stack_of(f));
  tracker.add_allocation(kParent, 0x10, 100, a);
  // The snapshot shares every chunk with current usage until one of them is written.
  tracker.check_if_new_peak();
  const size_t chunks = tracker.current_memory_usage().chunk_count();
  ASSERT_GE(chunks, 3u);
  // a is id 0 and lives in chunk 0, so only that chunk is copied, and the peak still reads 100 for
  // a.
  tracker.add_allocation(kParent, 0x20, 5, a);  // touches chunk 0 only
  for (size_t c = 0; c < chunks; ++c) {
    EXPECT_EQ(tracker.peak_memory_usage().shares_chunk_with(tracker.current_memory_usage(), c), c != 0) << c;
  }
  EXPECT_EQ(tracker.peak_memory_usage()[a], 100u);
}

TEST_F(TrackerTest, FreeingUnknownMemoryChangesNothing) {
  tracker.add_allocation(kParent, 0x10, 10, a);
  // An address never allocated, or one allocated by a different process, frees nothing and returns
  // nullopt.
  EXPECT_EQ(tracker.free_allocation(kParent, 0x99), std::nullopt);
  EXPECT_EQ(tracker.free_allocation(kChild, 0x10), std::nullopt);
  // Unmapping a range that was never mapped is accepted and subtracts nothing.
  tracker.free_anon_mmap(kParent, 0x1000, 0x1000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 10u);
  tracker.validate();
}

TEST_F(TrackerTest, ProcessesWithTheSameAddressAreIndependent) {
  tracker.add_allocation(kParent, 0x10, 10, a);
  tracker.add_allocation(kChild, 0x10, 30, b);
  tracker.add_anon_mmap(kParent, 0x1000, 0x1000, a);
  tracker.add_anon_mmap(kChild, 0x1000, 0x2000, b);
  EXPECT_EQ(tracker.free_allocation(kChild, 0x10), 30u);
  tracker.free_anon_mmap(kParent, 0x1000, 0x1000);
  // What remains is the parent's 10-byte block and the child's 0x2000-byte mapping.
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 10u + 0x2000);
  EXPECT_EQ(report(tracker, false), (std::map<uint64_t, size_t>{{1, 10}, {2, 0x2000}}));
  tracker.validate();
}

// An ended child's blocks and mappings leave the totals; the peak they were part of stays.
TEST_F(TrackerTest, AnEndedProcessLeavesTheTotalsAfterThePeakIsTaken) {
  tracker.add_allocation(kParent, 0x10, 10, a);
  tracker.add_allocation(kChild, 0x10, 30, b);
  tracker.add_anon_mmap(kChild, 0x1000, 0x2000, b);
  // The peak is taken before the child's 30 + 0x2000 bytes leave, so it is 10 + 30 + 0x2000.
  tracker.forget_process(kChild);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 10u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 40u + 0x2000);
  EXPECT_EQ(report(tracker, false), (std::map<uint64_t, size_t>{{1, 10}}));
  // The child's records are gone, so its old address no longer frees anything.
  EXPECT_EQ(tracker.free_allocation(kChild, 0x10), std::nullopt);
  tracker.forget_process(kChild);  // a second end, or a process never heard of, changes nothing
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 10u);
  tracker.validate();
}

TEST_F(TrackerTest, UnmappingSplitsAndSubtractsExactlyWhatItCut) {
  tracker.add_anon_mmap(kParent, 0x1000, 0x4000, a);
  tracker.add_anon_mmap(kParent, 0x9000, 0, b);  // empty mapping records nothing
  // Cutting the middle 0x1000 out of 0x4000 leaves two pieces totalling 0x3000; the peak of 0x4000
  // was taken before the subtraction.
  tracker.free_anon_mmap(kParent, 0x2000, 0x1000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x3000u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0x4000u);
  tracker.validate();
  // One span covering both remaining pieces removes them both.
  tracker.free_anon_mmap(kParent, 0x0, 0x10000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{1, 0x4000}}));
  tracker.validate();
}

// mremap: a recorded mapping moves with its new length (under the remapping call when known); the
// peak before a shrink is kept; remapping what was never recorded (a file mapping) adds nothing.
TEST_F(TrackerTest, RemappedMappingsMoveWithTheirNewLength) {
  tracker.add_anon_mmap(kParent, 0x10000, 0x4000, a);
  // The mapping moves from 0x10000 to 0x80000 and grows to 0x20000, now charged to b; the total
  // counts only the new length.
  tracker.remap_anon_mmap(kParent, 0x10000, 0x4000, 0x80000, 0x20000, b);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x20000u);
  // With no stack given, the mapping keeps b while shrinking to 0x8000.
  tracker.remap_anon_mmap(kParent, 0x80000, 0x20000, 0x80000, 0x8000, std::nullopt);
  EXPECT_EQ(report(tracker, false), (std::map<uint64_t, size_t>{{2, 0x8000}}));
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{2, 0x20000}})) << "the peak before the shrink";
  // The source range was never recorded, so the remap adds nothing even though it names a new
  // length of 0x9000.
  tracker.remap_anon_mmap(kParent, 0x500000, 0x1000, 0x600000, 0x9000, a);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x8000u);
  tracker.free_anon_mmap(kParent, 0x80000, 0x8000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

TEST_F(TrackerTest, HugeAllocationIsKeptInMibAndFreedExactly) {
  // Sizes from 2 GiB up are stored as whole MiB, rounded to nearest: 3,000,000,000 / 1,048,576 ≈
  // 2861.02, so 2861 MiB is counted. The free returns that same rounded figure, so the totals
  // return to zero exactly.
  tracker.add_allocation(kParent, 0x10, 3'000'000'000, a);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), size_t{2861} << 20);
  EXPECT_EQ(tracker.free_allocation(kParent, 0x10), size_t{2861} << 20);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

TEST_F(TrackerTest, ReusedLiveAddressReleasesTheStaleRecord) {
  tracker.add_allocation(kParent, 0x10, 100, a);
  // Adding at a live address replaces the old record and subtracts its 100 bytes, so the total is
  // 30 and not 130.
  tracker.add_allocation(kParent, 0x10, 30, b);  // its free was never seen
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 30u);
  EXPECT_EQ(report(tracker, false), (std::map<uint64_t, size_t>{{2, 30}}));
  // The peak was taken before the stale record was released, so the peak report shows a's 100
  // bytes.
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{1, 100}}));  // the stale block was the peak
  tracker.validate();
  EXPECT_EQ(tracker.free_allocation(kParent, 0x10), 30u);
  tracker.validate();
}

TEST_F(TrackerTest, ResetKeepsIdsAndClearsEverythingElse) {
  tracker.add_allocation(kParent, 0x10, 100, a);
  tracker.add_anon_mmap(kChild, 0x1000, 0x1000, b);
  tracker.free_allocation(kParent, 0x10);
  // Interned ids and the usage vector's length of 2 survive the reset, while the totals, the peak
  // and all live records are cleared.
  tracker.reset();  // validates
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.current_memory_usage().size(), 2u);
  EXPECT_EQ(tracker.get_callstack_id(stack_of(2)), b);
  EXPECT_TRUE(report(tracker).empty());
  // What was live before the reset is forgotten, not subtracted again.
  EXPECT_EQ(tracker.free_allocation(kParent, 0x10), std::nullopt);
  // The mapping forgotten by the reset subtracts nothing when unmapped.
  tracker.free_anon_mmap(kChild, 0x1000, 0x1000);
  tracker.add_allocation(kParent, 0x20, 7, b);
  EXPECT_EQ(report(tracker), (std::map<uint64_t, size_t>{{2, 7}}));
  tracker.validate();
}

TEST_F(TrackerTest, UnknownCallstackIdIsFatal) {
  // Only ids 0 and 1 exist, so id 7 panics in both paths instead of indexing past the usage
  // vector.
  EXPECT_THROW(tracker.add_allocation(kParent, 0x10, 1, 7), Panic);
  EXPECT_THROW(tracker.add_anon_mmap(kParent, 0x1000, 1, 7), Panic);
}

TEST_F(TrackerTest, ReportPassesNamesAndCleanerThrough) {
  // This map is shared with the readers the tracker makes, so a name inserted now shows up in the
  // report.
  tracker.functions().names->insert({1, {"f", "/a/b.py", "b.py"}});
  tracker.add_allocation(kParent, 0x10, 4096, a);
  struct AddOuterFrame {
    Callstack cleanup(const Callstack& stack) const {
      auto calls = stack.to_vec();
      calls.insert(calls.begin(), CallSiteId::make(FunctionId::make(2), LineNumber{7}));
      return Callstack::from_vec(std::move(calls));
    }
  };
  auto input = tracker.combine_callstacks(true, AddOuterFrame{});
  // Frames are written outermost first, each as display file:line (function), with the byte count
  // last; function 2 has no name entry, so all its fields read UNKNOWN.
  EXPECT_EQ(input.to_lines(false), (std::vector<std::string>{"UNKNOWN:7 (UNKNOWN);b.py:1 (f) 4096"}));
}

TEST_F(TrackerTest, StacksThatCleanAlikeAreWeighedAsOneBeforeTheFilter) {
  // 200 stacks of 10 bytes cover 99 % on their own; one more stack recorded in twenty 1-byte pieces,
  // at different bytecode offsets of one line, would lose every piece to the filter.
  struct ResolveOffsets {
    Callstack cleanup(const Callstack& stack) const {
      auto calls = stack.to_vec();
      for (CallSiteId& call : calls)
        if (std::holds_alternative<BytecodeIndex>(call.line_number)) call.line_number = LineNumber{5};
      return Callstack::from_vec(std::move(calls));
    }
  };
  uint64_t address = 0x1000;
  for (uint64_t f = 10; f < 210; ++f) tracker.add_allocation(kParent, address++, 10, tracker.get_callstack_id(stack_of(f)));
  // Twenty pieces at even offsets 0..38 are each a distinct stack with its own id.
  for (int32_t offset = 0; offset < 40; offset += 2) {
    const Callstack piece = Callstack::from_vec({CallSiteId::make(FunctionId::make(7), BytecodeIndex{offset})});
    tracker.add_allocation(kParent, address++, 1, tracker.get_callstack_id(piece));
  }
  const auto input = tracker.combine_callstacks(true, ResolveOffsets{});
  const Callstack line = Callstack::from_vec({CallSiteId::make(FunctionId::make(7), LineNumber{5})});
  ASSERT_TRUE(input.data().contains(line));
  EXPECT_EQ(input.data().at(line), 20u);
  size_t shown = 0;
  for (const auto& [stack, bytes] : input.data()) shown += bytes;
  // The total is 200 × 10 + 20 = 2020, and 99 % of it is 1999.8. The 20-byte stack plus 198
  // ten-byte stacks give 2000, the first sum above 1999.8; with 197 stacks the sum is 1990.
  EXPECT_EQ(shown, 2000u);  // the merged stack first, then tens until more than 99 % are covered
}

TEST_F(TrackerTest, ValidateNamesTheBrokenInvariant) {
  using Access = AllocationTrackerTestAccess;
  tracker.add_allocation(kParent, 0x10, 100, a);
  tracker.check_if_new_peak();
  tracker.validate();

  // Each block breaks one invariant, checks the exact panic text, then restores the value so the
  // next check starts from a valid state.
  Access::peak_total(tracker) = 50;
  EXPECT_EQ(panic_message([&] { tracker.validate(); }),
            "assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes");
  Access::peak_total(tracker) = 100;

  Access::current_total(tracker) = 90;
  // The recorded total of 90 no longer matches the 100 bytes held elsewhere, and this check
  // reports both values.
  EXPECT_EQ(panic_message([&] { tracker.validate(); }), "100 != 90");
  Access::current_total(tracker) = 100;

  // Setting b's slot to 1 makes the current usage sum 101 against a total of 100.
  Access::current_usage(tracker).set(b, 1);
  EXPECT_EQ(panic_message([&] { tracker.validate(); }),
            "assertion failed: self.current_memory_usage.iter().sum::<usize>() ==\n    self.current_allocated_bytes");
  Access::current_usage(tracker).set(b, 0);

  // The peak usage sum becomes 99 against a peak total of 100.
  Access::peak_usage(tracker).set(a, 99);
  EXPECT_EQ(panic_message([&] { tracker.validate(); }),
            "assertion failed: self.peak_memory_usage.iter().sum::<usize>() == self.peak_allocated_bytes");
  Access::peak_usage(tracker).set(a, 100);
  tracker.validate();
}

// A requested size, the 32-bit field it should compress to, and the size read back from that
// field.
struct CompressionCase {
  size_t size;
  uint32_t compressed;
  size_t restored;
};

class AllocationCompression : public testing::TestWithParam<CompressionCase> {};

TEST_P(AllocationCompression, RoundsToNearestMibFromTwoGib) {
  const auto& c = GetParam();
  Allocation allocation(3, c.size);
  // The callstack id is kept beside the compressed size.
  EXPECT_EQ(allocation.callstack_id(), 3u);
  EXPECT_EQ(allocation.compressed_size(), c.compressed);
  EXPECT_EQ(allocation.size(), c.restored);
}

constexpr size_t kMib = size_t{1} << 20;
constexpr size_t kTwoGib = size_t{1} << 31;

// Below 2 GiB sizes are kept exactly. From 2 GiB the top bit is set and the low bits count MiB,
// rounded half up: 2 GiB + 512 KiB - 1 gives 2048 MiB (0x800), while 2 GiB + 512 KiB gives 2049
// (0x801). 2^40 bytes is 2^20 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocationCompression,
    testing::Values(CompressionCase{0, 0, 0}, CompressionCase{kTwoGib - 1, 0x7FFFFFFF, kTwoGib - 1},
                    CompressionCase{kTwoGib, 0x80000800, kTwoGib},
                    CompressionCase{kTwoGib + kMib / 2 - 1, 0x80000800, kTwoGib},
                    CompressionCase{kTwoGib + kMib / 2, 0x80000801, kTwoGib + kMib},
                    CompressionCase{3'000'000'000, 0x80000000 | 2861, 2861 * kMib},
                    CompressionCase{size_t{1} << 40, 0x80000000 | (1u << 20), size_t{1} << 40}));

TEST(AllocationCompression, SizesThatWouldWrapWhenRoundedAreFatal) {
  // 0xfffffffffff7ffff plus half a MiB (2^19) for rounding is 2^64 - 1, which still fits; one more
  // byte makes the rounding sum reach 2^64 and overflow.
  EXPECT_NO_THROW(Allocation(0, 0xfffffffffff7ffff));
  EXPECT_EQ(panic_message([] { Allocation(0, 0xfffffffffff80000); }), "attempt to add with overflow");
}

}  // namespace
}  // namespace kestrivan
