// Function identities cached in the code objects themselves, in an extra slot owned by the
// profiler. Everything here needs the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "memory/thread_state.h"
#include "memtrack/callstack.h"
#include "memtrack/linetable.h"

struct PyCodeObject;

namespace kestrivan::pystack {

// The code-object extra slot index; -1 until the frame hook is installed (a forked child gets a
// new one, so it assigns and announces every identity again).
extern constinit std::atomic<int64_t> PYCODE_INDEX;
// Whether the slot array behind `co_extra` was seen to be a count followed by the slots; only then
// does the profiler size a code object's array itself.
extern constinit std::atomic<bool> EXTRA_LAYOUT_KNOWN;

// The slot holds id + 1 (saturating), so null means "no id yet".
std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) noexcept;
// Computes, announces and caches the identity of `code`.
FunctionId set_code_object_function_id(const NoTracking& guard, PyCodeObject* code);

Linetable linetable_from_code(PyCodeObject* code);

}  // namespace kestrivan::pystack
