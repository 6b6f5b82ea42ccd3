#include "threads/native_threads.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/broken.h"
#include "core/lazy.h"
#include "core/panic.h"
#include "memory/api.h"
#include "memory/thread_state.h"
#include "memtrack/fingerprint.h"

namespace kestrivan::threads {

namespace {

std::optional<std::string> thread_origin(void* (*start_routine)(void*), void* argument);

// Zero-initialised means "present, all-ones id": id_xor_ones stores id ^ ~0.
struct ThreadOrigin {
  uint64_t id_xor_ones;
  bool absent;
};
static_assert(std::is_trivial_v<ThreadOrigin>);
constinit thread_local ThreadOrigin THREAD_LOCAL_DLL [[gnu::tls_model("initial-exec")]] = {0, false};

// Python thread names outlive their threads, up to this many; then the table starts afresh.
constexpr size_t kMaxThreadNames = 1 << 16;

// Loaded objects whose file names were asked (an object: its loader record and where it is mapped).
constexpr size_t kMaxObjectNames = 1 << 12;
using ObjectKey = std::pair<uintptr_t, uintptr_t>;

struct TidToDll {
  std::mutex mutex;
  absl::flat_hash_map<uint64_t, std::optional<FunctionId>> map;
  // Under the same mutex, reset with it after fork.
  absl::flat_hash_map<uint64_t, std::string> python_names;
  absl::flat_hash_map<ObjectKey, std::optional<std::string>> object_names;
};
TidToDll make_tid_to_dll() { return {}; }
KV_DECLARE_SAFE_LAZY(TidToDll, TID_TO_DLL);
KV_DEFINE_SAFE_LAZY(TidToDll, TID_TO_DLL, &make_tid_to_dll)

// Carries each shim-started thread's kernel id to its exit, where the key's destructor takes the
// thread out of TID_TO_DLL: the table holds live threads only, however many have come and gone.
// Destructors run on every way out of a thread (return, pthread_exit, cancellation).
// pthread_key_t values are small numbers; this one is never a key.
constexpr uint64_t kNoKey = UINT64_MAX;
constinit std::atomic<uint64_t> EXIT_KEY{kNoKey};

void forget_exited_thread(void* tid) noexcept {
  TidToDll& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  table.map.erase(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tid)));
}

// Lock-free (no mutex to repair after fork): a thread that loses the race to create the key
// deletes its own. False when the process is out of keys: the thread then stays listed.
bool exit_key(pthread_key_t& key) noexcept {
  uint64_t current = EXIT_KEY.load(std::memory_order_acquire);
  if (current == kNoKey) {
    pthread_key_t created;
    if (pthread_key_create(&created, &forget_exited_thread) != 0) return false;
    if (EXIT_KEY.compare_exchange_strong(current, created, std::memory_order_acq_rel)) {
      current = created;
    } else {
      pthread_key_delete(created);
    }
  }
  key = static_cast<pthread_key_t>(current);
  return true;
}

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
constinit std::atomic<PthreadCreateFn> REAL_PTHREAD_CREATE{nullptr};
constinit std::atomic<StartingThreadName> STARTING_THREAD_NAME{nullptr};

PthreadCreateFn real_pthread_create() {
  PthreadCreateFn fn = REAL_PTHREAD_CREATE.load(std::memory_order_acquire);
  if (fn == nullptr) [[unlikely]] {
    fn = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fn == nullptr) panic("Failed to load pthread_create()");
    REAL_PTHREAD_CREATE.store(fn, std::memory_order_release);
  }
  return fn;
}

struct PthreadMainData {
  void* (*start_routine)(void*);
  void* argument;
  std::optional<FunctionId> function_id;
  bool never_track;
  std::optional<std::string> python_name;
};

std::string replace_invalid_utf8(const char* text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    unsigned char c = *s;
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0;
    for (size_t i = 1; valid && i < length; ++i) valid = (s[i] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      uint32_t cp = c & (0x7F >> length);
      for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (s[i] & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(s), length);
      s += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++s;
    }
  }
  return out;
}

void* thread_shim(void* raw) {
  // The thread-state word is initial-exec TLS: it exists from the thread's first instruction.
  std::unique_ptr<PthreadMainData> data(static_cast<PthreadMainData*>(raw));
  if (UPDATE_STATE->is_tracking()) enable_tracking_on_thread_start();
  set_current_thread_function_id(data->function_id);
  {
    const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    pthread_key_t key;
    // Setting a key may allocate: not this thread's memory.
    NoTracking guard = prevent_tracking();
    {
      TidToDll& table = TID_TO_DLL.get();
      std::lock_guard lock(table.mutex);
      table.map.insert_or_assign(tid, data->function_id);
      if (data->python_name) {
        if (table.python_names.size() >= kMaxThreadNames) table.python_names.clear();
        table.python_names.insert_or_assign(tid, std::move(*data->python_name));
      }
    }
    if (exit_key(key)) (void)pthread_setspecific(key, reinterpret_cast<void*>(static_cast<uintptr_t>(tid)));
  }
  if (data->never_track) NoTracking::forever(prevent_tracking());
  void* (*start_routine)(void*) = data->start_routine;
  void* argument = data->argument;
  data.reset();
  return start_routine(argument);
}

// std::thread starts every thread in one libstdc++ routine whose argument is the thread's state, a
// polymorphic object instantiated by the code that created the thread: its vtable names the real
// origin (our own threads included).
std::optional<std::string> thread_origin(void* (*start_routine)(void*), void* argument) {
  std::optional<std::string> origin = get_dll_name(reinterpret_cast<const void*>(start_routine));
  if (!origin || argument == nullptr || origin->find("libstdc++") == std::string::npos) return origin;
  const void* vtable = *static_cast<void* const*>(argument);
  if (std::optional<std::string> creator = get_dll_name(vtable)) return creator;
  return origin;
}

}  // namespace

std::optional<std::string> get_dll_name(const void* address) {
  // The object is found without dladdr's search of its symbol table (tens of microseconds in a
  // large library, on every thread start); dladdr is asked once per object, for the same name.
  dl_find_object found{};
  if (_dl_find_object(const_cast<void*>(address), &found) != 0) return std::nullopt;
  const ObjectKey key{reinterpret_cast<uintptr_t>(found.dlfo_link_map), reinterpret_cast<uintptr_t>(found.dlfo_map_start)};
  TidToDll& table = TID_TO_DLL.get();
  {
    std::lock_guard lock(table.mutex);
    if (auto known = table.object_names.find(key); known != table.object_names.end()) return known->second;
  }
  Dl_info info{};
  std::optional<std::string> name;
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) name = replace_invalid_utf8(info.dli_fname);
  std::lock_guard lock(table.mutex);
  if (table.object_names.size() >= kMaxObjectNames) table.object_names.clear();
  table.object_names.insert_or_assign(key, name);
  return name;
}

std::optional<FunctionId> get_current_thread_function_id() noexcept {
  const ThreadOrigin origin = THREAD_LOCAL_DLL;
  if (origin.absent) return std::nullopt;
  return FunctionId::make(origin.id_xor_ones ^ UINT64_MAX);
}

void set_current_thread_function_id(std::optional<FunctionId> id) noexcept {
  THREAD_LOCAL_DLL = id ? ThreadOrigin{id->as_u64() ^ UINT64_MAX, false} : ThreadOrigin{0, true};
}

std::optional<Callstack> get_current_thread_callstack() {
  std::optional<FunctionId> id = get_current_thread_function_id();
  if (!id) return std::nullopt;
  return Callstack::from_vec({CallSiteId::make(*id, LineNumber{0})});
}

NativeThreadsIdentifier NativeThreadsIdentifier::new_() {
  NativeThreadsIdentifier snapshot;
  TidToDll& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  snapshot.map_ = table.map;
  return snapshot;
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(uint64_t thread_id) const {
  auto it = map_.find(thread_id);
  if (it == map_.end()) return kUnknownThreadOrigin;
  return it->second;
}

void set_starting_thread_name_source(StartingThreadName source) noexcept {
  STARTING_THREAD_NAME.store(source, std::memory_order_release);
}

void remember_python_thread_name(uint64_t thread_id, std::string name) {
  TidToDll& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  if (table.python_names.size() >= kMaxThreadNames) table.python_names.clear();
  table.python_names.insert_or_assign(thread_id, std::move(name));
}

std::optional<std::string> python_thread_name(uint64_t thread_id) {
  TidToDll& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  const auto it = table.python_names.find(thread_id);
  if (it == table.python_names.end()) return std::nullopt;
  return it->second;
}

void startup_environment_check() { (void)real_pthread_create(); }

void reinitialize_THREAD_LOCAL_DLL() noexcept { THREAD_LOCAL_DLL = ThreadOrigin{0, false}; }
void reinitialize_TID_TO_DLL() noexcept { reinitialize_TID_TO_DLL_static(); }

std::string origin_filename(const std::optional<std::string>& origin) { return origin ? *origin : "Unknown"; }

bool is_never_tracked_origin(const std::optional<std::string>& origin) {
  // Current numpy wheels ship OpenBLAS as e.g. "libscipy_openblas64_-....so": match the file name.
  if (!origin) return false;
  size_t slash = origin->rfind('/');
  std::string_view file = slash == std::string::npos ? std::string_view(*origin) : std::string_view(*origin).substr(slash + 1);
  return file.find("openblas") != std::string_view::npos;
}

namespace {

// What the shim needs to know about a new thread. Throws on exhaustion (std::bad_alloc) and on
// internal failure (a panic, which has marked profiling broken).
PthreadMainData* prepare_thread(void* (*start_routine)(void*), void* argument, bool started_by_profiler,
                                const NoTracking& guard) {
  const std::optional<std::string> own = get_dll_name(reinterpret_cast<const void*>(&thread_shim));
  const std::optional<std::string> origin = thread_origin(start_routine, argument);
  std::optional<FunctionId> function_id;
  if (origin != own) {
    std::string filename = origin_filename(origin);
    function_id = compute_function_id(filename, "non-python-thread", 0);
    UPDATE_STATE->register_function(guard, *function_id, std::move(filename), "non-python-thread", Linetable{});
  }
  (void)TID_TO_DLL.get();
  std::optional<std::string> python_name;
  if (const StartingThreadName source = STARTING_THREAD_NAME.load(std::memory_order_acquire); source && !started_by_profiler)
    python_name = source();
  return new PthreadMainData{start_routine, argument, function_id,
                             started_by_profiler || is_never_tracked_origin(origin), std::move(python_name)};
}

}  // namespace

// Deliberately not noexcept: pthread_exit and cancellation unwind through the shim's caller with a
// forced-unwind exception that must pass. Nothing else of ours escapes into the C caller.
int create_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*), void* argument) {
  PthreadCreateFn real = real_pthread_create();
  if (PROFILING_BROKEN.is_broken()) return real(thread, attr, start_routine, argument);
  // A thread started from inside the profiler (a library it calls starting a helper thread, such
  // as a resolver thread of the upload client) is the profiler's own: its allocations must never
  // show up in a report.
  const bool started_by_profiler = current_thread_state().tag() == ThreadStateTag::TemporarilyNotTracking;
  NoTracking guard = prevent_tracking();
  PthreadMainData* data = nullptr;
  try {
    data = prepare_thread(start_routine, argument, started_by_profiler, guard);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return EAGAIN;  // glibc's answer when it lacks the resources for a thread
  } catch (...) {
    // A fault of ours: profiling is marked broken, the thread starts as if we were not here.
    return real(thread, attr, start_routine, argument);
  }
  int result = real(thread, attr, &thread_shim, data);
  if (result != 0) delete data;
  return result;
}

}  // namespace kestrivan::threads

extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                             void* (*start_routine)(void*), void* argument) {
  return kestrivan::threads::create_thread(thread, attr, start_routine, argument);
}
