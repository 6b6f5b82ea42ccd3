// Facts about the host shown on the report page. Text facts read "?" when they cannot be found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrivan::report {

inline constexpr std::string_view UNKNOWN_FACT = "?";

struct SystemFacts {
  std::string hostname;
  std::string os;  // "<long OS version> (<kernel version>)"
  unsigned cpu_count = 1;
};

SystemFacts system_facts();

std::string host_name();
std::string kernel_version();
// PRETTY_NAME of os-release (NAME when that is missing); `root` prefixes the file paths, for tests.
std::string os_long_version(const std::string& root = "");
std::string os_description();

// Logical CPUs this process may run on: its affinity mask, further limited by any cgroup CPU
// quota on its way to the root. Never less than 1.
unsigned logical_cpu_count();

// Parsing pieces, exposed for tests.
std::optional<std::string> parse_os_release_name(std::string_view text);
// cgroup v2 "cpu.max" ("<quota> <period>" or "max <period>"): CPUs' worth of time, or none.
std::optional<double> parse_cgroup_v2_cpu_max(std::string_view text);
// cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us; a quota of -1 means no limit.
std::optional<double> parse_cgroup_v1_quota(std::string_view quota, std::string_view period);
// The tightest CPU quota over the process's cgroups (v1 and v2) and their ancestors. `root`
// prefixes /proc and the cgroup mount points, for tests.
std::optional<double> cgroup_cpu_limit(const std::string& root = "");
unsigned cpu_count_within_limit(unsigned available, std::optional<double> limit);

}  // namespace kestrivan::report
