/*
 * Computes function identities and announces them with their names and line tables, and names the
 * calling thread's call stack by fingerprint. A fingerprint is announced to the memory state
 * thread only when the process-wide registry first sees it. The stack is taken from the stack
 * source first, then from a native-thread source installed at run time, then the empty stack.
 */
#include "pystack/function_ids.h"

#include <atomic>
#include <utility>

#include "core/failpoint.h"
#include "memory/api.h"
#include "memtrack/fingerprint.h"
#include "pystack/stack_source.h"

namespace kestrivan::pystack {

namespace {

// Null until a source is installed; the release store paired with the acquire load makes whatever
// the installer set up before storing visible to the thread that calls the source.
constinit std::atomic<NativeThreadCallstackSource> NATIVE_THREAD_CALLSTACK{nullptr};

FingerprintRegistry make_fingerprint_registry() { return {}; }

Callstack current_thread_callstack(const NoTracking& guard) {
  if (auto callstack = stack_source().own_callstack(guard)) return std::move(*callstack);
  if (NativeThreadCallstackSource source = NATIVE_THREAD_CALLSTACK.load(std::memory_order_acquire)) {
    if (auto callstack = source()) return std::move(*callstack);
  }
  return Callstack::make();
}

}  // namespace

KV_DEFINE_SAFE_LAZY(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY, &make_fingerprint_registry)

FunctionId calculate_and_register_function_id(const NoTracking& guard, std::string filename, std::string function_name,
                                              int32_t first_line, Linetable linetable) {
  FunctionId id = compute_function_id(filename, function_name, first_line);
  UPDATE_STATE->register_function(guard, id, std::move(filename), std::move(function_name), std::move(linetable));
  return id;
}

bool FingerprintRegistry::maybe_register(CallstackFingerprint fingerprint) {
  std::lock_guard lock(mutex_);
  return seen_.insert(fingerprint).second;
}

namespace {

CallstackFingerprint announced_fingerprint(const NoTracking& guard, Callstack callstack) {
  CallstackFingerprint fingerprint = callstack_fingerprint(callstack);
  // Of any callers racing with the same fingerprint, only the one whose insert succeeds announces
  // the stack; the others just return the fingerprint.
  if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(fingerprint)) {
    UPDATE_STATE->register_callstack(guard, fingerprint, std::move(callstack));
  }
  return fingerprint;
}

}  // namespace

CallstackFingerprint get_current_thread_callstack_fingerprint(const NoTracking& guard) {
  failpoint("get_current_thread_callstack_fingerprint");
  // The stack source may return a remembered fingerprint, calling announced_fingerprint only for
  // chains it has not remembered; without an answer the whole stack is built and fingerprinted
  // here.
  if (auto fingerprint = stack_source().own_fingerprint(guard, &announced_fingerprint)) return *fingerprint;
  return announced_fingerprint(guard, current_thread_callstack(guard));
}

void set_native_thread_callstack_source(NativeThreadCallstackSource source) noexcept {
  NATIVE_THREAD_CALLSTACK.store(source, std::memory_order_release);
}

}  // namespace kestrivan::pystack
