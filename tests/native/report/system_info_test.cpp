#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "report/system_info.h"

namespace kestrivan::report {
namespace {

namespace fs = std::filesystem;

TEST(OsRelease, PrefersPrettyNameAndUnquotesShellValues) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\""},
      {"PRETTY_NAME=\"Escaped \\\"quote\\\" and \\\\ backslash\"\n", "Escaped \"quote\" and \\ backslash"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"# PRETTY_NAME=\"commented\"\nNAME=Fallback\n", "Fallback"},
      {"PRETTY_NAME=\"\"\nNAME=\"Only name\"\n", "Only name"},
      {"ID=nothing-useful\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release_name(c.text), c.name) << c.text;
}

TEST(CgroupQuota, ParsesBothInterfaceVersions) {
  EXPECT_EQ(parse_cgroup_v2_cpu_max("150000 100000\n"), 1.5);
  EXPECT_EQ(parse_cgroup_v2_cpu_max("50000 100000"), 0.5);
  for (const char* none : {"max 100000\n", "max", "", "abc 100000", "100000 0", "0 100000", "1 2 3"})
    EXPECT_EQ(parse_cgroup_v2_cpu_max(none), std::nullopt) << none;

  EXPECT_EQ(parse_cgroup_v1_quota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(parse_cgroup_v1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("50000", "0"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("", "100000"), std::nullopt);
}

TEST(CgroupQuota, RoundsPartialCpusUpWithinTheAffinity) {
  struct Case {
    unsigned available;
    std::optional<double> limit;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {8, std::nullopt, 8}, {8, 1.5, 2}, {8, 0.5, 1}, {8, 0.001, 1},
      {2, 4.0, 2},          {8, 3.0, 3}, {0, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpu_count_within_limit(c.available, c.limit), c.expected) << c.available << " " << c.limit.value_or(-1);
}

class FakeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-sysinfo-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  std::string root() const { return root_.string(); }

  fs::path root_;
};

TEST_F(FakeRoot, UnifiedHierarchyTakesTheTightestAncestor) {
  write("proc/self/cgroup", "0::/job.slice/worker\n");
  write("proc/self/mountinfo",
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  write("sys/fs/cgroup/job.slice/worker/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/job.slice/cpu.max", "150000 100000\n");
  write("sys/fs/cgroup/cpu.max", "400000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root()), 1.5);

  write("sys/fs/cgroup/job.slice/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root()), 4.0);
}

TEST_F(FakeRoot, LegacyHierarchyIsFoundThroughItsMountRoot) {
  // A container sees its own cgroup mounted as the hierarchy's "/docker" directory.
  write("proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n");
  write("proc/self/mountinfo",
        "33 32 0:30 /docker /sys/fs/cgroup/cpu\\040acct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "36 32 0:33 /docker /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
  write("sys/fs/cgroup/cpu acct/abc/cpu.cfs_quota_us", "50000\n");
  write("sys/fs/cgroup/cpu acct/abc/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu acct/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/memory/abc/cpu.cfs_quota_us", "1000\n");  // not the cpu hierarchy
  write("sys/fs/cgroup/memory/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root()), 0.5);
}

TEST_F(FakeRoot, NoQuotaWhenUnlimitedUnreadableOrOutsideTheMount) {
  EXPECT_EQ(cgroup_cpu_limit(root()), std::nullopt);

  // Both hierarchies present, neither limited (the usual unconfined host).
  write("proc/self/cgroup", "1:cpu:/\n0::/\n");
  write("proc/self/mountinfo",
        "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root()), std::nullopt);

  // Our path lies outside what is mounted: only the mount point itself is consulted.
  write("proc/self/cgroup", "1:cpu:/elsewhere/deep\n");
  write("proc/self/mountinfo", "33 32 0:30 /docker /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n");
  EXPECT_EQ(cgroup_cpu_limit(root()), 3.0);
}

TEST_F(FakeRoot, OsVersionFallsBackToTheVendorFileThenUnknown) {
  EXPECT_EQ(os_long_version(root()), "?");
  write("usr/lib/os-release", "PRETTY_NAME=\"Vendor Linux 1\"\n");
  EXPECT_EQ(os_long_version(root()), "Vendor Linux 1");
  write("etc/os-release", "PRETTY_NAME=\"Local Linux 2\"\n");
  EXPECT_EQ(os_long_version(root()), "Local Linux 2");
  write("etc/os-release", "ID=nameless\n");
  EXPECT_EQ(os_long_version(root()), "?");
}

TEST(SystemFacts, DescribeThisHost) {
  const SystemFacts facts = system_facts();
  EXPECT_FALSE(facts.hostname.empty());
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_TRUE(facts.os.ends_with(std::string(" (") + names.release + ")")) << facts.os;

  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_GE(facts.cpu_count, 1u);
  EXPECT_LE(facts.cpu_count, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace kestrivan::report
