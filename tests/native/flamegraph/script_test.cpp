// The image's script, run by node against a stand-in DOM (script_harness.js).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "flamegraph/flamegraph.h"

namespace kestrivan::flamegraph {
namespace {

namespace fs = std::filesystem;

// Writes the image to a temporary file, runs node on the harness with the image path and the
// scenario name, and returns the combined stdout and stderr. A nonzero status is prefixed with
// "exit N:", so a failed run can never equal "ok\n".
std::string run_scenario(const std::string& svg, const std::string& scenario) {
  const fs::path dir = fs::path(::testing::TempDir()) / "kv_flamegraph_script";
  fs::create_directories(dir);
  const fs::path image = dir / (scenario + ".svg");
  const fs::path result = dir / (scenario + ".out");
  // The temporary ofstream is flushed and closed at the end of this statement, before node opens
  // the file.
  std::ofstream(image, std::ios::binary) << svg;
  // The harness is found next to this source file through __FILE__, so the source tree must be
  // present when the tests run.
  const fs::path harness = fs::path(__FILE__).parent_path() / "script_harness.js";
  const std::string cmd =
      "node '" + harness.string() + "' '" + image.string() + "' " + scenario + " > '" + result.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::stringstream out;
  out << std::ifstream(result).rdbuf();
  return status == 0 ? out.str() : "exit " + std::to_string(status) + ": " + out.str();
}

class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where node cannot be found on the path.
    if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(Script, HoverZoomSearchAndUrlState) {
  Options o;
  o.font_size = 16;
  o.frame_height = 22;
  std::string svg;
  ASSERT_TRUE(render(std::string_view("main;foo 3\nmain;bar 1\n"), o, svg).has_value());
  // The three scenarios share one image rendered with the straight default.
  for (const char* scenario : {"interact", "restore", "zoom_disabled"}) EXPECT_EQ(run_scenario(svg, scenario), "ok\n") << scenario;

  o.direction = Direction::Inverted;
  // A string, not a literal: g++ 12 at -O3 sees a bogus overlap in optional<string> = "S".
  o.subtitle = std::string("S");
  ASSERT_TRUE(render(std::string_view("main;foo 3\nmain;bar 1\n"), o, svg).has_value());
  EXPECT_EQ(run_scenario(svg, "inverted"), "ok\n");
}

}  // namespace
}  // namespace kestrivan::flamegraph
