/*
 * Runs the memory state thread, which drains the command channel in batches, applies each command
 * in order to one TrackerState through the Runner visitor, and publishes the running allocated
 * total to MEMORY_TOTAL. The same state keeps function names copy-on-write for readers and maps
 * call-stack fingerprints to callstack ids. It cleans call stacks by cutting frames ahead of an
 * entry point and turning bytecode offsets into line numbers. Display names and dump output come
 * from hooks installed at run time; with no hook, a reader shows plain filenames and a dump only
 * sends its reply.
 */
#include "memory/state_thread.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/failpoint.h"
#include "core/log.h"
#include "core/panic.h"
#include "memory/thread_state.h"
#include "memory/totals.h"

namespace kestrivan {

namespace {
// Hooks set at run time with release stores and read with acquire loads.
constinit std::atomic<DisplayNamesProvider> DISPLAY_NAMES{nullptr};
// A batch longer than this publishes its total every 1024 commands instead of only at its end.
constexpr size_t kPublishEvery = 1024;
constinit std::atomic<DumpHandler> DUMP_HANDLER{nullptr};
}  // namespace

void set_display_names_provider(DisplayNamesProvider provider) noexcept {
  DISPLAY_NAMES.store(provider, std::memory_order_release);
}
void set_dump_handler(DumpHandler handler) noexcept { DUMP_HANDLER.store(handler, std::memory_order_release); }

// An unknown id gives UNKNOWN for all three parts; a filename with no display name is shown as
// itself.
FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(FunctionId id) const {
  auto it = functions_->find(id);
  if (it == functions_->end()) return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  const std::string& filename = it->second.filename;
  auto display = display_names_.find(filename);
  return {it->second.function, filename, display == display_names_.end() ? filename : display->second};
}

// Example: while a reader made by to_reader still shares the map, use_count is 2, so the next add
// copies the map and writes into the copy; with no reader, the map is changed in place.
void HashingFunctionLocations::add_function(FunctionId id, std::string filename, std::string function) {
  // Copy on write: a reader taken earlier keeps seeing its snapshot.
  if (functions_.use_count() > 1) functions_ = std::make_shared<FunctionMap>(*functions_);
  (*functions_)[id] = FunctionNames{std::move(filename), std::move(function)};
}

// Asks the display-name hook about every function's filename, so a file with several functions
// appears several times. The answer is paired with a shared pointer to the current map, which
// add_function will copy rather than change from then on.
FunctionLocationsReader HashingFunctionLocations::to_reader() const {
  std::unordered_map<std::string, std::string> display_names;
  if (DisplayNamesProvider provider = DISPLAY_NAMES.load(std::memory_order_acquire)) {
    std::vector<std::string> files;
    files.reserve(functions_->size());
    for (const auto& [id, names] : *functions_) files.push_back(names.filename);
    display_names = provider(files);
  }
  return FunctionLocationsReader(std::move(display_names), functions_);
}

// The first id registered for a fingerprint stays. Registering it again with the same id does
// nothing; registering it with a different id panics.
void FingerprintToCallstackId::register_(CallstackFingerprint fingerprint, CallstackId id) {
  auto [it, inserted] = map_.try_emplace(fingerprint, id);
  if (!inserted && it->second != id) panic("assertion failed: previous.is_none() || previous == Some(id)");
}

std::optional<CallstackId> FingerprintToCallstackId::get_callstack_id(CallstackFingerprint fingerprint) const {
  auto it = map_.find(fingerprint);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Frames before the first one whose function is a registered entry point are dropped, and the
// entry frame itself is kept; with no entry point, all frames stay.
Callstack CallstackCleanup::cleanup(const Callstack& callstack) const {
  std::vector<CallSiteId> frames = callstack.to_vec();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (entrypoints_.contains(frames[i].function)) {
      frames.erase(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  for (CallSiteId& frame : frames) {
    const auto* offset = std::get_if<BytecodeIndex>(&frame.line_number);
    if (!offset) continue;
    int32_t line = 0;
    if (auto table = linetables_.find(frame.function); table != linetables_.end()) {
      line = table->second.get_line_number(offset->value).value_or(0);
    }
    frame.line_number = LineNumber{static_cast<uint32_t>(std::max(line, 0))};
  }
  return Callstack::from_vec(std::move(frames));
}

namespace {

// Retries after EINTR and continues after partial writes; any other error, or a write of zero
// bytes, ends it silently.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Backslash-escapes quotes and backslashes, so a"b becomes "a\"b" with its surrounding quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One text per command for the trace; the two commands that carry a reply channel are printed
// without their fields.
struct DebugText {
  std::string operator()(const AddAllocationCommand& c) const {
    return fmt::format("AddAllocationCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }}", c.pid,
                       c.callstack_fingerprint, c.address, c.size);
  }
  std::string operator()(const RemoveAllocationCommand& c) const {
    return fmt::format("RemoveAllocationCommand {{ pid: {}, address: {} }}", c.pid, c.address);
  }
  std::string operator()(const AddMmapCommand& c) const {
    return fmt::format("AddMmapCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }}", c.pid,
                       c.callstack_fingerprint, c.address, c.size);
  }
  std::string operator()(const RemoveMmapCommand& c) const {
    return fmt::format("RemoveMmapCommand {{ pid: {}, address: {}, size: {} }}", c.pid, c.address, c.size);
  }
  std::string operator()(const RemapMmapCommand& c) const {
    return fmt::format(
        "RemapMmapCommand {{ pid: {}, callstack_fingerprint: {}, old_address: {}, old_size: {}, new_address: {}, "
        "new_size: {} }}",
        c.pid, c.callstack_fingerprint, c.old_address, c.old_size, c.new_address, c.new_size);
  }
  std::string operator()(const RegisterFunctionCommand& c) const {
    return fmt::format("RegisterFunctionCommand {{ id: {}, filename: {}, function: {}, linetable: {} }}", c.id,
                       quoted(c.filename), quoted(c.function), c.linetable);
  }
  std::string operator()(const RegisterCallstackCommand& c) const {
    return fmt::format("RegisterCallstackCommand {{ fingerprint: {}, callstack: {} }}", c.fingerprint, c.callstack);
  }
  std::string operator()(const ResetCommand&) const { return "ResetCommand"; }
  std::string operator()(const ProcessEndedCommand& c) const { return fmt::format("ProcessEndedCommand {{ pid: {} }}", c.pid); }
  std::string operator()(const Noop& c) const { return fmt::format("Noop {{ value: {} }}", c.value); }
  std::string operator()(const DumpCommand&) const { return "DumpCommand { .. }"; }
  std::string operator()(const GetCurrentAllocatedMemoryCommand&) const {
    return "GetCurrentAllocatedMemoryCommand { .. }";
  }
};

struct Runner {
  TrackerState& state;

  // An allocation whose fingerprint was never registered is dropped, not recorded; the same holds
  // for mmaps below.
  void operator()(AddAllocationCommand& c) const {
    if (auto id = state.fingerprints.get_callstack_id(c.callstack_fingerprint)) {
      state.tracker.add_allocation(c.pid, c.address, c.size, *id);
    }
  }
  void operator()(RemoveAllocationCommand& c) const { state.tracker.free_allocation(c.pid, c.address); }
  void operator()(AddMmapCommand& c) const {
    if (auto id = state.fingerprints.get_callstack_id(c.callstack_fingerprint)) {
      state.tracker.add_anon_mmap(c.pid, c.address, c.size, *id);
    }
  }
  void operator()(RemoveMmapCommand& c) const { state.tracker.free_anon_mmap(c.pid, c.address, c.size); }
  // The id is passed as a possibly empty optional, and the tracker decides what an unknown call
  // stack means for the remap.
  void operator()(RemapMmapCommand& c) const {
    state.tracker.remap_anon_mmap(c.pid, c.old_address, c.old_size, c.new_address, c.new_size,
                                  state.fingerprints.get_callstack_id(c.callstack_fingerprint));
  }
  void operator()(RegisterFunctionCommand& c) const {
    failpoint("register_function_command");
    // A function with exactly this name marks where cleaned call stacks begin.
    if (c.function == "__magic_kestrivan_profile") state.cleanup.insert_entrypoint_function(c.id);
    state.tracker.functions().add_function(c.id, std::move(c.filename), std::move(c.function));
    state.cleanup.insert_function_linetable(c.id, std::move(c.linetable));
  }
  void operator()(RegisterCallstackCommand& c) const {
    state.fingerprints.register_(c.fingerprint, state.tracker.get_callstack_id(c.callstack));
  }
  void operator()(ResetCommand&) const { state.tracker.reset(); }
  void operator()(ProcessEndedCommand& c) const { state.tracker.forget_process(c.pid); }
  void operator()(Noop&) const {}
  void operator()(DumpCommand& c) const {
    failpoint("dump_command");
    // The reply is sent even with no dump handler, so the waiting caller is released; a send that
    // gives a value back means the waiter has gone, and that is only logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (DumpHandler handler = DUMP_HANDLER.load(std::memory_order_acquire)) handler(c.current_job, state);
    if (c.sender.send(Empty{})) KV_ERROR("kestrivan::memory::api", "kestrivan: Notification of dumping to disk failed: {}", "receiver gone");
  }
  void operator()(GetCurrentAllocatedMemoryCommand& c) const {
    // The peak is checked against the current total before both values are read for the reply.
    state.tracker.check_if_new_peak();
    AllocatedMemory memory{state.tracker.get_peak_allocated_bytes(), state.tracker.get_current_allocated_bytes()};
    if (c.sender.send(memory)) {
      KV_ERROR("kestrivan::memory::api", "kestrivan: Notification of allocation size failed: {}", "receiver gone");
    }
  }
};

}  // namespace

std::string command_debug(const TrackingCommandEnum& command) { return std::visit(DebugText{}, command); }

void run(TrackingCommandEnum& command, TrackerState& state) { std::visit(Runner{state}, command); }

// Holds the only TrackerState and runs until wait_lazily returns false; tracking stays off on this
// thread for its whole life.
void run_parent_state_thread(Receiver<TrackingCommandEnum> receiver, bool trace) {
  NoTracking::forever(prevent_tracking());
  failpoint("run_state_thread");
  auto state = std::make_unique<TrackerState>();
  std::deque<TrackingCommandEnum> batch;
  for (;;) {
    // Takes every queued command into batch in one call; batch is cleared after each round.
    receiver.drain(batch);
    if (batch.empty()) {
      // Allocation commands are sent lazily: pausing here between batches lets them pile up
      // instead of waking this thread (a system call and a context switch) for each. A trace is
      // printed as commands arrive, so that it is complete however the program ends.
      if (!receiver.wait_lazily(trace ? std::chrono::milliseconds(0) : std::chrono::milliseconds(10))) break;
      continue;
    }
    uint64_t highest = 0;
    size_t unpublished = 0;
    for (TrackingCommandEnum& command : batch) {
      if (trace) {
        // One write per line, so lines stay whole among the program's own output.
        const std::string line = "COMMAND: " + command_debug(command) + "\n";
        write_all(STDOUT_FILENO, line);
      }
      const bool reset = std::holds_alternative<ResetCommand>(command);
      run(command, *state);
      // A reset publishes its own event and restarts the running peak and count, so values from
      // before it are not mixed into later publishes.
      if (reset) {
        MEMORY_TOTAL.publish_reset();
        highest = 0;
        unpublished = 0;
        continue;
      }
      // The total after every command, so that a peak reached and left within one batch still
      // reaches the sampler; published every so often, since a long batch can outlast a tick.
      highest = std::max(highest, state->tracker.get_current_allocated_bytes());
      if (++unpublished == kPublishEvery) {
        MEMORY_TOTAL.publish(state->tracker.get_current_allocated_bytes(), highest);
        highest = 0;
        unpublished = 0;
      }
    }
    // Skipped when the last command was a reset or exactly filled a publish, since nothing new has
    // been counted since.
    if (unpublished) MEMORY_TOTAL.publish(state->tracker.get_current_allocated_bytes(), highest);
    batch.clear();
  }
}

}  // namespace kestrivan
