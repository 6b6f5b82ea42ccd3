#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "performance/fakes.h"
#include "report/speedscope.h"

namespace kestrivan::report {
namespace {

using performance::FlamegraphKey;
using performance::ThreadId;
using performance::ThreadSamples;
using performance::ThreadStatus;
using performance::testing::FakeFunctions;
using performance::testing::identity_cleaner;
using performance::testing::stack;

// Threads that share a stack share its frames; each sample ends in its state's marker; names that
// are not UTF-8 still give valid JSON.
TEST(Speedscope, ThreadsAndMemoryShareFramesAndKeepTheirWeights) {
  FakeFunctions functions;
  functions.add(1, {"main", "/src/job.py", "job.py"});
  functions.add(2, {"load\xff", "/src/io.py", "io.py"});
  auto loading = std::make_shared<const Callstack>(stack({{1, 10}, {2, 4}}));
  auto empty = std::make_shared<const Callstack>(Callstack::make());
  const std::vector<ThreadSamples> threads = {
      {{performance::ProcessUid{7}, ThreadId{7}},
       {{FlamegraphKey{loading, ThreadStatus::Running}, 3}, {FlamegraphKey{empty, ThreadStatus::Waiting}, 1}}},
      {{performance::ProcessUid{7}, ThreadId{9}}, {{FlamegraphKey{loading, ThreadStatus::Waiting}, 2}}},
  };
  SpeedscopeDocument document("Kestrivan profile of job \"nightly\"");
  add_runtime_profiles(document, threads, functions, identity_cleaner());
  add_memory_profile(document, "Peak tracked memory usage (1.0 MiB)", {{*loading, 1048000}, {Callstack::make(), 576}},
                     functions);
  const auto json = nlohmann::json::parse(document.to_json());

  EXPECT_EQ(json["$schema"], "https://www.speedscope.app/file-format-schema.json");
  EXPECT_EQ(json["name"], "Kestrivan profile of job \"nightly\"");
  EXPECT_EQ(json["activeProfileIndex"], 0);
  std::vector<std::string> frames;
  for (const auto& frame : json["shared"]["frames"]) {
    frames.push_back(frame.contains("file") ? fmt::format("{}:{} ({})", frame["file"].get<std::string>(),
                                                           frame["line"].get<int>(), frame["name"].get<std::string>())
                                            : frame["name"].get<std::string>());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"job.py:10 (main)", "io.py:4 (load\uFFFD)", "\u27A4 CPU \u27A4",
                                              "[No Python stack]", "\u29D7 Waiting \u29D7"}));

  const auto& profiles = json["profiles"];
  ASSERT_EQ(profiles.size(), 3u);
  struct Expected {
    std::string name, unit;
    std::vector<std::vector<int>> samples;
    std::vector<uint64_t> weights;
  };
  const std::vector<Expected> expected = {
      {"Process 7 thread 7", "milliseconds", {{0, 1, 2}, {3, 4}}, {141, 47}},
      {"Process 7 thread 9", "milliseconds", {{0, 1, 4}}, {94}},
      {"Peak tracked memory usage (1.0 MiB)", "bytes", {{0, 1}, {3}}, {1048000, 576}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& profile = profiles[i];
    EXPECT_EQ(profile["type"], "sampled");
    EXPECT_EQ(profile["name"], expected[i].name);
    EXPECT_EQ(profile["unit"], expected[i].unit);
    EXPECT_EQ(profile["samples"].get<std::vector<std::vector<int>>>(), expected[i].samples);
    EXPECT_EQ(profile["weights"].get<std::vector<uint64_t>>(), expected[i].weights);
    uint64_t total = 0;
    for (uint64_t w : expected[i].weights) total += w;
    EXPECT_EQ(profile["startValue"], 0);
    EXPECT_EQ(profile["endValue"], total);
  }
}

TEST(Speedscope, NoDataGivesEmptyButValidProfiles) {
  FakeFunctions functions;
  SpeedscopeDocument document("empty");
  add_runtime_profiles(document, {}, functions, identity_cleaner());
  add_memory_profile(document, "Peak tracked memory usage (0.0 MiB)", {}, functions);
  const auto json = nlohmann::json::parse(document.to_json());
  EXPECT_TRUE(json["shared"]["frames"].empty());
  ASSERT_EQ(json["profiles"].size(), 1u);
  EXPECT_TRUE(json["profiles"][0]["samples"].empty());
  EXPECT_TRUE(json["profiles"][0]["weights"].empty());
  EXPECT_EQ(json["profiles"][0]["endValue"], 0);
}

}  // namespace
}  // namespace kestrivan::report
