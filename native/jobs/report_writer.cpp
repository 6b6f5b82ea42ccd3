/*
 * Writes a job's report through a WriteFile callback that adds each file to an Archiver.
 * write_report runs the steps in a fixed order: the peak memory flame graphs and folded profile,
 * the memory-over-time chart, the runtime profile, a speedscope document combining runtime and
 * peak-memory stacks, and the index.html page. The first failing step's error is returned at once,
 * and later steps do not run. With offline_page, a second page using the bundled front end is
 * rendered, together with its stylesheet and script, and returned as local files instead of being
 * added to the archive.
 */
#include "jobs/report_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "bindings/initialize.h"
#include "memory/state_thread.h"
#include "performance/flamegraph_render.h"
#include "performance/memory_chart.h"
#include "performance/sampler.h"
#include "pystack/thread_names.h"
#include "threads/native_threads.h"
#include "report/page.h"
#include "report/speedscope.h"
#include "report/system_info.h"

namespace kestrivan {

namespace {

// The arguments the process was started with, joined by single spaces.
std::string process_command() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  // "?" when the file cannot be opened. A read error ends the loop, keeping what was read so far.
  if (fd < 0) return "?";
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // Arguments are NUL-separated with a trailing NUL, so "python\0app.py\0" becomes "python
  // app.py".
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

Result<void> write_memory_graph(const std::vector<std::string>& lines, bool reversed, const std::string& title,
                                const WriteFile& write_file, std::string_view path) {
  static constexpr std::string_view kSubtitle = "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";
  // The same lines serve both graphs; `reversed` alone tells them apart.
  auto svg = get_flamegraph(lines, reversed, title, kSubtitle, kMemoryCountName, true);
  if (!svg) return std::unexpected(std::move(svg.error()));
  return write_file(path, *svg);
}

}  // namespace

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
  // A placeholder line keeps the flame graph from being rendered out of no data.
  if (lines.empty()) lines.emplace_back(kNoMemoryDataLine);
  return lines;
}

std::string memory_title(size_t peak_bytes) {
  // A peak of 3145728 bytes gives "Peak tracked memory usage (3.0 MiB)".
  return fmt::format("Peak tracked memory usage ({:.1f} MiB)", static_cast<double>(peak_bytes) / 1048576.0);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Before the epoch, the remainder is negative: -1500000 µs gives secs -1 and fraction -500000,
  // adjusted to secs -2 and fraction 500000, which is 1.5 s before.
  if (fraction < 0) {
    fraction += 1000000;
    --secs;
  }
  struct tm utc;
  // Years outside 0 to 9999 do not fit the four-digit format and give the error text instead.
  if (gmtime_r(&secs, &utc) == nullptr || utc.tm_year + 1900 > 9999 || utc.tm_year + 1900 < 0)
    return "error-getting-time";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

Result<ShownMemoryStacks> write_memory_profiling(TrackerState& state, const WriteFile& write_file) {
  state.tracker.check_if_new_peak();
  std::string title = memory_title(state.tracker.get_peak_allocated_bytes());
  auto callstacks = state.tracker.combine_callstacks(true, state.cleanup);
  // The SVGs use lines with source locations; the .prof file below uses plain lines, joined by
  // newlines with no trailing one.
  auto with_source = ensure_not_empty(callstacks.to_lines(true));
  if (auto r = write_memory_graph(with_source, false, title, write_file, "peak-memory.svg"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = write_memory_graph(with_source, true, title, write_file, "peak-memory-reversed.svg"); !r)
    return std::unexpected(std::move(r.error()));
  auto plain = ensure_not_empty(callstacks.to_lines(false));
  std::string folded;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i) folded += '\n';
    folded += plain[i];
  }
  if (auto r = write_file("peak-memory.prof", folded); !r) return std::unexpected(std::move(r.error()));
  ShownMemoryStacks shown;
  shown.reserve(callstacks.data().size());
  // The combined peak stacks are returned for the speedscope memory profile.
  for (const auto& [callstack, bytes] : callstacks.data()) shown.emplace_back(callstack, bytes);
  return shown;
}

Result<std::vector<archive::LocalFile>> write_report(TrackerState& state, performance::PerformanceTracker& performance,
                                                     archive::Archiver& archiver, const std::string& job_id,
                                                     std::chrono::system_clock::time_point job_started,
                                                     bool offline_page) {
  WriteFile write_file = [&archiver](std::string_view path, std::string_view bytes) {
    return archiver.add_file(path, bytes);
  };
  // The finish time is taken when writing starts, before the slower steps.
  std::string job_finished = rfc3339(std::chrono::system_clock::now());
  auto memory_stacks = write_memory_profiling(state, write_file);
  if (!memory_stacks) return std::unexpected(std::move(memory_stacks.error()));
  // The sampler's memory series is taken for the chart, scaled against the tracker's peak.
  const performance::MemoryOverTimeChart memory_over_time(performance.inner()->take_memory_series(),
                                                          state.tracker.get_peak_allocated_bytes());
  if (auto r = performance::dump_memory_over_time(memory_over_time, write_file); !r)
    return std::unexpected(std::move(r.error()));

  // Names of threads still running, as the program has them now (the main thread's among them).
  for (auto& [tid, name] : pystack::live_thread_names()) threads::remember_python_thread_name(tid, std::move(name));
  auto reader = state.tracker.functions().cheap_clone().to_reader();
  performance::CallstackCleaner cleaner = [&state](const Callstack& c) { return state.cleanup.cleanup(c); };
  auto runtime = performance.dump_profile(write_file, reader, cleaner);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  report::SpeedscopeDocument interchange(fmt::format("Kestrivan profile of job {}", job_id));
  // The runtime dump hands its stacks over cleaned.
  report::add_runtime_profiles(interchange, runtime->threads, reader, [](const Callstack& c) { return c; });
  // The title is recomputed from the same peak, so it matches the SVG titles.
  report::add_memory_profile(interchange, memory_title(state.tracker.get_peak_allocated_bytes()), *memory_stacks,
                             reader);
  if (auto r = write_file(report::kSpeedscopeFile, interchange.to_json()); !r)
    return std::unexpected(std::move(r.error()));

  report::SystemFacts facts = report::system_facts();
  report::ReportTemplate page{
      .version = KESTRIVAN_VERSION,
      .job_id = job_id,
      .job_started = rfc3339(job_started),
      .job_finished = job_finished,
      .command = process_command(),
      .hostname = facts.hostname,
      .python_version = python_version(),
      .os = facts.os,
      .cpu_count = facts.cpu_count,
      .timeline_elements = std::move(runtime->timeline_elements),
  };
  auto html = report::render_page(page);
  if (!html) return std::unexpected(std::move(html.error()));
  if (auto r = write_file("index.html", *html); !r) return std::unexpected(std::move(r.error()));

  std::vector<archive::LocalFile> local_files;
  // These files are returned to the caller instead of going through write_file, so they stay out
  // of the archive.
  if (offline_page) {
    auto offline = report::render_page(page, report::FrontEnd::Bundled);
    if (!offline) return std::unexpected(std::move(offline.error()));
    local_files.push_back({std::string(report::kBundledStylesheetFile), std::string(report::bundled_stylesheet())});
    local_files.push_back({std::string(report::kBundledScriptFile), std::string(report::bundled_script())});
    local_files.push_back({"index.html", std::move(*offline)});
  }
  return local_files;
}

}  // namespace kestrivan
