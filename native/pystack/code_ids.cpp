/*
 * Defines the lazily built shared cache of function ids by code object, with its lookup and
 * insertion, both under the cache's mutex.
 */
#include "pystack/code_ids.h"

namespace kestrivan::pystack {

namespace {

CodeIds make_code_ids() { return {}; }

}  // namespace

KV_DEFINE_SAFE_LAZY(CodeIds, CODE_IDS, &make_code_ids)

std::vector<bool> CodeIds::find_all(const std::vector<framedecode::WalkedFrame>& frames, std::vector<CallSiteId>& calls) {
  std::vector<bool> known(frames.size(), false);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < frames.size(); ++i) {
    // `frames` is innermost first and `calls` outermost first, so index i reads `frames` from its
    // end.
    const framedecode::WalkedFrame& frame = frames[frames.size() - 1 - i];
    // Recursion: the caller's function again.
    if (i > 0 && known[i - 1]) {
      // The frame one step outward, whose function is already in calls[i - 1].
      const framedecode::WalkedFrame& caller = frames[frames.size() - i];
      if (caller.code == frame.code && caller.key == frame.key) {
        calls[i].function = calls[i - 1].function;
        known[i] = true;
        continue;
      }
    }
    auto found = ids_.find(frame.code);
    // A different key means the address now holds another code object; the call stays unknown.
    if (found == ids_.end() || !(found->second.key == frame.key)) continue;
    calls[i].function = found->second.id;
    known[i] = true;
  }
  return known;
}

void CodeIds::insert(uintptr_t code, const Key& key, FunctionId id) {
  std::lock_guard lock(mutex_);
  // Drops every entry at once.
  if (ids_.size() >= kMaxEntries) ids_.clear();
  ids_.insert_or_assign(code, Entry{key, id});
}

}  // namespace kestrivan::pystack
