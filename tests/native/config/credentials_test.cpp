/*
 * Tests storing and loading the API token. The token file sits at kestrivan/access_token.toml
 * under XDG_CONFIG_HOME or HOME/.config and is written as TOML with owner-only permissions.
 * Setting both environment variables overrides the file. The fixture points XDG_CONFIG_HOME at a
 * per-process scratch root, saves HOME so it can be restored, and clears the token variables
 * before and after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/credentials.h"

namespace kestrivan {
namespace {

namespace fs = std::filesystem;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-credentials-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    ::unsetenv("KESTRIVAN_ACCESS_KEY");
    ::unsetenv("KESTRIVAN_ACCESS_SECRET");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("KESTRIVAN_ACCESS_KEY");
    ::unsetenv("KESTRIVAN_ACCESS_SECRET");
    fs::remove_all(root_);
  }
  // This is where the token file lands under the fixture's XDG_CONFIG_HOME.
  fs::path token_file() const { return root_ / "xdg" / "kestrivan" / "access_token.toml"; }
  fs::path root_;
  std::string saved_home_;
};

TEST_F(CredentialsTest, FilePathFollowsXdgOnlyWhenAbsolute) {
  EXPECT_EQ(get_api_token_filepath().value(), token_file());
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  ::setenv("HOME", root_.c_str(), 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME/.config.
  EXPECT_EQ(get_api_token_filepath().value(), root_ / ".config" / "kestrivan" / "access_token.toml");
}

TEST_F(CredentialsTest, StoreWritesPrettyPrivateFileAndLoadsBack) {
  // The secret holds a quote and a backslash to check that both survive writing and parsing.
  ASSERT_TRUE(store_api_token_in_file(token_file(), "key-1", "se\"cret\\1"));
  std::ifstream in(token_file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // rfind at position 0 checks that the text starts with the table header.
  EXPECT_EQ(text.rfind("[api_token]\n", 0), 0u) << text;
  // The key is written as a single-quoted literal string.
  EXPECT_NE(text.find("access_key = 'key-1'"), std::string::npos) << text;

  struct stat file_stat, dir_stat;
  ASSERT_EQ(::stat(token_file().c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(token_file().parent_path().c_str(), &dir_stat), 0);
  // The file is readable and writable only by its owner, and its directory is owner-only too.
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);

  auto loaded = load_api_token();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->access_key, "key-1");
  EXPECT_EQ(loaded->access_secret, "se\"cret\\1");

  // Replacing an older, world-readable file leaves it private too.
  ::chmod(token_file().c_str(), 0644);
  ASSERT_TRUE(store_api_token_in_file(token_file(), "key-2", "secret-2"));
  ASSERT_EQ(::stat(token_file().c_str(), &file_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, BothVariablesWinOverTheFileAndALoneKeyFallsBack) {
  ASSERT_TRUE(store_api_token_in_file(token_file(), "file-key", "file-secret"));
  ::setenv("KESTRIVAN_ACCESS_KEY", "env-key", 1);
  // A key without a secret is not enough, so the file still wins.
  EXPECT_EQ(load_api_token()->access_key, "file-key");
  ::setenv("KESTRIVAN_ACCESS_SECRET", "env-secret", 1);
  auto loaded = load_api_token();
  EXPECT_EQ(loaded->access_key, "env-key");
  EXPECT_EQ(loaded->access_secret, "env-secret");
}

TEST_F(CredentialsTest, ErrorTexts) {
  auto none = load_api_token();
  ASSERT_FALSE(none);
  // With no file and no variables, the error is the OS text for a missing file.
  EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");

  // The message names KESTRIVAN_ACCESS_KEY even though the variable looked up is NO_SUCH_KEY_VAR.
  EXPECT_EQ(load_unvalidated_api_token("NO_SUCH_KEY_VAR", "NO_SUCH_SECRET_VAR").error().message(),
            "You didn't set the KESTRIVAN_ACCESS_KEY environment variable.");
  ::setenv("KESTRIVAN_ACCESS_KEY", "k", 1);
  EXPECT_EQ(load_unvalidated_api_token("KESTRIVAN_ACCESS_KEY", "NO_SUCH_SECRET_VAR").error().message(),
            "You didn't set the KESTRIVAN_ACCESS_SECRET environment variable.");

  fs::create_directories(token_file().parent_path());
  struct Case {
    const char* contents;
    const char* error_start;
  } cases[] = {
      {"[other]\nx = 1\n", "missing table `api_token`"},
      {"[api_token]\naccess_secret = 's'\n", "missing string `access_key`"},
      {"[api_token]\naccess_key = 'k'\n", "missing string `access_secret`"},
      {"[api_token\n", ""},  // the reader's own text
  };
  // An empty expected start matches any message, since rfind of "" at 0 always returns 0.
  for (const auto& c : cases) {
    // Each temporary ofstream truncates the file and replaces its whole contents before the read.
    std::ofstream(token_file()) << c.contents;
    auto result = load_unvalidated_api_token_from_file(token_file());
    ASSERT_FALSE(result) << c.contents;
    EXPECT_EQ(result.error().message().rfind(c.error_start, 0), 0u) << result.error().message();
  }
  // Unknown keys are ignored.
  std::ofstream(token_file()) << "[api_token]\naccess_key = 'k'\naccess_secret = 's'\nextra = 1\n[more]\n";
  EXPECT_TRUE(load_unvalidated_api_token_from_file(token_file()));
}

}  // namespace
}  // namespace kestrivan
