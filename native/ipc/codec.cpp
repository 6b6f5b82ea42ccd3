/*
 * Encodes and decodes the parent/child messages field by field in one fixed order: variants become
 * a 32-bit index followed by that alternative's fields, and sequences become a 64-bit count
 * followed by their elements. Decoding reads the same order through Decoder, which throws
 * DecodeError on bad input; decode_with_trailer turns that into a failed Result. append writes a
 * message plus the trailing true and rolls the output back if encoding throws. Counts are checked
 * against the smallest possible element size before any memory is reserved.
 */
#include "ipc/codec.h"

#include <fmt/format.h>

namespace kestrivan::ipc {

namespace {

using performance::ProcessPerformanceSample;
using performance::PythonThreadSample;
using performance::ThreadStatus;
using performance::ThreadStatusCounts;

// Every decode failure throws from here and is caught only in decode_with_trailer.
[[noreturn]] void fail_decoding(std::string message) { throw DecodeError{std::move(message)}; }

// Smallest encodings, for bounding counts by what is left of the input.
constexpr size_t kCallSiteMin = 8 + 4 + 4;                    // function id, line variant, its payload
// An empty call stack with no cached id is 9 bytes: an 8-byte count of zero and a 1-byte false.
constexpr size_t kCallstackMin = 8 + 1;                       // empty frame list, absent cache slot
// This comes to 21 bytes, so with 100 bytes left at most 4 thread samples are accepted.
constexpr size_t kThreadSampleMin = 8 + kCallstackMin + 4;    // thread id, call stack, status
// Each native entry is a function id plus four floats, 24 bytes.
constexpr size_t kNativeEntryMin = 8 + 4 * sizeof(float);     // function id, four counts

// Sixteen bytes: hash1, then hash2.
void encode(Encoder& e, const CallstackFingerprint& fp) {
  e.put(fp.hash1);
  e.put(fp.hash2);
}
CallstackFingerprint decode_fingerprint(Decoder& d) {
  CallstackFingerprint fp;
  fp.hash1 = d.get<uint64_t>();
  fp.hash2 = d.get<uint64_t>();
  return fp;
}

// Each site is written as its function id, the line variant index (0 for LineNumber, 1 for
// BytecodeIndex) and that variant's value. The optional cached id follows as a boolean and then
// two u32 values.
void encode(Encoder& e, const Callstack& stack) {
  e.put<uint64_t>(stack.calls.size());
  for (const CallSiteId& site : stack.calls) {
    e.put(site.function.as_u64());
    e.put<uint32_t>(static_cast<uint32_t>(site.line_number.index()));
    if (const auto* line = std::get_if<LineNumber>(&site.line_number)) {
      e.put(line->value);
    } else {
      e.put(std::get<BytecodeIndex>(site.line_number).value);
    }
  }
  if (stack.cached_callstack_id) {
    e.put_bool(true);
    e.put(stack.cached_callstack_id->first);
    e.put(stack.cached_callstack_id->second);
  } else {
    e.put_bool(false);
  }
}
Callstack decode_callstack(Decoder& d) {
  Callstack stack;
  // The count is bounded by 16 bytes per site before the reserve, so a forged count cannot reserve
  // more than the input could hold.
  const uint64_t count = d.get_count(kCallSiteMin);
  stack.calls.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const FunctionId function = FunctionId::make(d.get<uint64_t>());
    LineNumberInfo line;
    if (d.get_variant(2) == 0) {
      line = LineNumber{d.get<uint32_t>()};
    } else {
      line = BytecodeIndex{d.get<int32_t>()};
    }
    stack.calls.push_back(CallSiteId::make(function, line));
  }
  if (d.get_bool()) {
    // Read into a named value so that the pair's first member is the first u32 on the wire.
    const uint32_t first = d.get<uint32_t>();
    stack.cached_callstack_id = std::pair{first, d.get<uint32_t>()};
  }
  return stack;
}

void encode(Encoder& e, const Linetable& linetable) {
  e.put_bytes(std::string_view(reinterpret_cast<const char*>(linetable.table.data()), linetable.table.size()));
  e.put(linetable.function_line_number);
}
// Copies the bytes out, because get_bytes returns a view into the payload.
Linetable decode_linetable(Decoder& d) {
  Linetable linetable;
  const std::string_view table = d.get_bytes();
  linetable.table.assign(table.begin(), table.end());
  linetable.function_line_number = d.get<int32_t>();
  return linetable;
}

// An allocation or a mapping: the same four fields.
template <class C>
C decode_located(Decoder& d) {
  // Reads the same 36 bytes, in the same order, that encode writes for AddAllocationCommand and
  // AddMmapCommand.
  C c;
  c.pid = ProcessUid{d.get<uint32_t>()};
  c.callstack_fingerprint = decode_fingerprint(d);
  c.address = d.get<uint64_t>();
  c.size = d.get<uint64_t>();
  return c;
}

TrackingCommandEnum decode_command(Decoder& d) {
  // Only the commands without a reply channel ever travel: 0 to 7, and a moved mapping as 10
  // (8 and 9 carry a reply channel).
  const uint32_t index = d.get<uint32_t>();
  // Index 10 is checked before the range test because it lies outside 0 to 7.
  if (index == 10) {
    RemapMmapCommand c;
    c.pid = ProcessUid{d.get<uint32_t>()};
    c.callstack_fingerprint = decode_fingerprint(d);
    c.old_address = d.get<uint64_t>();
    c.old_size = d.get<uint64_t>();
    c.new_address = d.get<uint64_t>();
    c.new_size = d.get<uint64_t>();
    return c;
  }
  // Rejects 8, 9 and everything above 10.
  if (index >= 8) fail_decoding(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 8", index));
  switch (index) {
    case 0:
      return decode_located<AddAllocationCommand>(d);
    case 1: {
      RemoveAllocationCommand c;
      c.pid = ProcessUid{d.get<uint32_t>()};
      c.address = d.get<uint64_t>();
      return c;
    }
    case 2:
      return decode_located<AddMmapCommand>(d);
    case 3: {
      RemoveMmapCommand c;
      c.pid = ProcessUid{d.get<uint32_t>()};
      c.address = d.get<uint64_t>();
      c.size = d.get<uint64_t>();
      return c;
    }
    case 4: {
      RegisterFunctionCommand c;
      c.id = FunctionId::make(d.get<uint64_t>());
      c.filename = std::string(d.get_bytes());
      c.function = std::string(d.get_bytes());
      c.linetable = decode_linetable(d);
      return c;
    }
    case 5: {
      RegisterCallstackCommand c;
      c.fingerprint = decode_fingerprint(d);
      c.callstack = decode_callstack(d);
      return c;
    }
    case 6:
      return ResetCommand{};
    // Only index 7 gets here, because 0 to 6 are handled above and anything else was rejected.
    default: {
      Noop c;
      c.value = d.get<uint64_t>();
      return c;
    }
  }
}

// The layout is the pid, the thread samples (each a thread id, a call stack and a status index
// below 4), and then the native entries.
ProcessPerformanceSample decode_sample(Decoder& d) {
  ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{d.get<uint64_t>()};
  const uint64_t threads = d.get_count(kThreadSampleMin);
  sample.python_thread_callstacks.reserve(threads);
  for (uint64_t i = 0; i < threads; ++i) {
    PythonThreadSample thread;
    thread.tid = performance::ThreadId{d.get<uint64_t>()};
    thread.callstack = decode_callstack(d);
    // The cast stays in range because get_variant(4) only returns 0 to 3.
    thread.status = static_cast<ThreadStatus>(d.get_variant(4));
    sample.python_thread_callstacks.push_back(std::move(thread));
  }
  const uint64_t origins = d.get_count(kNativeEntryMin);
  for (uint64_t i = 0; i < origins; ++i) {
    const FunctionId origin = FunctionId::make(d.get<uint64_t>());
    ThreadStatusCounts counts;
    // Fills the counts in order, which is the order encode writes them.
    for (float& count : counts.counts) count = d.get<float>();
    // A map: a repeated key keeps the last value.
    sample.native_threads[origin] = counts;
  }
  return sample;
}

// After the message, one byte must be 0 or 1 and is discarded; any bytes after it are ignored. A
// payload missing that byte fails with "unexpected end of input".
template <class M, class Body>
Result<M> decode_with_trailer(std::string_view payload, Body body) {
  try {
    Decoder d(payload);
    M message = body(d);
    (void)d.get_bool();
    return message;
  } catch (const DecodeError& e) {
    return fail(e.message);
  }
}

// Recording `start` lets a throw part-way through cut `out` back, so that the frames appended
// before it survive; 40 bytes of earlier frames stay exactly 40 bytes.
template <class M>
Result<void> append(std::string& out, const M& message) {
  const size_t start = out.size();
  try {
    Encoder e(out);
    encode(e, message);
    e.put_bool(true);
  } catch (const EncodeError& e) {
    out.resize(start);
    return fail(e.message);
  }
  return {};
}

}  // namespace

// Any byte other than 0 or 1 is rejected rather than read as true.
bool Decoder::get_bool() {
  const uint8_t byte = get<uint8_t>();
  if (byte > 1) fail_decoding(fmt::format("invalid value: integer `{}`, expected a boolean", byte));
  return byte == 1;
}

// The length is bounded by what is left, and the returned view points into the input, so it is
// valid only while the payload is.
std::string_view Decoder::get_bytes() {
  const uint64_t length = get_count(1);
  return take(length);
}

uint64_t Decoder::get_count(size_t min_size) {
  const uint64_t count = get<uint64_t>();
  // Dividing avoids overflowing count times min_size: with 50 bytes left and a minimum of 16,
  // 50/16 is 3, so 3 is accepted and 4 is rejected. A min_size of 0 disables the check.
  if (min_size != 0 && count > remaining() / min_size) {
    fail_decoding(fmt::format("length {} does not fit in the {} bytes left", count, remaining()));
  }
  return count;
}

uint32_t Decoder::get_variant(uint32_t variants) {
  const uint32_t index = get<uint32_t>();
  if (index >= variants) {
    fail_decoding(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variants));
  }
  return index;
}

std::string_view Decoder::take(size_t n) {
  // Checked before substr, so pos_ never goes past the end of the input.
  if (n > remaining()) fail_decoding("unexpected end of input");
  const std::string_view bytes = input_.substr(pos_, n);
  pos_ += n;
  return bytes;
}

void encode(Encoder& e, const TrackingCommandEnum& command) {
  // The wire index is the alternative's position in TrackingCommandEnum, so decode_command's
  // numbering holds only while that order holds. The three rejected alternatives throw before
  // anything is written.
  std::visit(
      [&e, index = static_cast<uint32_t>(command.index())](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DumpCommand>) {
          throw EncodeError{"the enum variant TrackingCommandEnum::DumpCommand cannot be serialized"};
        } else if constexpr (std::is_same_v<C, GetCurrentAllocatedMemoryCommand>) {
          throw EncodeError{"the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized"};
        } else if constexpr (std::is_same_v<C, ProcessEndedCommand>) {
          throw EncodeError{"the enum variant TrackingCommandEnum::ProcessEndedCommand cannot be serialized"};
        } else {
          e.put(index);
          if constexpr (std::is_same_v<C, AddAllocationCommand> || std::is_same_v<C, AddMmapCommand>) {
            e.put(c.pid.value);
            encode(e, c.callstack_fingerprint);
            e.put(c.address);
            e.put(c.size);
          } else if constexpr (std::is_same_v<C, RemoveAllocationCommand>) {
            e.put(c.pid.value);
            e.put(c.address);
          } else if constexpr (std::is_same_v<C, RemoveMmapCommand>) {
            e.put(c.pid.value);
            e.put(c.address);
            e.put(c.size);
          } else if constexpr (std::is_same_v<C, RegisterFunctionCommand>) {
            e.put(c.id.as_u64());
            e.put_bytes(c.filename);
            e.put_bytes(c.function);
            encode(e, c.linetable);
          } else if constexpr (std::is_same_v<C, RegisterCallstackCommand>) {
            encode(e, c.fingerprint);
            encode(e, c.callstack);
          } else if constexpr (std::is_same_v<C, Noop>) {
            e.put(c.value);
          } else if constexpr (std::is_same_v<C, RemapMmapCommand>) {
            e.put(c.pid.value);
            encode(e, c.callstack_fingerprint);
            e.put(c.old_address);
            e.put(c.old_size);
            e.put(c.new_address);
            e.put(c.new_size);
          }
        }
      },
      command);
}

void encode(Encoder& e, const RunCommandInChild& message) { e.put(message.command_id); }

// The native entries go out in the map's iteration order.
void encode(Encoder& e, const ProcessPerformanceSample& sample) {
  e.put(sample.pid.value);
  e.put<uint64_t>(sample.python_thread_callstacks.size());
  for (const PythonThreadSample& thread : sample.python_thread_callstacks) {
    e.put(thread.tid.value);
    encode(e, thread.callstack);
    e.put<uint32_t>(static_cast<uint32_t>(thread.status));
  }
  e.put<uint64_t>(sample.native_threads.size());
  for (const auto& [origin, counts] : sample.native_threads) {
    e.put(origin.as_u64());
    for (float count : counts.counts) e.put(count);
  }
}

// The outer index is written explicitly: 0 for an update, 1 for a response.
void encode(Encoder& e, const MessageFromChild& message) {
  if (const auto* update = std::get_if<UpdateFromChild>(&message)) {
    e.put<uint32_t>(0);
    encode(e, update->command);
  } else {
    // Anything that is not an UpdateFromChild is taken to be a Response.
    const Response& response = std::get<Response>(message);
    e.put<uint32_t>(1);
    e.put(response.command_id);
    encode(e, response.response);
  }
}

Result<void> append_payload(std::string& out, const RunCommandInChild& message) { return append(out, message); }
Result<void> append_payload(std::string& out, const MessageFromChild& message) { return append(out, message); }

// The payload is one u64 command id followed by the trailer.
Result<RunCommandInChild> decode_run_command(std::string_view payload) {
  return decode_with_trailer<RunCommandInChild>(payload, [](Decoder& d) { return RunCommandInChild{d.get<uint64_t>()}; });
}

// A response body is always decoded as a performance sample.
Result<MessageFromChild> decode_message_from_child(std::string_view payload) {
  return decode_with_trailer<MessageFromChild>(payload, [](Decoder& d) -> MessageFromChild {
    if (d.get_variant(2) == 0) return UpdateFromChild{decode_command(d)};
    Response response;
    response.command_id = d.get<uint64_t>();
    response.response = decode_sample(d);
    return response;
  });
}

}  // namespace kestrivan::ipc
