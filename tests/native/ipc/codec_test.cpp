// The wire format, byte for byte, and what decoding refuses.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "ipc/codec.h"
#include "ipc/frame.h"

namespace kestrivan::ipc {
namespace {

// Gives each byte two lowercase hex digits, separated by single spaces; for example the bytes
// 0x0a, 0xff give "0a ff". Tests compare these strings so a mismatch prints readable bytes.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Inverse of hex: it skips any spaces, so the double spaces in the expected strings are only for
// reading, and it parses two characters at a time. The loop stops when fewer than two characters
// remain, so a lone trailing digit is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Encodes a message as a whole frame. A failure is recorded as a test failure, and the string that
// was appended to is still returned.
template <class M>
std::string frame_of(const M& message) {
  std::string out;
  EXPECT_TRUE(append_frame(out, message));
  return out;
}

// A fixed sample: one Python thread whose call stack has two sites, one by line number and one by
// a negative bytecode index, plus one native-thread entry with two status counts. The "response"
// byte example pins its encoding, so changing any field here means changing those bytes.
performance::ProcessPerformanceSample sample() {
  performance::ProcessPerformanceSample s;
  s.pid = performance::ProcessUid{42};
  s.python_thread_callstacks.push_back(
      {performance::ThreadId{9},
       Callstack::from_vec({CallSiteId::make(FunctionId::make(3), LineNumber{10}),
                            CallSiteId::make(FunctionId::make(4), BytecodeIndex{-2})}),
       performance::ThreadStatus::Waiting});
  performance::ThreadStatusCounts counts;
  counts[performance::ThreadStatus::Running] = 1.0f;
  counts[performance::ThreadStatus::Other] = 2.0f;
  s.native_threads[FunctionId::make(5)] = counts;
  return s;
}

struct ByteExample {
  const char* name;
  std::string frame;
  const char* expected;
};

// Pins the exact wire bytes of one frame per message shape. Any change to field order, integer
// widths or variant numbering in the encoder fails here.
TEST(Codec, FramesMatchTheFixedBytes) {
  const ByteExample examples[] = {
      {"command id 5", frame_of(RunCommandInChild{5}), "09 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00 01"},
      {"reset", frame_of(MessageFromChild{UpdateFromChild{ResetCommand{}}}),
       "09 00 00 00 00 00 00 00  00 00 00 00 06 00 00 00 01"},
      {"noop", frame_of(MessageFromChild{UpdateFromChild{Noop{0x0102}}}),
       "11 00 00 00 00 00 00 00  00 00 00 00 07 00 00 00 02 01 00 00 00 00 00 00 01"},
      {"remove allocation",
       frame_of(MessageFromChild{UpdateFromChild{RemoveAllocationCommand{ProcessUid{7}, 0x1122334455667788}}}),
       "15 00 00 00 00 00 00 00  00 00 00 00 01 00 00 00 07 00 00 00 88 77 66 55 44 33 22 11 01"},
      {"add allocation",
       frame_of(MessageFromChild{UpdateFromChild{AddAllocationCommand{ProcessUid{1}, {2, 3}, 4, 5}}}),
       "2d 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 "
       "00 00 04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 01"},
      {"register function",
       frame_of(MessageFromChild{UpdateFromChild{RegisterFunctionCommand{FunctionId::make(6), "a.py", "f",
                                                                         Linetable{{0xAB}, -1}}}}),
       "33 00 00 00 00 00 00 00  00 00 00 00 04 00 00 00 06 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 61 2e 70 "
       "79 01 00 00 00 00 00 00 00 66 01 00 00 00 00 00 00 00 ab ff ff ff ff 01"},
      {"response",
       frame_of(MessageFromChild{Response{3, sample()}}),
       "72 00 00 00 00 00 00 00  01 00 00 00 03 00 00 00 00 00 00 00 2a 00 00 00 00 00 00 00 01 00 00 00 00 00 "
       "00 00 09 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 0a 00 00 00 04 "
       "00 00 00 00 00 00 00 01 00 00 00 fe ff ff ff 00 01 00 00 00 01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 "
       "00 00 00 80 3f 00 00 00 00 00 00 00 00 00 00 00 40 01"},
  };
  // Both sides go through hex, so unhex normalizes the spacing and a failure prints both byte
  // strings.
  for (const ByteExample& example : examples) {
    EXPECT_EQ(hex(example.frame), hex(unhex(example.expected))) << example.name;
  }
}

// A round trip for each command variant that can be encoded. Noop at UINT64_MAX, a filename with
// bytes above 0x7f, an empty function name and a mapping with every field set test the edges.
TEST(Codec, EveryCommandComesBackAsSent) {
  const TrackingCommandEnum commands[] = {
      AddAllocationCommand{ProcessUid{1}, {2, 3}, 4, 5},
      RemoveAllocationCommand{ProcessUid{6}, 7},
      AddMmapCommand{ProcessUid{8}, {9, 10}, 11, 12},
      RemoveMmapCommand{ProcessUid{13}, 14, 15},
      RegisterFunctionCommand{FunctionId::make(16), "dir/\xC3\xA9.py", "", Linetable{{1, 2, 3}, 17}},
      RegisterCallstackCommand{{18, 19}, sample().python_thread_callstacks[0].callstack},
      ResetCommand{},
      Noop{UINT64_MAX},
      RemapMmapCommand{ProcessUid{20}, {21, 22}, 23, 24, 25, 26},
  };
  for (const TrackingCommandEnum& command : commands) {
    std::string payload;
    ASSERT_TRUE(append_payload(payload, MessageFromChild{UpdateFromChild{command}}));
    auto decoded = decode_message_from_child(payload);
    ASSERT_TRUE(decoded) << decoded.error().full();
    const TrackingCommandEnum& back = std::get<UpdateFromChild>(*decoded).command;
    // The variant index must match first; otherwise re-encoding could give equal bytes from a
    // different alternative.
    ASSERT_EQ(back.index(), command.index());
    // Encoding is deterministic, so equal bytes mean equal values.
    std::string again;
    ASSERT_TRUE(append_payload(again, MessageFromChild{UpdateFromChild{back}}));
    EXPECT_EQ(hex(again), hex(payload));
  }
}

// A response is checked field by field rather than by re-encoding, and the native-thread map is
// checked by key lookup, so the order of its entries does not matter.
TEST(Codec, ResponseComesBackAsSent) {
  std::string payload;
  ASSERT_TRUE(append_payload(payload, MessageFromChild{Response{77, sample()}}));
  auto decoded = decode_message_from_child(payload);
  ASSERT_TRUE(decoded);
  const Response& response = std::get<Response>(*decoded);
  EXPECT_EQ(response.command_id, 77u);
  EXPECT_EQ(response.response.pid.value, 42u);
  ASSERT_EQ(response.response.python_thread_callstacks.size(), 1u);
  EXPECT_EQ(response.response.python_thread_callstacks[0].callstack, sample().python_thread_callstacks[0].callstack);
  EXPECT_EQ(response.response.python_thread_callstacks[0].status, performance::ThreadStatus::Waiting);
  EXPECT_EQ(response.response.native_threads.at(FunctionId::make(5)), sample().native_threads.at(FunctionId::make(5)));
}

// Commands that expect a reply have no wire form. Both must fail with a message naming the
// variant, and the "x" already in the buffer must be left as it was.
TEST(Codec, ReplyCarryingCommandsCannotBeEncoded) {
  std::string payload = "x";
  auto dump = append_payload(payload, MessageFromChild{UpdateFromChild{DumpCommand{}}});
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().full(), "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  auto query = append_payload(payload, MessageFromChild{UpdateFromChild{GetCurrentAllocatedMemoryCommand{}}});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().full(),
            "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  EXPECT_EQ(payload, "x");
  std::string frames = "y";
  // append_frame fails the same way, and it must also leave the existing "y" untouched, without
  // adding a partial header.
  EXPECT_FALSE(append_frame(frames, MessageFromChild{UpdateFromChild{DumpCommand{}}}));
  EXPECT_EQ(frames, "y");
}

// decode_run_command reads only its own fields and ignores the bytes after them, so extra input is
// not an error.
TEST(Codec, TrailingBytesAfterThePairAreAccepted) {
  auto decoded = decode_run_command(unhex("05 00 00 00 00 00 00 00 01 ff ff 00"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->command_id, 5u);
}

struct BadPayload {
  const char* name;
  const char* bytes;
  const char* error;
};

// Each corrupt payload must fail with its exact message. In the length cases the claimed count is
// checked against the bytes that remain, so a huge count is refused without allocating anything
// for it.
TEST(Codec, CorruptPayloadsAreErrorsNotAllocations) {
  const BadPayload cases[] = {
      {"empty", "", "unexpected end of input"},
      {"no trailing boolean", "00 00 00 00 06 00 00 00", "unexpected end of input"},
      {"trailing boolean 2", "00 00 00 00 06 00 00 00 02", "invalid value: integer `2`, expected a boolean"},
      {"message variant 2", "02 00 00 00 01", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"command variant 8 (the dump)", "00 00 00 00 08 00 00 00 01",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"string longer than the frame", "00 00 00 00 04 00 00 00 06 00 00 00 00 00 00 00 ff ff ff ff ff ff ff 7f 61",
       "length 9223372036854775807 does not fit in the 1 bytes left"},
      {"frame count beyond the frame", "00 00 00 00 05 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
       "length 1152921504606846976 does not fit in the 17 bytes left"},
      {"thread count beyond the frame", "01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
       "ff ff ff ff ff ff ff ff 00", "length 18446744073709551615 does not fit in the 1 bytes left"},
      {"line variant 2", "00 00 00 00 05 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 "
       "00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 01",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"cache slot tag 3", "00 00 00 00 05 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 03 01", "invalid value: integer `3`, expected a boolean"},
  };
  // These are bare payloads with no frame header, so they go straight to the decoder without a
  // FrameReader.
  for (const BadPayload& c : cases) {
    auto decoded = decode_message_from_child(unhex(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().full(), c.error) << c.name;
  }
}

// Feeds the stream one byte at a time. next() gives an error, an empty optional while a frame is
// incomplete, or a complete payload.
TEST(FrameReader, ReassemblesFramesArrivingByteByByte) {
  std::string stream = frame_of(RunCommandInChild{1}) + frame_of(RunCommandInChild{2}) + frame_of(RunCommandInChild{3});
  FrameReader reader;
  std::vector<uint64_t> ids;
  for (char byte : stream) {
    reader.feed(std::string_view(&byte, 1));
    auto next = reader.next();
    ASSERT_TRUE(next);
    if (*next) {
      auto decoded = decode_run_command(**next);
      ASSERT_TRUE(decoded);
      ids.push_back(decoded->command_id);
      // Nothing of the next frame has arrived when one completes.
      EXPECT_EQ(reader.pending(), 0u);
    }
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
}

// 10000 frames arrive in a single feed and must come out in order. Once all are taken, next()
// succeeds with an empty optional.
TEST(FrameReader, ManyFramesInOneChunkComeOutInOrder) {
  std::string stream;
  for (uint64_t i = 0; i < 10000; ++i) ASSERT_TRUE(append_frame(stream, RunCommandInChild{i}));
  FrameReader reader;
  reader.feed(stream);
  for (uint64_t i = 0; i < 10000; ++i) {
    auto next = reader.next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(decode_run_command(**next)->command_id, i);
  }
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Builds an 8-byte header in host byte order: the claimed length, then a zero second word.
// FramesClaimingDescriptorsAreRefused shows that a frame whose header claims descriptors is
// refused.
std::string header_of(uint32_t claimed_length) {
  const uint32_t header[2] = {claimed_length, 0};
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// At exactly kMaxFramePayload the reader keeps buffering; any length above it is refused from the
// header alone, before the payload arrives.
TEST(FrameReader, ClaimedLengthsUpToTheLimitWaitAndLongerOnesAreRefused) {
  // Up to the limit, a claimed length waits for its bytes: memory grows only with what arrives.
  FrameReader waiting;
  waiting.feed(header_of(kMaxFramePayload) + "\x01\x02");
  auto next = waiting.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  // The 8 header bytes plus 2 payload bytes give 10.
  EXPECT_EQ(waiting.pending(), 10u);

  // Both the first value over the limit and the largest 32-bit value must be refused, with the
  // claimed size in the message.
  for (const uint32_t claimed : {kMaxFramePayload + 1, uint32_t{0xffffffff}}) {
    FrameReader reader;
    reader.feed(header_of(claimed) + "\x01\x02");
    auto refused = reader.next();
    ASSERT_FALSE(refused) << claimed;
    EXPECT_EQ(refused.error().full(),
              fmt::format("frame of {} bytes is longer than the limit of {}", claimed, kMaxFramePayload));
  }
}

TEST(FrameReader, AMessageLongerThanTheLimitIsNotSent) {
  performance::ProcessPerformanceSample sample;
  sample.python_thread_callstacks.resize(1);
  // Each call takes more than 8 bytes: enough calls to pass the limit.
  sample.python_thread_callstacks[0].callstack.calls.resize(kMaxFramePayload / 8 + 1);
  std::string out = "before";
  auto appended = append_frame(out, MessageFromChild{Response{1, std::move(sample)}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().full(), "message too large for one frame");
  // The refused message leaves the output exactly as it was: no header and no partial payload.
  EXPECT_EQ(out, "before");
}

TEST(FrameReader, FramesClaimingDescriptorsAreRefused) {
  FrameReader reader;
  reader.feed(unhex("01 00 00 00 01 00 00 00 01"));
  auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().full(), "unexpected file descriptors in frame: 1");
}

}  // namespace
}  // namespace kestrivan::ipc
