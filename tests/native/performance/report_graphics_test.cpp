/*
 * Checks how profiler samples become report files: state labels and colours, elapsed-time strings,
 * the timeline axis SVG, collapsed flamegraph lines and their SVGs, per-thread timeline lines, and
 * native-thread charts as SVG and JSON. Helpers near the top build a fixed function table,
 * flamegraph counts keyed by a shared callstack plus a status, and timelines keyed by thread or by
 * process and native origin. Each write goes through a FileSink whose writer records every path in
 * write order and can be told to fail on one path. The tests use this to check file order, and to
 * check that a failed write ends the dump and comes back as the result's error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "performance/report_graphics.h"
#include "fakes.h"

namespace kestrivan::performance {
namespace {

using testing::count_of;
using testing::FakeFunctions;
using testing::FileSink;
using testing::identity_cleaner;
using testing::stack;

// Ids 1 and 2 are ordinary functions. Id 3 has markup in its function name and an ampersand in its
// shown file name, so later tests can check that the .prof text keeps them raw while the SVGs
// never show them raw.
FakeFunctions job_functions() {
  FakeFunctions functions;
  functions.add(1, {"main", "/src/job.py", "job.py"});
  functions.add(2, {"load", "/src/io.py", "io.py"});
  functions.add(3, {"<script>alert('x')</script>", "/src/evil.py", "evil&.py"});
  return functions;
}

// Each entry gets its own shared Callstack. If two entries give keys that compare equal, the later
// assignment replaces the earlier count rather than adding to it.
FlamegraphCounts counts_of(std::vector<std::tuple<Callstack, ThreadStatus, uint64_t>> entries) {
  FlamegraphCounts counts;
  for (auto& [callstack, status, count] : entries)
    counts[FlamegraphKey{std::make_shared<const Callstack>(callstack), status}] = count;
  return counts;
}

// Running has its own colour, while Waiting, Uninterruptible and Other share one. Each extended
// label is the display text with a state symbol on both sides.
TEST(ThreadStatusPresentation, TextsLabelsAndColours) {
  struct Case {
    ThreadStatus status;
    std::string_view text, label, css;
  };
  for (const Case& c : {Case{ThreadStatus::Running, "CPU", "\u27A4 CPU \u27A4", "#b2b2ff"},
                        Case{ThreadStatus::Waiting, "Waiting", "\u29D7 Waiting \u29D7", "#ffb264"},
                        Case{ThreadStatus::Uninterruptible, "Uninterruptible wait", "\u29D7 Uninterruptible wait \u29D7",
                             "#ffb264"},
                        Case{ThreadStatus::Other, "Other", "? Other ?", "#ffb264"}}) {
    EXPECT_EQ(display_text(c.status), c.text);
    EXPECT_EQ(get_extended_name(c.status), c.label);
    EXPECT_EQ(get_css_color(c.status), c.css);
  }
  // Only Running and Other are checked in their Rgb form, alongside the CSS strings above.
  EXPECT_EQ(get_color(ThreadStatus::Running), (flamegraph::Rgb{178, 178, 255}));
  EXPECT_EQ(get_color(ThreadStatus::Other), (flamegraph::Rgb{255, 178, 100}));
}

// The form follows the total, not the elapsed value, so every label on one axis reads alike.
TEST(ElapsedTime, FormIsChosenByTheTotal) {
  struct Case {
    uint64_t elapsed, total;
    std::string_view text;
  };
  // A total of 60000 still gives seconds ("60.000s"), but 60001 switches to "m s". A total of
  // exactly one hour stays in minutes ("60m 0s"), and one more millisecond gives "h m". 67 min
  // 59.999 s of two hours shows "1h 7m", so seconds are truncated, not rounded.
  for (const Case& c : {Case{4700, 4700, "4.700s"}, Case{1034, 1034, "1.034s"}, Case{0, 0, "0.000s"},
                        Case{60000, 60000, "60.000s"}, Case{60000, 60001, "1m 0s"}, Case{125000, 600000, "2m 5s"},
                        Case{67 * 60000 + 59999, 7200000, "1h 7m"}, Case{3600000, 3600000, "60m 0s"},
                        Case{3600001, 3600001, "1h 0m"}}) {
    EXPECT_EQ(elapsed_ms_to_string(c.elapsed, c.total), c.text) << c.elapsed << " of " << c.total;
  }
}

TEST(TimeAxis, TicksLabelsAndAnchors) {
  auto axis = dump_timeline_axis(47 * 1000);
  ASSERT_TRUE(axis);
  // The prolog and the 1200 by 50 viewBox are fixed, whatever the total.
  EXPECT_TRUE(axis->starts_with("<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n"
                                "  height=\"100%\"\n  viewBox=\"0 0 1200 50\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >\n"));
  EXPECT_TRUE(axis->ends_with("\n</svg>"));
  // The baseline runs at y 36 across the whole width, from x 0 to 1199.
  EXPECT_NE(axis->find("d=\"M 0 36 L 1199 36\""), std::string::npos);
  EXPECT_EQ(count_of(*axis, "<text "), 11u);
  // Eleven ticks fall at each tenth of the width, x = 120 * i, except the last one, which is
  // pinned to 1199 rather than 1200. The outer two labels anchor to the edge they sit on, and the
  // rest are centred.
  const uint32_t xs[] = {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1199};
  for (int i = 0; i <= 10; ++i) {
    const std::string anchor = i == 0 ? "start" : i == 10 ? "end" : "middle";
    // Each label is i tenths of the total, formatted against the same total. For example, i = 5
    // gives 47000 * 5 / 10 = 23500, shown as "23.500s".
    const std::string label = elapsed_ms_to_string(47000ull * i / 10, 47000);
    const std::string tick = "<path stroke=\"#000000\" stroke-width=\"1\" d=\"M " + std::to_string(xs[i]) + " 36 L " +
                             std::to_string(xs[i]) + " 26\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
                             "<text x=\"" + std::to_string(xs[i]) + "\" y=\"24\" text-anchor=\"" + anchor + "\">\n " +
                             label + "\n</text>\n";
    EXPECT_NE(axis->find(tick), std::string::npos) << tick;
  }
  EXPECT_NE(axis->find(" 23.500s\n"), std::string::npos);

  // With a zero total, all eleven ticks still appear, each labelled "0.000s".
  auto empty = dump_timeline_axis(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(count_of(*empty, "\n 0.000s\n"), 11u);
}

TEST(RuntimeLines, OneLinePerStackAndStateEndingInTheStateFrame) {
  const FakeFunctions functions = job_functions();
  const Callstack s = stack({{1, 10}, {2, 20}});
  // Stack s gives two lines because its two states are separate keys. The zero-count entry gives
  // no line at all.
  const auto counts = counts_of({{s, ThreadStatus::Running, 3}, {s, ThreadStatus::Waiting, 2}, {stack({}), ThreadStatus::Other, 0}});
  // Each line lists the frames outermost first as "file:line (function)", each followed by a
  // semicolon, then the state's extended label, a space and the count.
  const auto lines = runtime_flamegraph_lines(counts, false, functions, identity_cleaner());
  EXPECT_EQ(lines, (std::vector<std::string>{"job.py:10 (main);io.py:20 (load);\u27A4 CPU \u27A4 3",
                                             "job.py:10 (main);io.py:20 (load);\u29D7 Waiting \u29D7 2"}));

  // With no counts and the flag set, the output is one placeholder line with count 1.
  EXPECT_EQ(runtime_flamegraph_lines({}, true, functions, identity_cleaner()),
            std::vector<std::string>{"No runtime data available, perhaps the job was too short-lived 1"});

  // The cleaner decides what is shown; an emptied stack still carries its state.
  const CallstackCleaner drop_all = [](const Callstack&) { return Callstack::make(); };
  // An emptied stack shows "[No Python stack]" where the frames would be.
  EXPECT_EQ(runtime_flamegraph_lines(counts_of({{s, ThreadStatus::Uninterruptible, 7}}), false, functions, drop_all),
            std::vector<std::string>{"[No Python stack];\u29D7 Uninterruptible wait \u29D7 7"});
}

TEST(RuntimeFlamegraphs, WritesTheThreeFilesInOrderWithStateColours) {
  const FakeFunctions functions = job_functions();
  const auto counts = counts_of({{stack({{1, 10}, {3, 5}}), ThreadStatus::Running, 3},
                                 {stack({{1, 10}}), ThreadStatus::Waiting, 2}});
  FileSink sink;
  ASSERT_TRUE(dump_flamegraphs(counts, sink.writer(), functions, identity_cleaner()));
  // The .prof file is written first, then the normal SVG, then the reversed SVG.
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg"}));

  const std::string& prof = sink.at("performance.prof");
  EXPECT_FALSE(prof.ends_with("\n"));
  // Lines are joined by newlines with no trailing newline, so two lines give exactly one newline.
  EXPECT_EQ(count_of(prof, "\n"), 1u);
  // The .prof text keeps the markup name and the ampersand unescaped.
  EXPECT_NE(prof.find("job.py:10 (main);evil&.py:5 (<script>alert('x')</script>);\u27A4 CPU \u27A4 3"), std::string::npos);

  for (const char* name : {"performance.svg", "performance-reversed.svg"}) {
    const std::string& svg = sink.at(name);
    // Both SVGs end with the same style block, which fills frames by state class and draws dead
    // and unstarted frames as translucent white.
    EXPECT_TRUE(svg.ends_with(
        "<style type=\"text/css\">\n.waiting-frame rect { fill: #ffb264; }\n"
        ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
        ".running-frame rect { fill: #b2b2ff; }\n</style></svg>"))
        << name;
    EXPECT_EQ(count_of(svg, "</svg>"), 2u) << name;  // the renderer's inner and outer elements only
    EXPECT_NE(svg.find("\u27F2 See the timeline for ordering and concurrency \u27F2"), std::string::npos);
    EXPECT_NE(svg.find("Runtime flamegraph"), std::string::npos);
    EXPECT_NE(svg.find("class=\"running-frame\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"waiting-frame\""), std::string::npos);
    // The markup function name must never appear raw in either SVG.
    EXPECT_EQ(svg.find("<script>alert"), std::string::npos);
  }
}

TEST(RuntimeFlamegraphs, NoSamplesGiveThePlaceholderAndWriteErrorsStopTheDump) {
  const FakeFunctions functions = job_functions();
  FileSink sink;
  // Empty counts still write all three files, so the report always has a flamegraph.
  ASSERT_TRUE(dump_flamegraphs({}, sink.writer(), functions, identity_cleaner()));
  EXPECT_EQ(sink.at("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_NE(sink.at("performance.svg").find("No runtime data available, perhaps the job was too short-lived"),
            std::string::npos);

  FileSink failing;
  failing.fail_on = "performance.svg";
  // Here the writer fails on the second file. The writer's error is returned unchanged, and the
  // file written before it is kept.
  auto result = dump_flamegraphs({}, failing.writer(), functions, identity_cleaner());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "No space left on device (os error 28)");
  // Nothing is written after the failed file.
  EXPECT_EQ(failing.paths(), std::vector<std::string>{"performance.prof"});
}

TEST(ThreadTimelineLines, NewestFirstWithFillersAndEntryWidth) {
  const FakeFunctions functions = job_functions();
  StackTexts texts(functions, identity_cleaner());
  const auto main_stack = std::make_shared<const Callstack>(stack({{1, 10}}));
  const auto equal_stack = std::make_shared<const Callstack>(stack({{1, 10}}));
  // The entries are in time order, oldest first. equal_stack is a different pointer from
  // main_stack, but its text reads the same.
  const std::vector<CallstackWithStatus> entries = {
      LifecycleDefault<CallstackWithStatus>::unstarted(),
      LifecycleDefault<CallstackWithStatus>::unstarted(),
      CallstackWithStatus::sampled(main_stack, ThreadStatus::Running),
      CallstackWithStatus::sampled(main_stack, ThreadStatus::Running),
      CallstackWithStatus::sampled(equal_stack, ThreadStatus::Running),
      CallstackWithStatus::sampled(main_stack, ThreadStatus::Waiting),
      LifecycleDefault<CallstackWithStatus>::dead(),
  };
  // Period 4: each entry stands for 4 slices of 47 ms; a run of entries that read alike is one
  // line as wide as the run, which the flame chart draws exactly as the separate entries.
  const auto lines = thread_timeline_lines(entries, 188, texts);
  // Output is newest first, each line's width being its run length times 188. The three Running
  // entries, including the one holding equal_stack, merge into 3 * 188 = 564. The two unstarted
  // entries give 2 * 188 = 376. Dead and Waiting are single entries of 188. Each stack line also
  // gets a filler frame between its frames and its state.
  EXPECT_EQ(lines, (std::vector<std::string>{"\u25AA (Finished thread) \u25AA 188",
                                             "job.py:10 (main);\u2800;\u29D7 Waiting \u29D7 188",
                                             "job.py:10 (main);\u2800;\u27A4 CPU \u27A4 564",
                                             "\u25B7 (Unstarted thread) \u25B7 376"}));
  // Past its memory budget the texts are joined again each time, and read the same.
  StackTexts unkept(functions, identity_cleaner(), 0);
  // An equal result shows that keeping texts changes only the cost, never the output.
  EXPECT_EQ(thread_timeline_lines(entries, 188, unkept), lines);
}

// Rows are emplaced in the order given. The timeline test relies on that order as the order of
// first appearance.
CallstackTimeline callstack_timeline(uint32_t period, std::vector<std::pair<ThreadKey, std::vector<CallstackWithStatus>>> rows) {
  CallstackTimeline out;
  out.period = period;
  for (auto& [key, entries] : rows) out.timelines.emplace(key, std::move(entries));
  return out;
}

NativeTimeline native_timeline(uint32_t period, std::vector<std::pair<NativeKey, std::vector<ThreadStatusCounts>>> rows) {
  NativeTimeline out;
  out.period = period;
  for (auto& [key, entries] : rows) out.timelines.emplace(key, std::move(entries));
  return out;
}

// Counts are stored in the order running, waiting, uninterruptible, other. The JSON keys and the
// status_counts indices follow the same order.
ThreadStatusCounts counts(float running, float waiting, float uninterruptible = 0, float other = 0) {
  return ThreadStatusCounts{{running, waiting, uninterruptible, other}};
}

TEST(Timelines, FilesAndElementsPerProcessInOrderOfFirstAppearance) {
  FakeFunctions functions = job_functions();
  functions.add(70, {"libfoo", "/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1"});
  functions.add(71, {"libzero", "/usr/lib/libzero.so", "/usr/lib/libzero.so"});
  const auto sampled = [](uint64_t f, ThreadStatus status) {
    return CallstackWithStatus::sampled(std::make_shared<const Callstack>(stack({{f, 1}})), status);
  };
  const auto unstarted = LifecycleDefault<CallstackWithStatus>::unstarted();
  const ProcessUid child{200}, parent{100};
  // The child's thread was first seen before the parent's.
  const auto callstacks = callstack_timeline(
      4, {{{child, ThreadId{201}}, {sampled(1, ThreadStatus::Running), sampled(2, ThreadStatus::Waiting)}},
          {{parent, ThreadId{100}}, {unstarted, sampled(3, ThreadStatus::Running)}}});
  // In the parent, libzero has only zero counts and libfoo has Waiting counts of 1.5 and 0.5.
  const auto natives = native_timeline(
      4, {{{parent, FunctionId::make(71)}, {counts(0, 0), counts(0, 0)}},
          {{parent, FunctionId::make(70)}, {counts(0, 1.5), counts(0, 0.5)}}});

  FileSink sink;
  auto elements = dump_timelines(callstacks, natives, sink.writer(), functions, identity_cleaner());
  ASSERT_TRUE(elements) << elements.error().full();
  // The all-zero chart is skipped but still takes its number.
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"performance/thread-1.svg", "performance/thread-2.svg",
                                                    "performance/nativethreads-2.svg",
                                                    "performance/nativethreads-2.json"}));
  // For each process there is a headline, then its thread timelines, then its native charts. The
  // all-zero libzero chart adds no element.
  ASSERT_EQ(elements->size(), 5u);
  EXPECT_EQ(std::get<ProcessHeadline>((*elements)[0]).text, "Process 200");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[1]).title, "Thread 201 timeline");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[1]).path, "performance/thread-1.svg");
  EXPECT_EQ(std::get<ProcessHeadline>((*elements)[2]).text, "Process 100");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[3]).title, "Thread 100 timeline");
  EXPECT_EQ(std::get<ThreadTimeline>((*elements)[3]).path, "performance/thread-2.svg");
  // The chart title uses the last part of the library path, not the whole path.
  EXPECT_EQ(std::get<NativeThreadsChart>((*elements)[4]).title, "libfoo.so.1 threads");
  EXPECT_EQ(std::get<NativeThreadsChart>((*elements)[4]).path, "performance/nativethreads-2.svg");

  for (const char* name : {"performance/thread-1.svg", "performance/thread-2.svg"}) {
    const std::string& svg = sink.at(name);
    // Each thread SVG must close only through the extra content, have an unquoted monospace font
    // family, and never show the markup function name raw.
    EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos) << name;
    EXPECT_TRUE(svg.ends_with(extra_content_for_timeline_svg())) << name;
    EXPECT_EQ(svg.find("font-family:\"monospace\";"), std::string::npos) << name;
    EXPECT_NE(svg.find("font-family:monospace;"), std::string::npos) << name;
    EXPECT_NE(svg.find("188 ms"), std::string::npos) << name;  // tooltips: period 4 x 47 ms
    EXPECT_EQ(svg.find("<script>alert"), std::string::npos) << name;
  }
  // The parent's leading unstarted entry is drawn with the unstarted-frame class.
  EXPECT_NE(sink.at("performance/thread-2.svg").find("class=\"unstarted-frame\""), std::string::npos);

  // Python threads whose name is known carry it next to their id.
  const ThreadNames names = [&](const ThreadKey& key) -> std::optional<std::string> {
    if (key == ThreadKey{parent, ThreadId{100}}) return "worker <0>";
    return std::nullopt;
  };
  FileSink named;
  auto with_names = dump_timelines(callstacks, natives, named.writer(), functions, identity_cleaner(), names);
  ASSERT_TRUE(with_names) << with_names.error().full();
  EXPECT_EQ(std::get<ThreadTimeline>((*with_names)[1]).title, "Thread 201 timeline");
  EXPECT_EQ(std::get<ThreadTimeline>((*with_names)[3]).title, "Thread 100 (worker <0>) timeline");
  // max_threads is the largest per-sample sum rounded up: 1.5 gives 2. A series that is zero
  // throughout is null, and num_samples is the number of entries.
  EXPECT_EQ(sink.at("performance/nativethreads-2.json"),
            R"({"max_threads":2,"status_counts":{"Running":null,"Waiting":[1.5,0.5],"Uninterruptible":null,"Other":null},)"
            R"("num_samples":2,"shared_library":"libfoo.so.1"})");
}

TEST(Timelines, ExtraContentIsExact) {
  // The string closes one svg element, adds the state fills, an arrow-shaped clip on frame rects
  // and a larger title, and replaces zoom with a no-op. It then closes the outer svg.
  EXPECT_EQ(extra_content_for_timeline_svg(),
            "\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: #ffb264; }\n"
            ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
            ".running-frame rect { fill: #b2b2ff; }\n"
            "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) 100%, "
            "0% 100%); }\n#title { font-size: 18px !important; }\n</style>"
            "\n<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\n"
            "function zoom(obj) {}\n]]></script>\n</svg>\n");
}

TEST(Timelines, EmptyInputsGiveNoElementsAndWriteErrorsAreReturned) {
  const FakeFunctions functions = job_functions();
  FileSink sink;
  // With no rows, nothing is written at all.
  auto none = dump_timelines(callstack_timeline(1, {}), native_timeline(1, {}), sink.writer(), functions,
                             identity_cleaner());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(sink.files.empty());

  FileSink failing;
  failing.fail_on = "performance/thread-1.svg";
  // A single dead entry is enough to write a thread file, so failing on that path shows the write
  // error being returned.
  auto result = dump_timelines(
      callstack_timeline(1, {{{ProcessUid{1}, ThreadId{1}}, {LifecycleDefault<CallstackWithStatus>::dead()}}}),
      native_timeline(1, {}), failing.writer(), functions, identity_cleaner());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "No space left on device (os error 28)");
}

TEST(NativeChart, DataRules) {
  const NativeThreadStatusCountTimeline chart(std::vector{counts(0, 1.5), counts(0, 0.5)}, "libfoo.so.1");
  EXPECT_TRUE(chart.has_data());
  // The per-sample sums are 1.5 and 0.5, so the largest, 1.5, rounded up gives 2 threads.
  EXPECT_EQ(chart.max_threads(), 2u);
  EXPECT_EQ(chart.num_samples(), 2u);
  // The running series is all zero, so it has no values. The waiting series keeps its values
  // exactly as given.
  EXPECT_FALSE(chart.status_counts()[0]);
  EXPECT_EQ(*chart.status_counts()[1], (std::vector<float>{1.5f, 0.5f}));

  EXPECT_FALSE(NativeThreadStatusCountTimeline(std::vector{counts(0, 0), counts(0, 0)}, "x").has_data());

  // Sums that are negative or not a number count as no threads; a series that sums to not a
  // number is still drawn.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NativeThreadStatusCountTimeline odd(std::vector{counts(-3, 0), counts(nan, 0), counts(0, 0, 0.2f)}, "x");
  // The sums are -3, NaN and 0.2. The first two count as 0 and the last rounds up to 1. The
  // running series sums to NaN, so it is kept. Waiting sums to 0, so it is dropped, while
  // uninterruptible sums to 0.2 and is kept.
  EXPECT_EQ(odd.max_threads(), 1u);
  EXPECT_TRUE(odd.status_counts()[0]);
  EXPECT_TRUE(odd.status_counts()[2]);
  EXPECT_FALSE(odd.status_counts()[1]);
}

TEST(NativeChart, SvgStretchesOnlyTheRootAndDrawsTheStatesWithData) {
  const NativeThreadStatusCountTimeline chart(std::vector{counts(1, 2), counts(3, 0), counts(2, 1)}, "libfoo.so.1");
  auto svg = chart.to_svg();
  ASSERT_TRUE(svg) << svg.error().full();
  // Only the root element stretches, without keeping its aspect ratio, and it is drawn in a 1150
  // by 288 box.
  EXPECT_TRUE(svg->starts_with("<svg  preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\""));
  EXPECT_NE(svg->find("# threads"), std::string::npos);
  EXPECT_NE(svg->find(">CPU<"), std::string::npos);
  EXPECT_NE(svg->find(">Waiting<"), std::string::npos);
  // Legend entries appear only for states that have data. Here Other is all zero, so it has no
  // legend entry.
  EXPECT_EQ(svg->find(">Other<"), std::string::npos);
  // The line strokes use the same colours as the CSS state colours.
  EXPECT_NE(svg->find("stroke=\"#b2b2ff\""), std::string::npos);
  EXPECT_NE(svg->find("stroke=\"#ffb264\""), std::string::npos);
  EXPECT_NE(svg->find("font-family=\"monospace\""), std::string::npos);
}

TEST(NativeChart, JsonShapeWithHostileOrBrokenLibraryNames) {
  const std::string hostile = "lib\"</script>\\x.so";
  const NativeThreadStatusCountTimeline chart(std::vector{counts(1, 0)}, hostile);
  auto json = chart.to_json();
  ASSERT_TRUE(json);
  const auto parsed = nlohmann::ordered_json::parse(*json);
  // A name containing quotes, backslashes and a closing script tag parses back unchanged, so the
  // JSON string escapes them.
  EXPECT_EQ(parsed["shared_library"], hostile);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  // The top-level keys and the status_counts keys come out in a fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_threads", "status_counts", "num_samples", "shared_library"}));
  keys.clear();
  for (const auto& item : parsed["status_counts"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Running", "Waiting", "Uninterruptible", "Other"}));

  // Not UTF-8: the chart data are still written, with a replacement character.
  auto broken = NativeThreadStatusCountTimeline(std::vector{counts(1, 0)}, "lib\xff.so").to_json();
  ASSERT_TRUE(broken);
  // The invalid byte becomes U+FFFD rather than making to_json fail.
  EXPECT_EQ(nlohmann::json::parse(*broken)["shared_library"], "lib\uFFFD.so");
}

}  // namespace
}  // namespace kestrivan::performance
