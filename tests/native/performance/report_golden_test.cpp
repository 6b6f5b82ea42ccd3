// The runtime report files of one fixed recorded state, byte for byte against files written by an
// earlier renderer: how the texts are produced may change, the files may not.
// KV_WRITE_GOLDEN=<path> writes the files there instead of comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes.h"
#include "performance/report_graphics.h"

namespace kestrivan::performance {
namespace {

using testing::FakeFunctions;
using testing::FileSink;

std::string source_line(std::string_view filename, uint32_t line) {
  if (filename == "/src/job.py") return fmt::format("    step_{}(x; y)\t# line {}  ", line, line);
  if (filename == "/src/lib.py" && line % 3 != 0) return fmt::format("\treturn helper({})", line);
  return "";
}

// at makes a call site with a line number, and at_offset makes one with a bytecode index, which
// clean later resolves to a line.
CallSiteId at(uint64_t function, uint32_t line) { return CallSiteId::make(FunctionId::make(function), LineNumber{line}); }
CallSiteId at_offset(uint64_t function, int32_t offset) {
  return CallSiteId::make(FunctionId::make(function), BytecodeIndex{offset});
}

// Each call allocates a new stack, so equal contents still give distinct pointers.
SharedCallstack shared(std::vector<CallSiteId> calls) {
  return std::make_shared<const Callstack>(Callstack::from_vec(std::move(calls)));
}

// Drops the launcher's frames (function 9) before the program's and resolves offsets to lines.
Callstack clean(const Callstack& recorded) {
  std::vector<CallSiteId> out;
  // started flips at the first frame that is not function 9; frames of function 9 deeper in the
  // stack are kept.
  bool started = false;
  for (const CallSiteId& site : recorded.calls) {
    if (!started && site.function == FunctionId::make(9)) continue;
    started = true;
    if (const auto* offset = std::get_if<BytecodeIndex>(&site.line_number)) {
      out.push_back(at(site.function.as_u64(), static_cast<uint32_t>(offset->value / 2 + 1)));
    } else {
      out.push_back(site);
    }
  }
  return Callstack::from_vec(std::move(out));
}

// Function 77 is left out, so the stack that uses it gets the "UNKNOWN" names.
FakeFunctions functions() {
  FakeFunctions f;
  f.add(1, {"<module>", "/src/job.py", "job.py"});
  f.add(2, {"main", "/src/job.py", "job.py"});
  f.add(3, {"work", "/src/lib.py", "lib/lib.py"});
  f.add(4, {"wait", "/src/lib.py", "lib/lib.py"});
  f.add(5, {"deep", "/src/lib.py", "lib/lib.py"});
  f.add(9, {"run", "/kv/_run.py", "kestrivan/_run.py"});
  return f;
}

std::string all_files(const FileSink& sink) {
  std::string out;
  // Each file appears in write order under a header "=== path (size bytes)", the same layout as
  // the golden file.
  for (const auto& [path, bytes] : sink.files) out += fmt::format("=== {} ({} bytes)\n{}\n", path, bytes.size(), bytes);
  return out;
}

TEST(ReportGolden, RuntimeFilesOfAFixedStateAreUnchanged) {
  // The provider is global, so it is cleared once the files are rendered.
  set_source_line_provider(&source_line);
  const FakeFunctions names = functions();
  const CallstackCleaner cleaner = clean;

  std::vector<CallSiteId> deep_calls{at(9, 1), at(1, 3), at(2, 20)};
  for (uint32_t i = 0; i < 40; ++i) deep_calls.push_back(at(5, 10 + i % 4));
  const SharedCallstack busy = shared({at(9, 1), at(1, 3), at(2, 10), at(3, 5)});
  const SharedCallstack busy_again = shared({at(9, 1), at(1, 3), at(2, 10), at(3, 5)});  // equal, not shared
  const SharedCallstack busy_by_offset = shared({at(9, 1), at(1, 3), at(2, 10), at_offset(3, 8)});  // cleans alike
  const SharedCallstack waiting = shared({at(9, 1), at(1, 4), at(2, 11), at(4, 7)});
  const SharedCallstack deep = shared(deep_calls);
  // After cleaning, this stack is empty, since its only frame is the launcher's.
  const SharedCallstack launcher_only = shared({at(9, 1)});
  const SharedCallstack unknown = shared({at(1, 3), at(77, 2)});

  using E = CallstackWithStatus;
  // These mark entries before a thread's first sample and after it has ended.
  const E unstarted = LifecycleDefault<E>::unstarted();
  const E dead = LifecycleDefault<E>::dead();
  const ProcessUid parent{100}, child{200};
  CallstackTimeline timelines;
  // Each timeline has 8 entries at period 2.
  timelines.period = 2;
  // This child thread runs for four entries and is dead for the rest.
  timelines.timelines.emplace(
      ThreadKey{child, ThreadId{201}},
      std::vector<E>{E::sampled(deep, ThreadStatus::Running), E::sampled(deep, ThreadStatus::Running),
                     E::sampled(busy, ThreadStatus::Running), E::sampled(waiting, ThreadStatus::Waiting), dead, dead,
                     dead, dead});
  // The main thread also has a sample with a null stack and one with only the launcher's frame.
  timelines.timelines.emplace(
      ThreadKey{parent, ThreadId{100}},
      std::vector<E>{unstarted, E::sampled(busy, ThreadStatus::Running), E::sampled(busy, ThreadStatus::Running),
                     E::sampled(busy, ThreadStatus::Waiting), E::sampled(busy_again, ThreadStatus::Running),
                     E::sampled(busy_by_offset, ThreadStatus::Running), E::sampled(nullptr, ThreadStatus::Other),
                     E::sampled(launcher_only, ThreadStatus::Uninterruptible)});
  // Thread 102 is first seen at entry 3.
  timelines.timelines.emplace(
      ThreadKey{parent, ThreadId{102}},
      std::vector<E>{unstarted, unstarted, unstarted, E::sampled(unknown, ThreadStatus::Other),
                     E::sampled(deep, ThreadStatus::Waiting), E::sampled(deep, ThreadStatus::Waiting),
                     E::sampled(busy, ThreadStatus::Running), dead});
  NativeTimeline natives;
  natives.period = 2;
  // A single native timeline for function 9 in the parent, with the same counts in each of its 8
  // entries.
  natives.timelines.emplace(NativeKey{parent, FunctionId::make(9)},
                            std::vector<ThreadStatusCounts>(8, ThreadStatusCounts{{1, 2, 0, 0}}));

  // Keys are stack pointer and status, so busy and busy_by_offset count apart even though they
  // clean alike.
  FlamegraphCounts counts;
  counts[{busy, ThreadStatus::Running}] = 30;
  counts[{busy_by_offset, ThreadStatus::Running}] = 12;
  counts[{busy, ThreadStatus::Waiting}] = 4;
  counts[{waiting, ThreadStatus::Waiting}] = 25;
  counts[{deep, ThreadStatus::Running}] = 20;
  counts[{deep, ThreadStatus::Waiting}] = 9;
  counts[{launcher_only, ThreadStatus::Uninterruptible}] = 3;
  counts[{unknown, ThreadStatus::Other}] = 1;

  FileSink sink;
  // Flamegraphs go to the sink before the timelines, which fixes the file order the golden file
  // expects.
  ASSERT_TRUE(dump_flamegraphs(counts, sink.writer(), names, cleaner));
  auto elements = dump_timelines(timelines, natives, sink.writer(), names, cleaner);
  ASSERT_TRUE(elements) << elements.error().full();
  set_source_line_provider(nullptr);
  const std::string produced = all_files(sink);

  if (const char* target = std::getenv("KV_WRITE_GOLDEN")) {
    // Binary mode writes the bytes exactly as produced.
    std::ofstream(target, std::ios::binary) << produced;
    GTEST_SKIP() << "golden files written to " << target;
  }
  // The golden file is found next to this source through __FILE__.
  const auto golden_path = std::filesystem::path(__FILE__).parent_path() / "golden" / "runtime_report.txt";
  std::ifstream golden(golden_path, std::ios::binary);
  ASSERT_TRUE(golden) << golden_path;
  std::stringstream expected;
  expected << golden.rdbuf();
  // Compared file by file first, so a difference names its file.
  for (const auto& [path, bytes] : sink.files) {
    // The header is matched only up to the size, so a file whose length changed is still found and
    // its bytes compared.
    const std::string header = fmt::format("=== {} (", path);
    const std::size_t at_header = expected.str().find(header);
    ASSERT_NE(at_header, std::string::npos) << path;
    // The body starts after the header's newline; just as many bytes as were produced are
    // compared.
    const std::size_t body = expected.str().find('\n', at_header) + 1;
    EXPECT_EQ(expected.str().substr(body, bytes.size()), bytes) << path;
  }
  // The whole comparison also catches wrong sizes, a different order and files that were not
  // produced.
  EXPECT_EQ(produced, expected.str());
}

}  // namespace
}  // namespace kestrivan::performance
