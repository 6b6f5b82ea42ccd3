// A fuzz target for the decoder, and a bounded run of it: mutated valid frames and random bytes go
// through the frame reader and both decoders. Under the sanitizers any out-of-bounds read, overflow
// or oversized allocation fails the run; otherwise every input must decode or fail cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "ipc/codec.h"
#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrivan::ipc;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)decode_message_from_child(input);
  (void)decode_run_command(input);
  FrameReader reader;
  // Fed in two pieces, as a stream would deliver it.
  reader.feed(input.substr(0, size / 2));
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto next = reader.next();
      if (!next || !*next) break;
      auto decoded = decode_message_from_child(**next);
      if (decoded && std::holds_alternative<UpdateFromChild>(*decoded)) {
        // A command that decodes encodes again to the same bytes, up to the trailing boolean. (A
        // sample's map may come back in another order, so responses are left out.)
        std::string again;
        if (append_payload(again, *decoded)) {
          if (again.size() > next->value().size() || next->value().substr(0, again.size() - 1) != again.substr(0, again.size() - 1)) {
            __builtin_trap();
          }
        }
      }
    }
    reader.feed(input.substr(size / 2));
  }
  return 0;
}

namespace kestrivan::ipc {
namespace {

std::string seed_frames() {
  std::string out;
  performance::ProcessPerformanceSample sample;
  sample.pid = performance::ProcessUid{7};
  sample.python_thread_callstacks.push_back(
      {performance::ThreadId{1},
       Callstack::from_vec({CallSiteId::make(FunctionId::make(3), LineNumber{10}),
                            CallSiteId::make(FunctionId::make(4), BytecodeIndex{2})}),
       performance::ThreadStatus::Running});
  sample.native_threads[FunctionId::make(2)] = {};
  (void)append_frame(out, MessageFromChild{Response{1, sample}});
  (void)append_frame(out, MessageFromChild{UpdateFromChild{RegisterFunctionCommand{FunctionId::make(1), "f.py", "g", Linetable{{1, 2}, 3}}}});
  (void)append_frame(out, MessageFromChild{UpdateFromChild{RegisterCallstackCommand{{1, 2}, sample.python_thread_callstacks[0].callstack}}});
  (void)append_frame(out, MessageFromChild{UpdateFromChild{AddAllocationCommand{ProcessUid{1}, {2, 3}, 4, 5}}});
  (void)append_frame(out, MessageFromChild{UpdateFromChild{ResetCommand{}}});
  return out;
}

TEST(DecoderFuzz, MutatedFramesDecodeOrFailCleanly) {
  std::mt19937_64 rng(0x5eed);
  const std::string seed = seed_frames();
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < stop && runs < 200000) {
    std::string input = seed;
    const int mutations = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < mutations; ++m) {
      const size_t at = rng() % input.size();
      switch (rng() % 5) {
        case 0: input[at] = static_cast<char>(rng()); break;
        case 1: input[at] = static_cast<char>(0xff); break;
        case 2: input.erase(at, rng() % 16); break;
        case 3: input.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        default: input.resize(at); break;
      }
      if (input.empty()) input.assign(1, '\x01');  // g++ 12 at -O3 sees a bogus overlap in = "\x01"
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  // Random bytes from scratch too.
  for (int i = 0; i < 2000; ++i) {
    std::string input(rng() % 200, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  EXPECT_GT(runs, 1000u);
}

}  // namespace
}  // namespace kestrivan::ipc
