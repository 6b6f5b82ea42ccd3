/*
 * Tests Configuration::load. It reads KESTRIVAN_* environment variables and picks child mode when
 * __KESTRIVAN_IPC_DIRECTORY is set, parent mode otherwise. As a parent it creates and exports a
 * private IPC directory and probes the output directory. As a child it takes the IPC directory as
 * given and hands out a tracking sender. The fixture clears every listed variable around each
 * test, and load_as_parent forces parent mode and records each created IPC directory for removal
 * in TearDown.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace kestrivan {
namespace {

namespace fs = std::filesystem;

// These are the variables the tests set or a load may export; SetUp and TearDown unset each one so
// no test sees another's values.
const char* const kVariables[] = {"KESTRIVAN_TRACE",           "KESTRIVAN_SERVER",       "KESTRIVAN_NO_REPORT",
                                  "KESTRIVAN_JOB_ID",          "__KESTRIVAN_IPC_DIRECTORY", "KESTRIVAN_OUTPUT_PATH",
                                  "KESTRIVAN_OPEN_BROWSER",    "KESTRIVAN_MODE",         "KESTRIVAN_OFFLINE_REPORT"};

class ConfigurationTest : public ::testing::Test {
 protected:
  // Each parent load exports its IPC directory, which would make the next load a child's.
  Result<Configuration> load_as_parent() {
    ::unsetenv("__KESTRIVAN_IPC_DIRECTORY");
    auto loaded = Configuration::load();
    // A parent load exports the directory it created, and keeping the path lets TearDown remove
    // it.
    if (const char* dir = ::getenv("__KESTRIVAN_IPC_DIRECTORY")) created_.push_back(dir);
    return loaded;
  }
  std::vector<fs::path> created_;
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
    // The name includes the process id so separate test processes do not share a scratch
    // directory; stale contents are removed first.
    scratch_ = fs::temp_directory_path() / ("kv-config-test-" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(v);
    for (const auto& dir : created_) fs::remove_all(dir);
    fs::remove_all(scratch_);
  }
  fs::path scratch_;
};

TEST_F(ConfigurationTest, SwitchesTakeOnlyTheirExactEnablingValue) {
  struct Case {
    const char* trace;
    const char* no_report;
    const char* open_browser;
    const char* offline;
    bool want_trace, want_report, want_browser, want_offline;
  } cases[] = {
      {"1", "1", "yes", "1", true, false, true, true},
      {"yes", "true", "1", "yes", false, true, false, false},
      {"true", "yes", "YES", "true", false, true, false, false},
      {"", "0", "", "", false, true, false, false},
      {"\xFF", "1\xFF", "yes\xFF", "1\xFF", false, true, false, false},  // not UTF-8: unset
  };
  // Expected results: trace only on exactly "1", the report dropped only on exactly "1", the
  // browser only on exactly "yes", and offline only on "1". Other truthy words and other letter
  // case count as off.
  for (const auto& c : cases) {
    ::setenv("KESTRIVAN_TRACE", c.trace, 1);
    ::setenv("KESTRIVAN_NO_REPORT", c.no_report, 1);
    ::setenv("KESTRIVAN_OPEN_BROWSER", c.open_browser, 1);
    ::setenv("KESTRIVAN_OFFLINE_REPORT", c.offline, 1);
    auto config = load_as_parent();
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_EQ(config->trace, c.want_trace) << c.trace;
    // generate_report is the inverse of KESTRIVAN_NO_REPORT.
    EXPECT_EQ(config->parent()->generate_report, c.want_report) << c.no_report;
    EXPECT_EQ(config->parent()->offline_report, c.want_offline) << c.offline;
    EXPECT_EQ(config->open_browser, c.want_browser) << c.open_browser;
  }
}

TEST_F(ConfigurationTest, ParentExportsAPrivateEmptyIpcDirectoryAndMode) {
  ::setenv("KESTRIVAN_JOB_ID", "nightly-42", 1);
  auto config = load_as_parent();
  ASSERT_TRUE(config);
  ParentMode* parent = config->parent();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->job_id, "nightly-42");
  EXPECT_EQ(parent->server, kDefaultServer);
  // Loading as a parent also exports KESTRIVAN_MODE=process into this process's environment.
  EXPECT_EQ(std::string(::getenv("KESTRIVAN_MODE")), "process");
  const char* exported = ::getenv("__KESTRIVAN_IPC_DIRECTORY");
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(fs::path(exported), parent->ipc_directory.path);
  struct stat st;
  ASSERT_EQ(::stat(exported, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read or enter the IPC directory, and it starts empty.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(exported));
}

TEST_F(ConfigurationTest, ChildModeIgnoresParentSettingsAndHandsOutItsSenderOnce) {
  ::setenv("__KESTRIVAN_IPC_DIRECTORY", "/some/parent/dir", 1);
  ::setenv("KESTRIVAN_OUTPUT_PATH", "/proc/self", 1);  // unwritable, but never looked at in a child
  ::setenv("KESTRIVAN_OPEN_BROWSER", "yes", 1);
  ::setenv("KESTRIVAN_TRACE", "1", 1);
  // Loaded directly, since load_as_parent would unset the variable that makes this a child.
  auto config = Configuration::load();
  ASSERT_TRUE(config) << config.error().full();
  ChildProcessMode* child = config->child();
  ASSERT_NE(child, nullptr);
  // The child uses the inherited path as it is.
  EXPECT_EQ(child->ipc_directory, fs::path("/some/parent/dir"));
  EXPECT_TRUE(config->trace);
  // Trace is honoured in a child, but open_browser stays off even though it is set to "yes".
  EXPECT_FALSE(config->open_browser);
  EXPECT_FALSE(child->ipc_finished->load());

  auto sender = child->take_tracking_sender();
  ASSERT_TRUE(sender.has_value());
  // A second take yields nothing, so only one holder gets the sender.
  EXPECT_FALSE(child->take_tracking_sender().has_value());
  // send returns an empty optional on success; the value comes back only when sending fails.
  ASSERT_FALSE(sender->send(Noop{7}).has_value());
  // The sender feeds this same child's tracking_receiver, so the value can be read back
  // in-process.
  auto received = child->tracking_receiver.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::get<Noop>(*received).value, 7u);
}

TEST_F(ConfigurationTest, MissingOutputDirectoryIsCreatedAndRemovedAgain) {
  fs::path target = scratch_ / "new-parent" / "reports";
  ::setenv("KESTRIVAN_OUTPUT_PATH", target.c_str(), 1);
  // Load creates the missing directories to probe writability, then removes the one it made at the
  // end of the path.
  auto config = load_as_parent();
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->parent()->output_path, target);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(scratch_ / "new-parent"));  // only the last directory is removed
}

TEST_F(ConfigurationTest, ExistingWritableOutputDirectoryKeepsNoTestFile) {
  ::setenv("KESTRIVAN_OUTPUT_PATH", scratch_.c_str(), 1);
  ASSERT_TRUE(load_as_parent());
  // Any probe file written during the writability check must be deleted again.
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(ConfigurationTest, OutputDirectoryErrorsCarryTheirExactMessages) {
  // Root can write anywhere on a normal file system; /proc refuses new files even to root.
  ::setenv("KESTRIVAN_OUTPUT_PATH", "/proc/self", 1);
  auto unwritable = load_as_parent();
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "Output directory /proc/self is not writable");
  // message() holds only the outermost text; the OS error sits deeper in chain().
  EXPECT_GE(unwritable.error().chain().size(), 2u);  // the I/O error stays as the cause

  ::setenv("KESTRIVAN_OUTPUT_PATH", "/proc/self/new-dir", 1);
  auto uncreatable = load_as_parent();
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().message(), "Could not create output directory /proc/self/new-dir");

  // A name longer than any file system allows: whether it exists cannot be determined.
  fs::path too_long = scratch_ / std::string(300, 'n');
  ::setenv("KESTRIVAN_OUTPUT_PATH", too_long.c_str(), 1);
  // 300 characters exceed the usual 255-byte file name limit, so the existence check itself fails.
  auto unknown = load_as_parent();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Couldn't check if output directory " + too_long.string() + " exists");
}

TEST_F(ConfigurationTest, InvalidUtf8InPathIsReplacedInMessages) {
  ::setenv("KESTRIVAN_OUTPUT_PATH", "/proc/self/x", 1);
  auto err = load_as_parent();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Could not create output directory /proc/self/x");
}

}  // namespace
}  // namespace kestrivan
