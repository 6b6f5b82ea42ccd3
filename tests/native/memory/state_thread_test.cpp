/*
 * Tests the state-thread side of memory tracking. Commands are built by hand and applied with run
 * to a TrackerState, and the checks cover byte totals, peaks, fingerprint registration, call-stack
 * cleanup and debug text. SendToStateThread is then driven through a ProfilingBroken flag in
 * several setups: before it is connected, against a real run_parent_state_thread loop, with a
 * dropped receiver, after an abort, and with a receiver whose thread has ended. These show when a
 * send is quietly dropped and when it breaks profiling for good. Finally, PublishedMemoryTotal and
 * the global MEMORY_TOTAL are checked to hand out the highest total seen since the last take.
 */
#include "memory/state_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/panic.h"
#include "memory/api.h"
#include "memory/totals.h"

namespace kestrivan {
namespace {

// Any fixed value works here; each test registers a stack under this fingerprint before the adds
// that use it.
constexpr CallstackFingerprint kFp{1, 2};

// Builds a Callstack from (function id, line) pairs, keeping them in the order given.
Callstack stack_of(std::initializer_list<std::pair<uint64_t, LineNumberInfo>> frames) {
  std::vector<CallSiteId> calls;
  for (const auto& [id, line] : frames) calls.push_back(CallSiteId::make(FunctionId::make(id), line));
  return Callstack::from_vec(std::move(calls));
}

// The vector is taken by value because run takes each command by non-const reference; the commands
// are applied in order to one state.
void run_all(TrackerState& state, std::vector<TrackingCommandEnum> commands) {
  for (TrackingCommandEnum& command : commands) run(command, state);
}

TEST(StateThreadCommands, AllocationsNeedARegisteredFingerprint) {
  TrackerState state;
  // Without a registered fingerprint both adds are ignored, so no bytes count.
  run_all(state, {AddAllocationCommand{{7}, kFp, 0x1000, 5000}, AddMmapCommand{{7}, kFp, 0x9000, 4096}});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);

  // Registering the same stack twice under one fingerprint is accepted; afterwards 5000 + 4096 =
  // 9096 bytes are current.
  run_all(state, {RegisterCallstackCommand{kFp, stack_of({{1, LineNumber{3}}})},
                  RegisterCallstackCommand{kFp, stack_of({{1, LineNumber{3}}})},  // same stack again: fine
                  AddAllocationCommand{{7}, kFp, 0x1000, 5000}, AddMmapCommand{{7}, kFp, 0x9000, 4096}});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 9096u);

  // The mmap remove carries its size, while the allocation remove has only an address.
  run_all(state, {RemoveAllocationCommand{{7}, 0x1000}, RemoveMmapCommand{{7}, 0x9000, 4096}});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
  // The peak keeps 9096 after both removes and stays there until a ResetCommand clears it.
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 9096u);

  TrackingCommandEnum reset = ResetCommand{};
  run(reset, state);
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 0u);
  // Call stacks survive a reset.
  EXPECT_EQ(state.fingerprints.get_callstack_id(kFp), std::optional<CallstackId>(0));
}

TEST(StateThreadCommands, OneFingerprintNeverNamesTwoStacks) {
  TrackerState state;
  TrackingCommandEnum first = RegisterCallstackCommand{kFp, stack_of({{1, LineNumber{3}}})};
  TrackingCommandEnum second = RegisterCallstackCommand{kFp, stack_of({{2, LineNumber{3}}})};
  run(first, state);
  // A Panic is a C++ exception, so it can be caught and its text compared; FAIL runs only if run
  // returns normally.
  try {
    run(second, state);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "assertion failed: previous.is_none() || previous == Some(id)");
  }
}

TEST(StateThreadCommands, CleanupStartsAtEntryPointAndResolvesLines) {
  TrackerState state;
  // One 2-byte entry on the line after the first line (one-line form, delta +1).
  Linetable table{{0x80 | (11 << 3) | 0, 0, 0}, 10};
  // Function 2 carries the entry-point name, so cleanup drops every frame before its first
  // appearance, which here is the frame of function 1.
  run_all(state, {RegisterFunctionCommand{FunctionId::make(2), "entry.py", "__magic_kestrivan_profile", {}},
                  RegisterFunctionCommand{FunctionId::make(3), "user.py", "work", table}});
  Callstack raw = stack_of({{1, LineNumber{5}},
                            {2, LineNumber{6}},
                            {3, BytecodeIndex{0}},
                            {4, BytecodeIndex{8}},    // no line table: 0
                            {3, BytecodeIndex{-2}}});  // not started yet: the first entry's line
  Callstack expected = stack_of({{2, LineNumber{6}}, {3, LineNumber{11}}, {4, LineNumber{0}}, {3, LineNumber{11}}});
  EXPECT_EQ(state.cleanup.cleanup(raw), expected);

  // Without an entry point nothing is cut.
  EXPECT_EQ(CallstackCleanup().cleanup(stack_of({{1, LineNumber{5}}})), stack_of({{1, LineNumber{5}}}));
}

TEST(FunctionLocations, UnknownIdsAndSnapshots) {
  HashingFunctionLocations functions;
  functions.add_function(FunctionId::make(1), "a.py", "f");
  // The cheap_clone taken at this point still sees only function 1 as "f"; the later additions,
  // including id 1's new name, show only in a reader made afterwards.
  FunctionLocationsReader before = functions.cheap_clone().to_reader();
  functions.add_function(FunctionId::make(2), "b.py", "g");
  functions.add_function(FunctionId::make(1), "a.py", "renamed");

  FunctionLocation old = before.get_function_and_filename_and_display_filename(FunctionId::make(1));
  EXPECT_EQ(old.function, "f");
  EXPECT_EQ(old.filename, "a.py");
  EXPECT_EQ(old.display_filename, "a.py");  // outside Jupyter the display name is the file name
  // An id the snapshot does not know reads as UNKNOWN in all three fields instead of failing.
  EXPECT_EQ(before.get_function_and_filename_and_display_filename(FunctionId::make(2)).function, "UNKNOWN");

  FunctionLocationsReader after = functions.to_reader();
  EXPECT_EQ(after.get_function_and_filename_and_display_filename(FunctionId::make(1)).function, "renamed");
  FunctionLocation unknown = after.get_function_and_filename_and_display_filename(FunctionId::make(99));
  EXPECT_EQ(unknown.function, "UNKNOWN");
  EXPECT_EQ(unknown.filename, "UNKNOWN");
  EXPECT_EQ(unknown.display_filename, "UNKNOWN");
}

TEST(StateThreadCommands, DebugTexts) {
  EXPECT_EQ(command_debug(ResetCommand{}), "ResetCommand");
  EXPECT_EQ(command_debug(Noop{5}), "Noop { value: 5 }");
  EXPECT_EQ(command_debug(RemoveAllocationCommand{{9}, 16}),
            "RemoveAllocationCommand { pid: ProcessUid(9), address: 16 }");
  // The quote in the filename is escaped with a backslash, and an empty Linetable prints with a
  // function line number of 0.
  EXPECT_EQ(command_debug(RegisterFunctionCommand{FunctionId::make(3), "a\"b.py", "f", {}}),
            "RegisterFunctionCommand { id: FunctionId(3), filename: \"a\\\"b.py\", function: \"f\", linetable: "
            "Linetable { table: [], function_line_number: 0 } }");
}

// --- The sending side, against a real state thread or a channel nobody drains. ---

struct SenderFixture : ::testing::Test {
  // Each fixture instance gets its own flag and sender, so breaking profiling in one test does not
  // carry over to the next.
  ProfilingBroken broken;
  SendToStateThread sender{broken};
};

TEST_F(SenderFixture, BeforeStartCommandsAreDroppedAsSuccess) {
  const NoTracking guard = prevent_tracking();
  EXPECT_FALSE(sender.is_tracking());
  // Before any connection the add is discarded and counted as success, so broken stays unset.
  sender.add_allocation(guard, 0x1000, 1 << 20);
  // The query's reply channel goes with the dropped command: no answer, and no wait either.
  EXPECT_EQ(sender.get_current_allocated_memory(guard), std::nullopt);
  EXPECT_FALSE(broken.is_broken());
  EXPECT_STREQ(sender.state_name(), "NotStarted");
}

TEST_F(SenderFixture, RealStateThreadAnswersQueries) {
  const NoTracking guard = prevent_tracking();
  auto [tx, rx] = channel<TrackingCommandEnum>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  sender.connect_for_testing(std::move(tx), alive);
  // The state thread clears alive when run_parent_state_thread returns, which happens once every
  // sending end is gone.
  std::thread state_thread([rx = std::move(rx), alive]() mutable {
    run_parent_state_thread(std::move(rx), false);
    alive->store(false);
  });
  EXPECT_TRUE(sender.is_tracking());
  sender.add_allocation(guard, 0x1000, 5 << 20);
  sender.add_mmap(guard, 0x200000, 3 << 20);
  // The query waits for the state thread's reply, so it is answered after the earlier adds: 5 MiB
  // + 3 MiB = 8 MiB.
  auto memory = sender.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->current_allocated_bytes, 8u << 20);
  sender.remove_allocation(guard, 0x1000);
  memory = sender.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->peak_allocated_bytes, 8u << 20);
  EXPECT_EQ(memory->current_allocated_bytes, 3u << 20);
  sender.reset(guard);
  memory = sender.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->peak_allocated_bytes, 0u);

  sender.shutdown();  // the last sending end goes: the state thread finishes and ends
  state_thread.join();
  EXPECT_FALSE(sender.is_tracking());
  EXPECT_FALSE(broken.is_broken());
}

TEST_F(SenderFixture, FailedSendStopsTrackingForGood) {
  auto [tx, rx] = channel<TrackingCommandEnum>();
  // The alive flag is false and the receiver is dropped on the next line, so the first send fails.
  sender.connect_for_testing(std::move(tx), std::make_shared<std::atomic<bool>>(false));
  { auto gone = std::move(rx); }
  std::thread([&] {
    enable_tracking_on_thread_start();
    {
      const NoTracking guard = prevent_tracking();
      sender.remove_allocation(guard, 0x1000);
    }
    // The failing thread never records again.
    EXPECT_FALSE(should_track());
  }).join();
  // One failed send marks profiling broken, moves the sender to Stopped and turns tracking off on
  // the thread that sent.
  EXPECT_TRUE(broken.is_broken());
  EXPECT_FALSE(sender.is_tracking());
  EXPECT_STREQ(sender.state_name(), "Stopped");
}

TEST_F(SenderFixture, AbortedSenderBuildsNothing) {
  auto [tx, rx] = channel<TrackingCommandEnum>();
  sender.connect_for_testing(std::move(tx), std::make_shared<std::atomic<bool>>(true));
  // abort_profiling breaks and stops the sender although the channel still works, so the later add
  // reaches nothing, as the empty try_recv shows.
  sender.abort_profiling();
  EXPECT_TRUE(broken.is_broken());
  EXPECT_FALSE(sender.is_tracking());
  const NoTracking guard = prevent_tracking();
  sender.add_allocation(guard, 0x1000, 1 << 20);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(SenderFixture, WaitGivesUpWhenTheStateThreadIsGone) {
  // The receiver still exists (so sends succeed) but its thread has ended.
  auto [tx, rx] = channel<TrackingCommandEnum>();
  // With alive false, the query's wait gives up and returns nullopt instead of blocking, and it
  // marks profiling broken.
  sender.connect_for_testing(std::move(tx), std::make_shared<std::atomic<bool>>(false));
  const NoTracking guard = prevent_tracking();
  EXPECT_EQ(sender.get_current_allocated_memory(guard), std::nullopt);
  EXPECT_TRUE(broken.is_broken());
}

TEST(StateThreadLoop, RunsQueuedCommandsTracingEachThenEndsWithTheLastSender) {
  auto [tx, rx] = channel<TrackingCommandEnum>();
  tx.send(Noop{1});
  tx.send(ResetCommand{});
  // The only sender is dropped before the loop starts; the loop still runs both queued commands
  // and then ends.
  tx.reset();
  testing::internal::CaptureStdout();
  // Passing true turns on tracing, which prints each command's debug text after "COMMAND: " on
  // stdout.
  std::thread state_thread([rx = std::move(rx)]() mutable { run_parent_state_thread(std::move(rx), true); });
  state_thread.join();  // would hang if the loop did not end with the last sender
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "COMMAND: Noop { value: 1 }\nCOMMAND: ResetCommand\n");
}

TEST(PublishedMemoryTotal, ANewJobReadsNothingUntilItsResetRan) {
  PublishedMemoryTotal totals;
  totals.publish(100, 200);  // the previous job's
  // The reset count returned here gates reads: until publish_reset runs, take returns 0, so the
  // previous job's 200 is never seen.
  const uint64_t resets = totals.note_reset_requested();
  EXPECT_EQ(totals.take_highest_since_last(resets), 0u);
  totals.publish_reset();
  EXPECT_EQ(totals.take_highest_since_last(resets), 0u);
  totals.publish(2, 4);
  totals.publish(1, 3);  // the highest since the last take stays
  // The take returns the highest second value published since the last take, 4; with nothing new
  // published, the next take returns the current first value, 1.
  EXPECT_EQ(totals.take_highest_since_last(resets), 4u);
  EXPECT_EQ(totals.take_highest_since_last(resets), 1u);  // taken: the current total until it rises
}

TEST(StateThreadLoop, PublishesTheHighestTotalOfABatchForTheSampler) {
  // MEMORY_TOTAL is process-wide, so the leftover 200 would be the highest if the batch's
  // ResetCommand did not clear it.
  MEMORY_TOTAL.publish(100, 200);  // left over: the reset clears it
  auto [tx, rx] = channel<TrackingCommandEnum>();
  // One batch: the total goes to 8 MiB and back to 3 MiB before anyone looks.
  tx.send(ResetCommand{});
  tx.send(RegisterCallstackCommand{kFp, stack_of({{1, LineNumber{3}}})});
  tx.send(AddAllocationCommand{{7}, kFp, 0x1000, 5 << 20});
  tx.send(AddMmapCommand{{7}, kFp, 0x200000, 3 << 20});
  tx.send(RemoveAllocationCommand{{7}, 0x1000});
  tx.reset();
  std::thread state_thread([rx = std::move(rx)]() mutable { run_parent_state_thread(std::move(rx), false); });
  state_thread.join();

  // The batch's highest total is 5 + 3 = 8 MiB even though the queue ends at 3 MiB; the second
  // take falls back to the current 3 MiB.
  EXPECT_EQ(MEMORY_TOTAL.take_highest_since_last(0), 8u << 20);
  EXPECT_EQ(MEMORY_TOTAL.take_highest_since_last(0), 3u << 20);
}

}  // namespace
}  // namespace kestrivan
