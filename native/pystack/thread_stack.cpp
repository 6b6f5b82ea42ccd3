#include "pystack/thread_stack.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/failpoint.h"
#include "memory/thread_state.h"
#include "pystack/accessors.h"
#include "pystack/code_objects.h"
#include "pystack/python_internals.h"
#include "pystack/thread_stack_inline.h"

namespace kestrivan::pystack {

// The stack lives on the heap; the thread reaches it through one trivially constructed
// initial-exec pointer, and a pthread key drops the thread's reference when it exits.
constinit thread_local ThreadStack* THREAD_STACK [[gnu::tls_model("initial-exec")]] = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(THREAD_STACK)>);

namespace {

constinit pthread_once_t STACK_KEY_ONCE = PTHREAD_ONCE_INIT;
constinit pthread_key_t STACK_KEY = 0;

void release_thread_stack(void* stack) {
  THREAD_STACK = nullptr;
  static_cast<ThreadStack*>(stack)->release();
}

void create_stack_key() { pthread_key_create(&STACK_KEY, &release_thread_stack); }


performance::ThreadId current_thread_id() noexcept {
  return performance::ThreadId{static_cast<uint64_t>(::syscall(SYS_gettid))};
}

// Whether `prev_instr_address` lies in a frame that the calling thread is running. While the
// thread holds the interpreter lock, no one else can end those frames, so the thread may read them
// directly instead of through /proc/self/mem (a system call on every sampled allocation). Anything
// else, such as a frame of a suspended coroutine library's stack or a thread without the lock,
// is read through the file as before. Every Python call passes through the frame hook, so the
// innermost tracked frame is nearly always the innermost frame; the walk stays short.
bool in_running_frame_of_this_thread(const void* prev_instr_address) noexcept {
  constexpr int kMaxSteps = 8;
  const OwnThreadState own = own_thread_state();
  if (!own.holds_lock()) return false;
  auto* holder = reinterpret_cast<PyThreadState*>(own.holder);
  if (holder->cframe == nullptr) return false;
  const auto* wanted = static_cast<const char*>(prev_instr_address) - offsetof(_PyInterpreterFrame, prev_instr);
  const _PyInterpreterFrame* frame = holder->cframe->current_frame;
  for (int steps = 0; frame != nullptr && steps < kMaxSteps; ++steps, frame = frame->previous) {
    if (reinterpret_cast<const char*>(frame) == wanted) return true;
  }
  return false;
}

CurrentPythonFrames make_registry() { return {}; }

}  // namespace

KV_DEFINE_SAFE_LAZY(CurrentPythonFrames, ALL_THREAD_FRAMES, &make_registry)

ThreadStack& create_thread_stack() {
  NoTracking guard = prevent_tracking();
  auto* stack = new ThreadStack();
  pthread_once(&STACK_KEY_ONCE, &create_stack_key);
  pthread_setspecific(STACK_KEY, stack);
  THREAD_STACK = stack;
  return *stack;
}

template <class ReadWord>
std::optional<Callstack> ThreadStack::collect(ReadWord&& read_word) const {
  size_t d = depth_.load(std::memory_order_acquire);
  if (d == 0) return std::nullopt;
  size_t n = std::min(d, kCapacity);
  std::vector<CallSiteId> calls;
  calls.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    calls.push_back(CallSiteId::make(FunctionId::make(entries_[i].function_id.load(std::memory_order_relaxed)),
                                     BytecodeIndex{entries_[i].position.load(std::memory_order_relaxed)}));
  }
  // Deeper than the entries reach, the last kept frame keeps the position of its call.
  if (n == d) calls.back().line_number = BytecodeIndex{current_bytecode_index(read_word)};
  return Callstack::from_vec(std::move(calls));
}

template <class ReadWord>
int32_t ThreadStack::current_bytecode_index(ReadWord&& read_word) const noexcept {
  const void* top = top_instruction_pointer_.load(std::memory_order_relaxed);
  if (top == nullptr) return 0;
  std::expected<uint64_t, int> word = read_word(top);
  if (!word || *word > static_cast<uint64_t>(INT64_MAX)) return 0;
  auto instruction = static_cast<int64_t>(*word);
  int64_t start = top_code_start_.load(std::memory_order_relaxed);
  int64_t offset;
  if (__builtin_sub_overflow(instruction, start, &offset)) offset = start < 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int32_t>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
}

namespace {

auto reading_through(const MemoryReader& reader) {
  return [&reader](const void* address) { return reader.read_u64(reinterpret_cast<uintptr_t>(address)); };
}

}  // namespace

std::optional<Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
  return collect(reading_through(reader));
}

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const noexcept {
  return current_bytecode_index(reading_through(reader));
}

std::optional<Callstack> ThreadStack::get_own_callstack() const {
  const void* top = top_instruction_pointer_.load(std::memory_order_relaxed);
  if (top != nullptr && in_running_frame_of_this_thread(top)) {
    return collect([](const void* address) -> std::expected<uint64_t, int> {
      return *static_cast<const uint64_t*>(address);
    });
  }
  auto reader = MemoryReader::shared();
  if (!reader) return std::nullopt;
  return get_callstack(*reader);
}

std::optional<FunctionId> ThreadStack::current_function_id() const noexcept {
  size_t d = depth_.load(std::memory_order_relaxed);
  if (d == 0 || d - 1 >= kCapacity) return std::nullopt;
  return FunctionId::make(entries_[d - 1].function_id.load(std::memory_order_relaxed));
}

size_t ThreadStack::rebuild(const _PyInterpreterFrame* innermost) noexcept {
  size_t depth = 0;
  for (const _PyInterpreterFrame* f = innermost; f != nullptr; f = f->previous) ++depth;
  size_t index = depth;
  for (const _PyInterpreterFrame* f = innermost; f != nullptr; f = f->previous) {
    if (--index >= kCapacity) continue;
    // Every frame on the chain began under the hook, so its code object has its id already.
    std::optional<FunctionId> id = get_code_object_function_id(f->f_code);
    entries_[index].function_id.store(id ? id->as_u64() : UINT64_MAX, std::memory_order_relaxed);
    entries_[index].position.store(static_cast<int32_t>(get_bytecode_index(f)), std::memory_order_relaxed);
    frames_[index] = f;
  }
  if (innermost != nullptr) point_top_at(innermost);
  depth_.store(static_cast<uint16_t>(std::min<size_t>(depth, UINT16_MAX)), std::memory_order_release);
  return depth;
}

void ThreadStack::reset() noexcept {
  forgotten_ = true;
  top_instruction_pointer_.store(nullptr, std::memory_order_relaxed);
  top_code_start_.store(0, std::memory_order_relaxed);
  depth_.store(0, std::memory_order_release);
}

void ThreadStack::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  NoTracking guard = prevent_tracking();
  delete this;
}


ThreadStack* current_thread_stack_if_any() noexcept { return THREAD_STACK; }

void reinitialize_THREAD_STACK() noexcept {
  if (ThreadStack* stack = THREAD_STACK) stack->reset();
}

void CurrentPythonFrames::register_current_thread(StackRef stack) {
  performance::ThreadId id = current_thread_id();
  std::lock_guard lock(mutex_);
  threads_.insert_or_assign(id, std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() {
  performance::ThreadId id = current_thread_id();
  std::lock_guard lock(mutex_);
  threads_.unordered_erase(id);
}

std::vector<std::pair<performance::ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
  std::vector<std::pair<performance::ThreadId, Callstack>> out;
  auto reader = MemoryReader::shared();
  if (!reader) return out;
  std::lock_guard lock(mutex_);
  out.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) {
    failpoint("perf_get_callstacks");
    out.emplace_back(id, stack->get_callstack(*reader).value_or(Callstack::make()));
  }
  return out;
}

}  // namespace kestrivan::pystack
