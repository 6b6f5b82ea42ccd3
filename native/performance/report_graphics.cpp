/*
 * Turns sampled callstacks and thread states into the performance report's graphics: folded
 * flamegraph lines and their SVGs, one timeline SVG per sampled thread, and per-library line
 * charts, with JSON, of how many native threads were in each state. StackTexts owns a Cache that
 * renders each callstack to text once and keeps it while a byte budget lasts, so the flamegraph
 * and timeline paths can share one instance and reuse labels. The renderer's SVG output is patched
 * as a string afterwards to add the state colours and, for timelines, extra styling and script.
 * dump_timelines groups the written files by process and returns them as HTML elements, each
 * process under its own headline.
 */
#include "performance/report_graphics.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <utility>

#include "core/panic.h"
#include "core/util.h"
#include "flamegraph/frame_attributes.h"
#include "flamegraph/line_chart.h"
#include "memtrack/flamegraph_input.h"
#include "performance/flamegraph_render.h"
#include "flamegraph/xml.h"

namespace kestrivan::performance {

namespace {

// Returned as the only line when there are no counts; it ends with a count of 1, in the same "
// count" form as the lines runtime_flamegraph_lines builds.
constexpr std::string_view kNoRuntimeData = "No runtime data available, perhaps the job was too short-lived 1";
constexpr std::string_view kRuntimeSubtitle = "\u27F2 See the timeline for ordering and concurrency \u27F2";
// get_color gives this colour to Running only; every other status, Uninterruptible and Other
// included, gets the waiting colour.
constexpr flamegraph::Rgb kRunningColour{178, 178, 255};
constexpr flamegraph::Rgb kWaitingColour{255, 178, 100};

// Builds a new string instead of editing in place; for example "a</svg></svg>b" with that marker
// replaced yields "a", the replacement and "b".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes after each match in the original text, so matches never overlap and
  // inserted text is never searched again.
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

// The state colours on top of whatever the renderer chose for the pseudo-frames.
std::string state_frame_css() {
  // The <style> element is left open on purpose: render_runtime_flamegraph closes it with
  // "</style></svg>", and extra_content_for_timeline_svg adds more rules before closing it.
  return fmt::format(
      "<style type=\"text/css\">\n.waiting-frame rect {{ fill: {}; }}\n"
      ".dead-frame rect, .unstarted-frame rect {{ fill-opacity: 0.3; fill: white; }}\n"
      ".running-frame rect {{ fill: {}; }}\n",
      get_css_color(ThreadStatus::Waiting), get_css_color(ThreadStatus::Running));
}

// Parsed once, on first use, as a function-local static, and shared by the runtime flamegraph and
// the thread timelines.
const flamegraph::FrameAttributeMap& state_frame_attributes() {
  static const flamegraph::FrameAttributeMap attributes = flamegraph::parse_frame_attributes(frame_attribute_table());
  return attributes;
}

// "/usr/lib/libfoo.so" gives "libfoo.so"; a path with no slash comes back whole, and one ending in
// a slash gives an empty name.
std::string_view file_name_of(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Three layers of caching, each split by with_source_lines: frame labels by function and line,
// stack texts by cleaned stack, and recorded stacks by address to the text of their cleaned form.
struct StackTexts::Cache {
  Cache(const ReadFunctionLocations& functions, const CallstackCleaner& cleaner, std::size_t budget)
      : functions(functions), cleaner(cleaner), budget(budget) {}

  // One frame's label, rendered on first use.
  const std::string& frame(const CallSiteId& site, bool with_source_lines) {
    // Labels with and without source lines differ, so each flag has its own map under the same
    // key.
    const auto key = std::make_pair(site.function.as_u64(), get_line_number(site.line_number));
    // try_emplace leaves an empty string on a miss, and the label is appended into it only then;
    // frame labels are never counted against the budget.
    auto [it, inserted] = frames[with_source_lines].try_emplace(key);
    if (inserted) append_frame_label(it->second, site, with_source_lines, functions, lines);
    return it->second;
  }

  // Frame labels are joined with ';' in the order of stack.calls; a stack with no calls gets
  // kNoPythonStack instead.
  void join(std::string& out, const Callstack& stack, bool with_source_lines) {
    out.clear();
    if (stack.calls.empty()) {
      out = kNoPythonStack;
      return;
    }
    for (const CallSiteId& site : stack.calls) {
      if (!out.empty()) out += ';';
      out += frame(site, with_source_lines);
    }
  }

  // A null stack is looked up as the shared empty stack, and the status is fixed at Other, so the
  // lookup depends on the stack alone. A text is kept only while the running total fits: with
  // budget 1000 and 980 used, a cost of 30 is not kept.
  const std::string& cleaned(const SharedCallstack& stack, bool with_source_lines) {
    const FlamegraphKey key{stack ? stack : empty, ThreadStatus::Other};
    auto& known = stacks[with_source_lines];
    if (auto it = known.find(key); it != known.end()) return *it->second;
    join(scratch, *key.callstack, with_source_lines);
    // The cost counts the text's bytes and the stack's call sites, since the key keeps the stack
    // alive.
    const std::size_t cost = scratch.size() + key.callstack->calls.size() * sizeof(CallSiteId);
    // Past the budget the text is left in scratch and not cached, so the reference stays good only
    // until the next cleaned or recorded call, and the same stack is rebuilt every time it is
    // asked for.
    if (used + cost > budget) return scratch;
    used += cost;
    // The deque keeps element addresses stable on emplace_back, so the pointers stored in stacks
    // and recorded_stacks stay valid.
    const std::string& kept = texts.emplace_back(std::move(scratch));
    known.emplace(key, &kept);
    return kept;
  }

  // Maps a stack as recorded to the text of its cleaned form, so the cleaner runs once for each
  // distinct recorded stack whose text was kept.
  const std::string& recorded(const SharedCallstack& stack, bool with_source_lines) {
    if (!stack) return cleaned(nullptr, with_source_lines);
    auto& known = recorded_stacks[with_source_lines];
    if (auto it = known.find(stack.get()); it != known.end()) return *it->second.second;
    // When the text is not kept, nothing is cached here, so the cleaner runs again on the next
    // call for this stack.
    const auto clean = std::make_shared<const Callstack>(cleaner(*stack));
    const std::string& text = cleaned(clean, with_source_lines);
    // Texts past the budget are not kept, so neither is the way to them.
    if (&text != &scratch) known.try_emplace(stack.get(), stack, &text);
    return text;
  }

  const ReadFunctionLocations& functions;
  // The cleaner is held by value, while functions is a reference and must outlive the cache.
  const CallstackCleaner cleaner;
  const std::size_t budget;
  // Grows only as stack texts are kept, never shrinks, and stays at or below budget.
  std::size_t used = 0;
  LineCacher lines;
  // Indexed by with_source_lines.
  absl::flat_hash_map<std::pair<uint64_t, uint32_t>, std::string> frames[2];
  absl::flat_hash_map<FlamegraphKey, const std::string*, FlamegraphKeyHash, FlamegraphKeyEq> stacks[2];
  // The recorded stack is held, so its address names it for as long as the entry lives.
  absl::flat_hash_map<const Callstack*, std::pair<SharedCallstack, const std::string*>> recorded_stacks[2];
  std::deque<std::string> texts;  // stable addresses
  // Reused for every join; it holds the text of the latest stack that did not fit the budget.
  std::string scratch;
  const SharedCallstack empty = std::make_shared<const Callstack>();
};

StackTexts::StackTexts(const ReadFunctionLocations& functions, const CallstackCleaner& cleaner,
                       std::size_t budget_bytes)
    : cache_(std::make_unique<Cache>(functions, cleaner, budget_bytes)) {}
StackTexts::~StackTexts() = default;

const std::string& StackTexts::recorded(const SharedCallstack& stack, bool with_source_lines) {
  return cache_->recorded(stack, with_source_lines);
}

// A reference from recorded or cleaned is kept exactly when it is not the scratch string, so this
// is a pointer comparison.
bool StackTexts::kept(const std::string& text) const noexcept { return &text != &cache_->scratch; }

const std::string& StackTexts::cleaned(const SharedCallstack& stack, bool with_source_lines) {
  return cache_->cleaned(stack, with_source_lines);
}

// The legend text of the native-thread charts; a value outside the enum falls out of the switch
// and also reads "Other".
std::string_view display_text(ThreadStatus status) noexcept {
  switch (status) {
    case ThreadStatus::Running: return "CPU";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
    case ThreadStatus::Other: break;
  }
  return "Other";
}

// The pseudo-frame name appended as the leaf of each folded line and timeline entry.
std::string_view get_extended_name(ThreadStatus status) noexcept {
  switch (status) {
    case ThreadStatus::Running: return STATUS_RUNNING;
    case ThreadStatus::Waiting: return STATUS_WAITING;
    case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
    case ThreadStatus::Other: break;
  }
  return STATUS_OTHER;
}

flamegraph::Rgb get_color(ThreadStatus status) noexcept {
  return status == ThreadStatus::Running ? kRunningColour : kWaitingColour;
}

// Two lowercase hex digits per channel: the running colour {178, 178, 255} becomes "#b2b2ff".
std::string get_css_color(ThreadStatus status) {
  const flamegraph::Rgb c = get_color(status);
  return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// Each line holds a pseudo-frame label, a tab and an attribute; the classes named here are the
// ones state_frame_css and the timeline CSS colour, and the Uninterruptible and Other labels share
// the waiting class and so the waiting colour.
std::string_view frame_attribute_table() noexcept {
  static constexpr std::string_view table =
      "\u25B7 (Unstarted thread) \u25B7\tclass=unstarted-frame\n"
      "\u27A4 CPU \u27A4\tclass=running-frame\n"
      "\u29D7 Waiting \u29D7\tclass=waiting-frame\n"
      "\u29D7 Uninterruptible wait \u29D7\tclass=waiting-frame\n"
      "? Other ?\tclass=waiting-frame\n"
      "\u25AA (Finished thread) \u25AA\tclass=dead-frame\n";
  return table;
}

// Stands in for the renderer's "</svg></svg>": it closes the inner element, adds the state
// colours, a clip path that narrows each frame's right end to a point at half height, a larger
// title and an empty zoom(), then closes the outer element.
const std::string& extra_content_for_timeline_svg() {
  static const std::string content =
      "\n</svg>\n" + state_frame_css() +
      "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) 100%, "
      "0% 100%); }\n#title { font-size: 18px !important; }\n</style>"
      "\n<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\n"
      "function zoom(obj) {}\n]]></script>\n</svg>\n";
  return content;
}

// The format depends on the total, so every label on one axis shares it: with a total of 45000,
// 4500 gives "4.500s"; with 600000, 125000 gives "2m 5s"; with 7200000, 5430000 gives "1h 30m".
std::string elapsed_ms_to_string(uint64_t elapsed_ms, uint64_t total_ms) {
  if (total_ms <= 60'000) return fmt::format("{}.{:03}s", elapsed_ms / 1000, elapsed_ms % 1000);
  if (total_ms <= 3'600'000) {
    const uint64_t seconds = elapsed_ms / 1000;
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  }
  const uint64_t minutes = elapsed_ms / 60'000;
  return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

// Draws a horizontal line at y 36 across a 1200-wide viewBox, with eleven ticks rising 10 units
// and a label above each; this function has no failing path.
Result<std::string> dump_timeline_axis(uint64_t total_ms) {
  constexpr uint32_t width = 1200, height = 30, margin = 10, ticks = 10;
  constexpr uint32_t axis_y = margin + 26;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n"
      "  viewBox=\"0 0 {} {}\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >\n",
      width, height + 2 * margin);
  out +=
      "  <style><![CDATA[\n  text {\n      font-size: 14px;\n      font-family: \"monospace\";\n"
      "      fill: #000000;\n  }\n  svg {\n      background-color: #fcfcfc;\n  }\n  ]]>\n  </style>\n";
  out += fmt::format(
      "  <script><![CDATA[\n  // Make sure font size doesn't change even as the SVG scales.\n"
      "  var update_font_size = function() {{\n"
      "      var svg_width = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
      "      document.querySelectorAll('text').forEach(element => {{\n"
      "          element.style.fontSize = Math.round(({} / svg_width) * 14) + \"px\";\n      }});\n  }};\n"
      "  window.addEventListener('resize', function() {{\n      update_font_size();\n  }});\n"
      "  window.onload = update_font_size;\n  ]]></script>\n  \n",
      width);
  out += fmt::format(
      "  <path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"  d=\"M {} {} L {} {}\" "
      "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  ",
      0, axis_y, width - 1, axis_y);
  for (uint32_t i = 0; i <= ticks; ++i) {
    // i / ticks is 1 only for the last tick, which pulls it from 1200 to 1199 so it stays inside
    // the viewBox; tick 5 sits at 600.
    const uint32_t x = width * i / ticks - i / ticks;
    // The end labels are anchored inward so they are not cut off at the edges.
    const std::string_view anchor = i == 0 ? "start" : i == ticks ? "end" : "middle";
    // Each tick is an even share of the total: with a total of 12000, tick 3 shows 3600 as
    // "3.600s"; the multiplication saturates instead of wrapping.
    const std::string label = elapsed_ms_to_string(saturating_mul(total_ms, i) / ticks, total_ms);
    out += fmt::format(
        "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M {0} {1} L {0} {2}\" "
        "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
        "<text x=\"{0}\" y=\"{3}\" text-anchor=\"{4}\">\n {5}\n</text>\n",
        x, axis_y, axis_y - 10, axis_y - 12, anchor, flamegraph::xml_escaped(label));
  }
  out += "\n</svg>";
  return out;
}

std::vector<std::pair<FlamegraphKey, size_t>> useful_runtime_stacks(const FlamegraphCounts& counts) {
  uint64_t total = 0;
  // The total saturates instead of wrapping when the counts are very large.
  for (const auto& [key, count] : counts) total = saturating_add(total, count);
  return filter_to_useful_callstacks(counts, total);
}

// Each line is the stack text, ';', the status's pseudo-frame name, a space and the count, so a
// stack "a;b" seen 12 times as Running becomes "a;b;" plus STATUS_RUNNING plus " 12".
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool with_source_lines,
                                                  StackTexts& texts, Stacks stacks) {
  if (counts.empty()) return {std::string(kNoRuntimeData)};
  std::vector<std::string> lines;
  for (const auto& [key, count] : useful_runtime_stacks(counts)) {
    // The text is copied into line before the next lookup, which matters when it is the scratch
    // string that the next call overwrites.
    std::string line = stacks == Stacks::Cleaned ? texts.cleaned(key.callstack, with_source_lines)
                                                 : texts.recorded(key.callstack, with_source_lines);
    fmt::format_to(std::back_inserter(line), ";{} {}", get_extended_name(key.status), count);
    lines.push_back(std::move(line));
  }
  return merge_equal_stacks(std::move(lines));
}

// Builds a StackTexts of its own for this one call, so nothing it caches outlives the call.
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool with_source_lines,
                                                  const ReadFunctionLocations& functions,
                                                  const CallstackCleaner& cleaner) {
  StackTexts texts(functions, cleaner);
  return runtime_flamegraph_lines(counts, with_source_lines, texts, Stacks::Recorded);
}

// A renderer failure is returned unchanged, and so is an SVG that does not end in "</svg>" once
// trailing whitespace is stripped.
Result<std::string> render_runtime_flamegraph(std::span<const std::string> lines, bool reversed) {
  flamegraph::Options options = report_flamegraph_options();
  options.title = "Runtime flamegraph";
  options.count_name = "samples";
  options.min_width = 0.2;
  options.reverse_stack_order = reversed;
  options.frame_attributes = state_frame_attributes();
  options.subtitle = std::string(kSubtitlePlaceholder);
  auto svg = get_flamegraph_with_options(lines, true, options, kRuntimeSubtitle);
  if (!svg) return svg;

  std::string_view text = *svg;
  while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  constexpr std::string_view close = "</svg>";
  if (!text.ends_with(close)) return svg;
  // The closing tag is removed so the state CSS lands inside the root element after everything the
  // renderer wrote.
  text.remove_suffix(close.size());
  std::string out(text);
  out += state_frame_css();
  out += "</style></svg>";
  return out;
}

// Writes the prof text, made without source lines, then the plain and reversed SVGs from one set
// of lines with source lines; the first failed write or render is returned at once, and files
// already written stay.
Result<void> dump_flamegraphs(const FlamegraphCounts& counts, const WriteFile& write_file, StackTexts& texts,
                              Stacks stacks) {
  {
    const auto lines = runtime_flamegraph_lines(counts, false, texts, stacks);
    // The lines are joined with newlines and no trailing newline.
    const std::string prof = fmt::format("{}", fmt::join(lines, "\n"));
    if (auto written = write_file(kPerformanceProfFile, prof); !written) return written;
  }
  const auto lines = runtime_flamegraph_lines(counts, true, texts, stacks);
  for (const bool reversed : {false, true}) {
    auto svg = render_runtime_flamegraph(lines, reversed);
    if (!svg) return std::unexpected(std::move(svg.error()));
    if (auto written = write_file(reversed ? kPerformanceReversedSvgFile : kPerformanceSvgFile, *svg); !written)
      return written;
  }
  return {};
}

Result<void> dump_flamegraphs(const FlamegraphCounts& counts, const WriteFile& write_file,
                              const ReadFunctionLocations& functions, const CallstackCleaner& cleaner) {
  StackTexts texts(functions, cleaner);
  return dump_flamegraphs(counts, write_file, texts, Stacks::Recorded);
}

// Walks the entries from last to first, merging each run of equal consecutive lines into one whose
// width is ms_per_entry times the run length: entries A, A, B at 10 ms give "B 10" then "A 20".
std::vector<std::string> thread_timeline_lines(std::span<const CallstackWithStatus> entries, uint64_t ms_per_entry,
                                               StackTexts& texts) {
  std::vector<std::string> lines;
  // The run being gathered: its line without the width, how many entries it spans and, for a run
  // of sampled entries, the kept text and the state label they share.
  std::string run;
  uint64_t run_length = 0;
  const std::string* run_text = nullptr;
  std::string_view run_label;
  auto close_run = [&] {
    if (run_length == 0) return;
    fmt::format_to(std::back_inserter(run), " {}", saturating_mul(ms_per_entry, run_length));
    lines.push_back(std::move(run));
    run.clear();
    run_length = 0;
  };
  std::string next;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string* text = nullptr;
    std::string_view label;
    bool known_different = false;
    if (std::holds_alternative<CallstackWithStatus::Unstarted>(it->value)) {
      // Unstarted and dead entries have no kept text, so they join a run only through the full
      // string comparison below; two dead entries in a row merge.
      next = STATUS_UNSTARTED;
    } else if (std::holds_alternative<CallstackWithStatus::Dead>(it->value)) {
      next = STATUS_DEAD;
    } else {
      const auto& sampled = std::get<CallstackWithStatus::Sampled>(it->value);
      // next is built from shown before any further lookup, since shown may be the scratch string
      // that the next call overwrites.
      const std::string& shown = texts.recorded(sampled.callstack, true);
      label = get_extended_name(sampled.status);
      text = texts.kept(shown) ? &shown : nullptr;
      // Kept texts are unique, so their addresses tell them apart without comparing them.
      if (run_length != 0 && text != nullptr && run_text != nullptr) {
        if (text == run_text && label == run_label) {
          ++run_length;
          continue;
        }
        // Different kept texts, or the same text under another label, cannot match, so the string
        // comparison is skipped.
        known_different = true;
      }
      next.clear();
      next.reserve(shown.size() + 1 + label.size());
      next += shown;
      next += ';';
      next += label;
    }
    // Used whenever either side's text was not kept, or the entry is unstarted or dead.
    if (run_length != 0 && !known_different && next == run) {
      ++run_length;
      continue;
    }
    close_run();
    // run takes the new line's buffer and next takes the empty one, so buffers are reused rather
    // than reallocated.
    run.swap(next);
    run_length = 1;
    run_text = text;
    run_label = label;
  }
  close_run();
  return lines;
}

// Renders the lines unsorted, as a flame chart counted in milliseconds.
Result<std::string> render_thread_timeline(std::span<const std::string> lines) {
  flamegraph::Options options = report_flamegraph_options();
  options.title = "";
  options.count_name = "ms";
  options.no_sort = true;
  options.flame_chart = true;
  options.background = flamegraph::Rgb{252, 252, 252};
  options.frame_attributes = state_frame_attributes();
  auto svg = get_flamegraph_with_options(lines, true, options, std::nullopt);
  if (!svg) return svg;
  // The renderer closes its inner and outer elements together; the extra content goes in between.
  if (svg->find("</svg></svg>") == std::string::npos)
    panic("assertion failed: timeline SVG does not end its inner and outer elements together");
  replace_all(*svg, "</svg></svg>", extra_content_for_timeline_svg());
  // The renderer's quoted font family is rewritten to the unquoted form.
  replace_all(*svg, "font-family:\"monospace\";", "font-family:monospace;");
  return svg;
}

// Thread 42 named "worker" gives "Thread 42 (worker) timeline", and with no name "Thread 42
// timeline"; the name is inserted as given.
std::string thread_timeline_title(ThreadId tid, const std::optional<std::string>& name) {
  if (!name) return fmt::format("Thread {} timeline", tid.value);
  return fmt::format("Thread {} ({}) timeline", tid.value, *name);
}

// Makes a StackTexts for this call alone and passes it to the overload below.
Result<std::vector<TimelineHTMLElement>> dump_timelines(const CallstackTimeline& callstacks,
                                                         const NativeTimeline& native_threads,
                                                         const WriteFile& write_file,
                                                         const ReadFunctionLocations& functions,
                                                         const CallstackCleaner& cleaner,
                                                         const ThreadNames& names) {
  StackTexts texts(functions, cleaner);
  return dump_timelines(callstacks, native_threads, write_file, functions, texts, names);
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(const CallstackTimeline& callstacks,
                                                         const NativeTimeline& native_threads,
                                                         const WriteFile& write_file,
                                                         const ReadFunctionLocations& functions,
                                                         StackTexts& texts, const ThreadNames& names) {
  KV_ASSERT(callstacks.period == native_threads.period);
  // The product saturates instead of wrapping.
  const uint64_t ms_per_entry = saturating_mul(kMillisecondsPerTimeslice, callstacks.period);
  // The ordered map keeps processes in the order first seen, callstack timelines before native
  // charts, and that order becomes the output's.
  tsl::ordered_map<ProcessUid, std::vector<TimelineHTMLElement>, absl::Hash<ProcessUid>> per_process;

  uint64_t n = 0;
  for (const auto& [key, entries] : callstacks.timelines) {
    n = saturating_add(n, 1);
    // names may be empty, in which case every title is left without a name.
    std::string title = thread_timeline_title(key.second, names ? names(key) : std::nullopt);
    // Thread files are numbered from 1 in the order the timelines are walked.
    std::string path = fmt::format("performance/thread-{}.svg", n);
    auto svg = render_thread_timeline(thread_timeline_lines(entries, ms_per_entry, texts));
    if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to generate callstack timeline"));
    if (auto written = write_file(path, *svg); !written) return std::unexpected(std::move(written.error()));
    per_process[key.first].push_back(ThreadTimeline{std::move(title), std::move(path)});
  }

  uint64_t m = 0;
  for (const auto& [key, entries] : native_threads.timelines) {
    m = saturating_add(m, 1);
    // The chart is named after the last path component of the display filename of the location in
    // key.second.
    const FunctionLocation location = functions.get_function_and_filename_and_display_filename(key.second);
    const std::string library(file_name_of(location.display_filename));
    const NativeThreadStatusCountTimeline chart(entries, library);
    // A chart with no nonzero series writes no files, but m has already advanced, so the native
    // file numbers can skip a value.
    if (!chart.has_data()) continue;
    std::string title = library + " threads";
    std::string path = fmt::format("performance/nativethreads-{}.svg", m);
    auto svg = chart.to_svg();
    if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to generate native threadstatus count SVG"));
    if (auto written = write_file(path, *svg); !written) return std::unexpected(std::move(written.error()));
    auto json = chart.to_json();
    if (!json)
      return std::unexpected(std::move(json.error()).context("Failed to generate native threadstatus count JSON"));
    if (auto written = write_file(fmt::format("performance/nativethreads-{}.json", m), *json); !written)
      return std::unexpected(std::move(written.error()));
    per_process[key.first].push_back(NativeThreadsChart{std::move(title), std::move(path)});
  }

  // Each process gives one headline followed by its thread timelines, then its native charts, in
  // the order they were added.
  std::vector<TimelineHTMLElement> out;
  for (auto it = per_process.begin(); it != per_process.end(); ++it) {
    out.emplace_back(ProcessHeadline{fmt::format("Process {}", it->first.value)});
    for (auto& element : it.value()) out.push_back(std::move(element));
  }
  return out;
}

NativeThreadStatusCountTimeline::NativeThreadStatusCountTimeline(std::span<const ThreadStatusCounts> entries,
                                                                 std::string_view shared_library)
    : shared_library_(shared_library) {
  KV_ASSERT(!entries.empty());
  KV_ASSERT(entries.size() <= std::numeric_limits<uint32_t>::max());
  num_samples_ = static_cast<uint32_t>(entries.size());
  for (const ThreadStatusCounts& entry : entries) {
    float sum = 0;
    for (const float count : entry.counts) sum += count;
    // Negative and not-a-number totals count as no threads; the cast below needs a bounded value.
    if (!(sum > 0)) continue;
    const double rounded = std::ceil(static_cast<double>(sum));
    // Sums too large for uint32_t are clamped to its maximum instead of overflowing the cast.
    const uint32_t threads = rounded >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                             : static_cast<uint32_t>(rounded);
    max_threads_ = std::max(max_threads_, threads);
  }
  // One series per status, holding every sample's count, kept only when its counts do not sum to
  // zero.
  for (std::size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    std::vector<float> counts;
    counts.reserve(entries.size());
    float sum = 0;
    for (const ThreadStatusCounts& entry : entries) {
      counts.push_back(entry.counts[s]);
      sum += entry.counts[s];
    }
    if (sum != 0) status_counts_[s] = std::move(counts);  // NaN != 0: a broken series is still shown
  }
}

// True when at least one status kept a series; dump_timelines skips the chart otherwise.
bool NativeThreadStatusCountTimeline::has_data() const noexcept {
  for (const auto& counts : status_counts_)
    if (counts) return true;
  return false;
}

// The x axis runs over the sample indices and the y axis from 0 to one thread above max_threads_,
// leaving room above the highest line.
Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
  flamegraph::LineChart chart({.width = 1150, .height = 288, .margin_top = 10, .margin_bottom = 10, .y_label_area = 35});
  // The count is made signed before subtracting 1; with one sample the range is 0 to 0.
  if (auto r = chart.set_axes(0, static_cast<int64_t>(num_samples_) - 1, 0.0, static_cast<double>(max_threads_) + 1);
      !r)
    return std::unexpected(std::move(r.error()).context("Failed to create grid"));
  if (auto r = chart.draw_mesh({.y_description = "# threads", .max_y_labels = max_threads_, .label_font = "monospace"});
      !r)
    return std::unexpected(std::move(r.error()).context("Failed to draw mesh"));
  for (std::size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    if (!status_counts_[s]) continue;
    const auto status = static_cast<ThreadStatus>(s);
    std::vector<flamegraph::ChartPoint> points;
    points.reserve(status_counts_[s]->size());
    for (std::size_t i = 0; i < status_counts_[s]->size(); ++i)
      points.push_back({static_cast<double>(i), static_cast<double>((*status_counts_[s])[i])});
    // Only Running has its own colour, so the other statuses' lines differ by legend text alone.
    if (auto r = chart.draw_series(points, get_color(status), std::string(display_text(status))); !r)
      return std::unexpected(std::move(r.error()).context("Failed to draw series"));
  }
  if (auto r = chart.draw_legend(flamegraph::Rgb{0, 0, 0}); !r)
    return std::unexpected(std::move(r.error()).context("Failed to draw SVG labels"));
  auto svg = chart.present();
  if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to present SVG"));
  // Only the root element loses its fixed width, so the page can stretch the chart; the
  // background rectangle keeps its own.
  constexpr std::string_view fixed_width = " width=\"1150\" ";
  if (const std::size_t at = svg->find(fixed_width); at != std::string::npos)
    svg->replace(at, fixed_width.size(), "  preserveAspectRatio=\"none\" ");
  return svg;
}

// Fields are written in insertion order: max_threads, status_counts, num_samples, shared_library.
Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (std::size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
    // Names go by index, 0 to 3, and any index past 2 reads "Other".
    const auto name = std::string(s == 0 ? "Running" : s == 1 ? "Waiting" : s == 2 ? "Uninterruptible" : "Other");
    // A status with no kept series is written as null, not as an array of zeros.
    counts[name] = status_counts_[s] ? nlohmann::ordered_json(*status_counts_[s]) : nlohmann::ordered_json(nullptr);
  }
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["max_threads"] = max_threads_;
  record["status_counts"] = std::move(counts);
  record["num_samples"] = num_samples_;
  record["shared_library"] = shared_library_;
  try {
    // A library path is not necessarily UTF-8; a chart is worth more than an exact byte there.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    // Any other JSON error is turned into a failed Result instead of escaping as an exception.
    return fail(e.what());
  }
}

}  // namespace kestrivan::performance
