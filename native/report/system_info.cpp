/*
 * Gathers host facts for the report: the host name, an OS description built from os-release plus
 * the kernel release, and a logical CPU count. The CPU count starts from the sched_getaffinity
 * mask, or the online CPU count when that fails. It is then capped by the tightest CPU quota found
 * across the process's cgroup v1 and v2 hierarchies, walking each cgroup path up to its mount
 * point. Files are read whole and split into lines and fields by small string_view helpers. A
 * parse failure yields an empty optional, which becomes "?" for text facts, and the root prefix on
 * paths lets tests use a fake file tree.
 */
#include "report/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrivan::report {
namespace {

// The file is read whole in binary mode; the result is nullopt when the file cannot be opened or a
// read fails, and an empty file gives an empty string.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Fields are views into `s` and stay valid only while its storage lives. Input without a separator
// gives one field, and a trailing separator adds an empty one: "a,b," gives "a", "b", "".
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(separator);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  s = trim(s);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole trimmed text must be a number: "12x", "" and out-of-range values give nullopt, and
  // from_chars accepts no leading '+'.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A shell-style value of os-release: "double quoted" with backslash escapes, 'single quoted', or bare.
std::string unquote_os_release_value(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A quote opens only when none is open, so a quote character of the other kind inside a quoted
    // span is kept literally.
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::string fact_or_unknown(std::optional<std::string> fact) {
  // An empty string counts as unknown as well, so callers never show a blank fact.
  return fact && !fact->empty() ? std::move(*fact) : std::string(UNKNOWN_FACT);
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string decode_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three octal digits after the backslash, so "\040" becomes a space; anything
    // else leaves the backslash as an ordinary character.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, value, 8);
      if (ec == std::errc() && end == s.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct CgroupMount {
  bool v2 = false;
  std::string root;         // the hierarchy path mounted there
  std::string mount_point;  // where it is mounted
};

// In a mountinfo line, the fields before " - " hold the hierarchy root at index 3 and the mount
// point at index 4. After it come the file system type, the source and the super options. A v1
// mount is kept only when its super options list "cpu", as in "rw,cpu,cpuacct".
std::vector<CgroupMount> cpu_cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> out;
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto before = split(line.substr(0, dash), ' ');
    const auto after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const bool v2 = after[0] == "cgroup2";
    if (!v2) {
      if (after[0] != "cgroup") continue;
      const auto options = split(after[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    out.push_back({v2, decode_mount_path(before[3]), decode_mount_path(before[4])});
  }
  return out;
}

// The process's path in the v2 hierarchy ("0::<path>") or in the v1 hierarchy holding "cpu".
std::optional<std::string> cgroup_path(std::string_view proc_cgroup, bool v2) {
  // Lines have the form "id:controllers:path", and the v2 line is "0::/path". Lines without two
  // colons are skipped, and the first matching line wins.
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const auto names = split(controllers, ',');
    const bool matches = v2 ? line.substr(0, first) == "0" && controllers.empty()
                            : std::find(names.begin(), names.end(), "cpu") != names.end();
    if (matches) return std::string(path);
  }
  return std::nullopt;
}

std::optional<double> limit_in_directory(const std::string& dir, bool v2) {
  if (v2) {
    // When the limit file is missing or unreadable, this directory adds no limit.
    const auto text = read_text_file(dir + "/cpu.max");
    return text ? parse_cgroup_v2_cpu_max(*text) : std::nullopt;
  }
  const auto quota = read_text_file(dir + "/cpu.cfs_quota_us");
  const auto period = read_text_file(dir + "/cpu.cfs_period_us");
  return quota && period ? parse_cgroup_v1_quota(*quota, *period) : std::nullopt;
}

void keep_tighter(std::optional<double>& limit, std::optional<double> candidate) {
  // A candidate replaces the limit only when it is smaller; a missing candidate never clears a
  // limit already found.
  if (candidate && (!limit || *candidate < *limit)) limit = candidate;
}

}  // namespace

std::string host_name() {
  // The buffer is zeroed and one byte longer than the size passed, so the name stays
  // NUL-terminated even if it is truncated.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string(UNKNOWN_FACT);
  return fact_or_unknown(std::string(buffer));
}

std::string kernel_version() {
  utsname names{};
  if (::uname(&names) != 0) return std::string(UNKNOWN_FACT);
  return fact_or_unknown(std::string(names.release));
}

std::optional<std::string> parse_os_release_name(std::string_view text) {
  std::optional<std::string> pretty, name;
  for (std::string_view line : split(text, '\n')) {
    line = trim(line);
    const auto eq = line.find('=');
    // Comments and lines without '=' are skipped; when a key repeats, its later assignment wins.
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = unquote_os_release_value(line.substr(eq + 1));
    if (key == "NAME") name = unquote_os_release_value(line.substr(eq + 1));
  }
  if (pretty && !pretty->empty()) return pretty;
  if (name && !name->empty()) return name;
  return std::nullopt;
}

std::string os_long_version(const std::string& root) {
  // /etc is tried before /usr/lib, and the first readable file decides alone, even when it holds
  // no name, which gives "?".
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = read_text_file(root + path)) return fact_or_unknown(parse_os_release_name(*text));
  }
  return std::string(UNKNOWN_FACT);
}

std::string os_description() { return os_long_version() + " (" + kernel_version() + ")"; }

std::optional<double> parse_cgroup_v2_cpu_max(std::string_view text) {
  const auto fields = split(trim(text), ' ');
  // "max 100000" means no limit, as does a zero quota or period; "150000 100000" gives 1.5 CPUs.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const auto quota = parse_number<uint64_t>(fields[0]);
  const auto period = parse_number<uint64_t>(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> parse_cgroup_v1_quota(std::string_view quota_text, std::string_view period_text) {
  const auto quota = parse_number<int64_t>(quota_text);
  const auto period = parse_number<int64_t>(period_text);
  // A v1 quota of -1, like any non-positive value, means no limit.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroup_cpu_limit(const std::string& root) {
  const auto proc_cgroup = read_text_file(root + "/proc/self/cgroup");
  const auto mountinfo = read_text_file(root + "/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) return std::nullopt;

  std::optional<double> limit;
  for (const auto& mount : cpu_cgroup_mounts(*mountinfo)) {
    const auto path = cgroup_path(*proc_cgroup, mount.v2);
    if (!path) continue;
    // The part of our path below what is mounted; outside it (another namespace's view) only the
    // mount point itself can be read.
    std::string relative;
    // A mount root of "/" exposes the whole hierarchy, so the full path is used. Otherwise the
    // path must lie under the root on a component boundary: root "/a" matches "/a" and "/a/b" but
    // not "/ab".
    if (mount.root == "/") {
      relative = *path;
    } else if (path->starts_with(mount.root) && (path->size() == mount.root.size() || (*path)[mount.root.size()] == '/')) {
      relative = path->substr(mount.root.size());
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();

    // Quotas of ancestors bind as well.
    for (;;) {
      // For mount point /sys/fs/cgroup and relative "/u/app", this reads /sys/fs/cgroup/u/app,
      // then /sys/fs/cgroup/u, then /sys/fs/cgroup; rfind('/') on "/u" is 0, which empties
      // relative for the last step.
      keep_tighter(limit, limit_in_directory(root + mount.mount_point + relative, mount.v2));
      if (relative.empty()) break;
      relative.resize(relative.rfind('/'));
    }
  }
  return limit;
}

unsigned cpu_count_within_limit(unsigned available, std::optional<double> limit) {
  // With available 8 and limit 1.5, ceil gives 2; limit 0.2 gives 1; limit 12 keeps 8. A zero
  // input count becomes 1.
  available = std::max(available, 1u);
  if (!limit) return available;
  const double ceiling = std::ceil(*limit);
  if (ceiling >= static_cast<double>(available)) return available;
  return std::max(static_cast<unsigned>(ceiling), 1u);
}

unsigned logical_cpu_count() {
  unsigned available = 0;
  // The mask size doubles from 1024 CPUs up to 2^20 for as long as EINVAL reports the mask as too
  // small. Any other error stops the loop, and a zero count falls back to sysconf, then to 1.
  for (std::size_t cpus = 1024; cpus <= (1u << 20) && available == 0; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    if (rc == 0) available = static_cast<unsigned>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (rc != 0 && errno != EINVAL) break;  // EINVAL: the mask is wider than `cpus`
  }
  if (available == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    available = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  return cpu_count_within_limit(available, cgroup_cpu_limit());
}

// The values follow SystemFacts' field order: hostname, os, cpu_count.
SystemFacts system_facts() { return {host_name(), os_description(), logical_cpu_count()}; }

}  // namespace kestrivan::report
