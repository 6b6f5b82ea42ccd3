// Function ids by code object, for the frames capture: the same identity the frame hook gives a
// code object, found again without reading its names while the code object stays the same.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lazy.h"
#include "framedecode/decode.h"
#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "pystack/function_ids.h"
#include "pystack/interpreter_layout.h"

namespace kestrivan::pystack {

// Function ids by code object address, for code objects met while reading chains. An entry counts
// only while the code object still names the same file, function, first line and line table, so
// an address reused by another code object is recomputed (and announced) again.
class CodeIds {
 public:
  using Key = framedecode::CodeKey;

  // Fills in the function of each call (outermost first) whose frame (innermost first) is known;
  // says which were.
  std::vector<bool> find_all(const std::vector<framedecode::WalkedFrame>& frames, std::vector<CallSiteId>& calls);
  void insert(uintptr_t code, const Key& key, FunctionId id);

 private:
  struct Entry {
    Key key;
    FunctionId id;
  };
  // Entries of freed code objects are never told apart from live ones; past this many the map
  // starts again (re-announcing an id is harmless).
  static constexpr size_t kMaxEntries = size_t{1} << 16;
  std::mutex mutex_;
  HashMap<uintptr_t, Entry> ids_ = new_hashmap<uintptr_t, Entry>();
};

KV_DECLARE_SAFE_LAZY(CodeIds, CODE_IDS);

// The same identity the hook mode gives the code object, announced like it; absent when the code
// object's names cannot be read.
template <class Memory>
std::optional<FunctionId> identify(const Memory& memory, const NoTracking& guard, const framedecode::WalkedFrame& frame) {
  const framedecode::InterpreterLayout& layout = interpreter_layout();
  std::optional<std::string> filename = framedecode::read_str(layout, memory, frame.key.filename);
  std::optional<std::string> name = filename ? framedecode::read_str(layout, memory, frame.key.name) : std::nullopt;
  std::optional<Linetable> linetable = name ? framedecode::read_linetable(layout, memory, frame.key) : std::nullopt;
  if (!linetable) return std::nullopt;
  FunctionId id = calculate_and_register_function_id(guard, std::move(*filename), std::move(*name), frame.key.first_line,
                                                     std::move(*linetable));
  CODE_IDS->insert(frame.code, frame.key, id);
  return id;
}

// The walked frames as a call stack, outermost first, with every function identified. Absent
// when a code object's names cannot be read.
template <class Memory>
std::optional<Callstack> to_callstack(const Memory& memory, const NoTracking& guard,
                                      const std::vector<framedecode::WalkedFrame>& kept) {
  std::vector<CallSiteId> calls;
  calls.reserve(kept.size());
  for (auto frame = kept.rbegin(); frame != kept.rend(); ++frame) {
    calls.push_back(CallSiteId::make(FunctionId{}, BytecodeIndex{static_cast<int32_t>(frame->offset)}));
  }
  // Known functions in one pass under the cache's lock; new ones are read and announced after it.
  std::vector<bool> known = CODE_IDS->find_all(kept, calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (known[i]) continue;
    std::optional<FunctionId> id = identify(memory, guard, kept[kept.size() - 1 - i]);
    if (!id) return std::nullopt;
    calls[i].function = *id;
  }
  return Callstack::from_vec(std::move(calls));
}

}  // namespace kestrivan::pystack
