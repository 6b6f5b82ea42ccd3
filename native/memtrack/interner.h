// Dense ids for distinct call stacks: 0, 1, 2, ... in order of first sight.
#pragma once

#include <cstdint>
#include <utility>

#include "core/panic.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"

namespace kestrivan {

class CallstackInterner {
 public:
  CallstackInterner() : map_(new_hashmap<Callstack, CallstackId>()) {}
  static CallstackInterner make() { return CallstackInterner(); }

  // The id of `callstack`, issuing the next one if it is new. A known stack is looked up without
  // copying; a new one is stored and only then is `on_new_callstack` run.
  template <class OnNew>
  CallstackId get_or_insert_id(const Callstack& callstack, OnNew&& on_new_callstack) {
    if (auto it = map_.find(callstack); it != map_.end()) return it->second;
    return insert_new(Callstack(callstack), on_new_callstack);
  }
  template <class OnNew>
  CallstackId get_or_insert_id(Callstack&& callstack, OnNew&& on_new_callstack) {
    if (auto it = map_.find(callstack); it != map_.end()) return it->second;
    return insert_new(std::move(callstack), on_new_callstack);
  }

  // A fresh id → stack view, valid until the next insertion.
  HashMap<CallstackId, const Callstack*> get_reverse_map() const {
    auto reverse = new_hashmap<CallstackId, const Callstack*>();
    reverse.reserve(map_.size());
    for (const auto& [stack, id] : map_) reverse.emplace(id, &stack);
    return reverse;
  }

  size_t size() const noexcept { return map_.size(); }

 private:
  template <class OnNew>
  CallstackId insert_new(Callstack&& callstack, OnNew& on_new_callstack) {
    const CallstackId id = next_id_;
    if (id == UINT32_MAX) panic("attempt to add with overflow");
    next_id_ = id + 1;
    map_.emplace(std::move(callstack), id);
    on_new_callstack();
    return id;
  }

  HashMap<Callstack, CallstackId> map_;
  CallstackId next_id_ = 0;
};

}  // namespace kestrivan
