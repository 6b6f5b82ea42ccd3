// Function identities and call-stack fingerprints as the rest of the profiler asks for them:
// computing and announcing an identity, and naming the calling thread's call stack.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/lazy.h"
#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "memtrack/linetable.h"

namespace kestrivan::pystack {

// The identity of a function (deterministic: equal in every process of a run), announced to the
// memory state thread together with its names and line table. Announced on every call.
FunctionId calculate_and_register_function_id(const NoTracking& guard, std::string filename, std::string function_name,
                                              int32_t first_line, Linetable linetable);

// The fingerprints this process has already announced.
class FingerprintRegistry {
 public:
  // True when `fingerprint` is new (and now registered).
  bool maybe_register(CallstackFingerprint fingerprint);

 private:
  std::mutex mutex_;
  HashSet<CallstackFingerprint> seen_;
};

KV_DECLARE_SAFE_LAZY(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY);

// The fingerprint of the calling thread's call stack, announcing the stack first when this
// process has not seen it yet. Threads without Python frames fall back to the native-thread
// stack, then to the empty stack.
CallstackFingerprint get_current_thread_callstack_fingerprint(const NoTracking& guard);

// The call stack of a thread started by native code, or absent; installed by thread-creation
// interposition.
using NativeThreadCallstackSource = std::optional<Callstack> (*)();
void set_native_thread_callstack_source(NativeThreadCallstackSource source) noexcept;

}  // namespace kestrivan::pystack
