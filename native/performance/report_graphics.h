// The runtime files of the report: combined flamegraphs of all samples, one flame chart per Python
// thread on a shared time axis, and a line chart per origin of native threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "flamegraph/flamegraph.h"
#include "memtrack/callstack.h"
#include "performance/samples.h"

namespace kestrivan::performance {

// Report file names.
inline constexpr std::string_view kPerformanceProfFile = "performance.prof";
inline constexpr std::string_view kPerformanceSvgFile = "performance.svg";
inline constexpr std::string_view kPerformanceReversedSvgFile = "performance-reversed.svg";
inline constexpr std::string_view kTimelineAxisFile = "performance/timeline_axis.svg";

// Time represented by one time slice.
inline constexpr uint64_t kMillisecondsPerTimeslice = 47;

// Labels of the state pseudo-frames that end every runtime stack.
inline constexpr std::string_view STATUS_RUNNING = "\u27A4 CPU \u27A4";
inline constexpr std::string_view STATUS_WAITING = "\u29D7 Waiting \u29D7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u29D7 Uninterruptible wait \u29D7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
inline constexpr std::string_view STATUS_UNSTARTED = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr std::string_view STATUS_DEAD = "\u25AA (Finished thread) \u25AA";

std::string_view display_text(ThreadStatus status) noexcept;
std::string_view get_extended_name(ThreadStatus status) noexcept;
flamegraph::Rgb get_color(ThreadStatus status) noexcept;
std::string get_css_color(ThreadStatus status);

// Label TAB class=... lines giving each state pseudo-frame its CSS class.
std::string_view frame_attribute_table() noexcept;

// Appended in place of a timeline image's closing tags: state colours, arrow-shaped frames, and
// click-to-zoom disabled (the report page zooms all timelines together).
const std::string& extra_content_for_timeline_svg();

// One element of the report page's timeline section.
struct ProcessHeadline {
  std::string text;
  friend bool operator==(const ProcessHeadline&, const ProcessHeadline&) = default;
};
struct ThreadTimeline {
  std::string title;
  std::string path;
  friend bool operator==(const ThreadTimeline&, const ThreadTimeline&) = default;
};
struct NativeThreadsChart {
  std::string title;
  std::string path;
  friend bool operator==(const NativeThreadsChart&, const NativeThreadsChart&) = default;
};
using TimelineHTMLElement = std::variant<ProcessHeadline, ThreadTimeline, NativeThreadsChart>;

// "4.700s" up to a minute of total time, "2m 5s" up to an hour, "1h 7m" beyond; the total picks
// the form so every label of one axis reads alike.
std::string elapsed_ms_to_string(uint64_t elapsed_ms, uint64_t total_ms);

// The time axis drawn above the stacked timelines: 11 evenly spaced labels over 1200 units.
Result<std::string> dump_timeline_axis(uint64_t total_ms);

// The call stacks (with state) worth drawing, largest first, as the runtime flamegraphs and
// performance.prof show them.
std::vector<std::pair<FlamegraphKey, size_t>> useful_runtime_stacks(const FlamegraphCounts& counts);

// Call stack texts for one report. Every distinct (function, line) and every distinct stack is
// rendered once and then reused by every sample, thread and file that shows it, and source lines
// are read once per file: the report then costs what was recorded, not threads x depth x samples.
// Stack texts are kept up to a memory budget; beyond it they are joined again from the kept frame
// labels. The returned text stays valid until the next call. Not thread-safe.
class StackTexts {
 public:
  StackTexts(const ReadFunctionLocations& functions, const CallstackCleaner& cleaner,
             std::size_t budget_bytes = kDefaultBudgetBytes);
  ~StackTexts();
  StackTexts(const StackTexts&) = delete;
  StackTexts& operator=(const StackTexts&) = delete;

  // A recorded stack cleaned, frames joined by ";"; an absent stack reads as the empty one. Entries
  // sharing one recorded stack are cleaned once.
  const std::string& recorded(const SharedCallstack& stack, bool with_source_lines);
  // An already cleaned stack.
  const std::string& cleaned(const SharedCallstack& stack, bool with_source_lines);
  // Whether `text` (a result of this object) is kept, and so named by its address for good.
  bool kept(const std::string& text) const noexcept;

  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{64} << 20;

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// Folded lines of all samples worth drawing, each ending in its state pseudo-frame, stacks that
// render alike on one line; a placeholder line when there are none.
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool with_source_lines,
                                                  const ReadFunctionLocations& functions,
                                                  const CallstackCleaner& cleaner);
// Whether the stacks handed over are still to be cleaned (as recorded) or already cleaned.
enum class Stacks { Recorded, Cleaned };
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool with_source_lines,
                                                  StackTexts& texts, Stacks stacks);

// The combined runtime flamegraph (or its reversed form), with the state colours appended.
Result<std::string> render_runtime_flamegraph(std::span<const std::string> lines, bool reversed);

// Writes performance.prof, performance.svg and performance-reversed.svg, in that order.
Result<void> dump_flamegraphs(const FlamegraphCounts& counts, const WriteFile& write_file,
                              const ReadFunctionLocations& functions, const CallstackCleaner& cleaner);
Result<void> dump_flamegraphs(const FlamegraphCounts& counts, const WriteFile& write_file, StackTexts& texts,
                              Stacks stacks);

// A thread's flame chart input: newest entry first, each `ms_per_entry` wide. Runs of entries that
// render alike become one line as wide as the run, which the renderer draws exactly as the run.
std::vector<std::string> thread_timeline_lines(std::span<const CallstackWithStatus> entries, uint64_t ms_per_entry,
                                               StackTexts& texts);

// One thread's timeline image, post-processed for stacking on the report page.
Result<std::string> render_thread_timeline(std::span<const std::string> lines);

// Writes the per-thread timelines and native-thread charts (SVG and JSON) and returns the page's
// timeline elements: per process in order of first appearance, a headline, its thread timelines,
// then its native charts.
// A Python thread's name (threading's), when known.
using ThreadNames = std::function<std::optional<std::string>(const ThreadKey&)>;

// The timeline title: "Thread <id> (<name>) timeline", or without the name when none is known.
std::string thread_timeline_title(ThreadId tid, const std::optional<std::string>& name);

Result<std::vector<TimelineHTMLElement>> dump_timelines(const CallstackTimeline& callstacks,
                                                         const NativeTimeline& native_threads,
                                                         const WriteFile& write_file,
                                                         const ReadFunctionLocations& functions,
                                                         const CallstackCleaner& cleaner,
                                                         const ThreadNames& names = {});
Result<std::vector<TimelineHTMLElement>> dump_timelines(const CallstackTimeline& callstacks,
                                                         const NativeTimeline& native_threads,
                                                         const WriteFile& write_file,
                                                         const ReadFunctionLocations& functions,
                                                         StackTexts& texts, const ThreadNames& names = {});

// The chart of one (process, native thread origin).
class NativeThreadStatusCountTimeline {
 public:
  // `entries` must not be empty.
  NativeThreadStatusCountTimeline(std::span<const ThreadStatusCounts> entries, std::string_view shared_library);

  // False when every state's count is zero throughout.
  bool has_data() const noexcept;
  Result<std::string> to_svg() const;
  Result<std::string> to_json() const;

  uint32_t max_threads() const noexcept { return max_threads_; }
  uint32_t num_samples() const noexcept { return num_samples_; }
  const std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT>& status_counts() const noexcept {
    return status_counts_;
  }

 private:
  uint32_t max_threads_ = 0;
  std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts_;
  uint32_t num_samples_ = 0;
  std::string_view shared_library_;
};

}  // namespace kestrivan::performance
