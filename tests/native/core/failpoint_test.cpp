#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "core/broken.h"
#include "core/failpoint.h"
#include "core/panic.h"

namespace kestrivan {
namespace {

TEST(Failpoint, Decision) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O armed, preinit;
    bool hook, fires;
  } cases[] = {
      {"a", std::nullopt, std::nullopt, true, false},
      {"a", O("a"), std::nullopt, false, false},  // armed: silent before the hook exists
      {"a", O("a"), std::nullopt, true, true},
      {"b", O("a"), std::nullopt, true, false},
      {"b", O("a"), O("b"), false, false},  // armed silences preinit too until the hook exists
      {"b", O("a"), O("b"), true, true},
      {"b", std::nullopt, O("b"), false, true},  // preinit alone fires from the start
      {"c", std::nullopt, O("b"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failpoint_fires(c.name, c.armed, c.preinit, c.hook), c.fires)
        << c.name << " armed=" << c.armed.value_or("-") << " preinit=" << c.preinit.value_or("-") << " hook=" << c.hook;
  }
}

std::atomic<int> on_broken_calls{0};

// The only test in this binary that installs the hook and reads the fault-injection variables.
TEST(Failpoint, FiresOnceHookInstalledAndBreaksProfilingOnce) {
  ::setenv("KESTRIVAN_FAILPOINT", "dump_command", 1);
  ::setenv("KESTRIVAN_FAILPOINT_PREINIT", "run_state_thread", 1);
  PROFILING_BROKEN.set_on_broken([]() noexcept { ++on_broken_calls; });

  EXPECT_NO_THROW(failpoint("run_state_thread"));
  EXPECT_NO_THROW(failpoint("dump_command"));
  EXPECT_FALSE(PROFILING_BROKEN.is_broken());

  install_panic_hook();
  // Variables are read once per process: changing them now has no effect.
  ::setenv("KESTRIVAN_FAILPOINT", "other", 1);
  try {
    failpoint("dump_command");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Failpoint injected: dump_command");
  }
  EXPECT_TRUE(PROFILING_BROKEN.is_broken());

  // A second panic, on another thread, does not react to breaking again.
  std::thread([] { EXPECT_THROW(panic("again"), Panic); }).join();
  EXPECT_EQ(on_broken_calls.load(), 1);
}

}  // namespace
}  // namespace kestrivan
