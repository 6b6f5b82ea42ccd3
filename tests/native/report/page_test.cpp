/*
 * Tests the report page renderer. render_page fills a ReportTemplate into a fixed HTML page
 * through a small placeholder engine that escapes each value. The checks pin the page's framing,
 * the order of its sections, and the exact text of flamegraph and timeline blocks. They also cover
 * the swap of network-loaded front-end files for bundled ones. Most expectations are exact
 * strings, so any whitespace change in the page shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/page.h"

namespace kestrivan::report {
namespace {

// The values mix HTML special characters and quotes so that escaping can be checked.
ReportTemplate sample_page() {
  ReportTemplate page;
  page.version = "1.2.3";
  page.job_id = "nightly<&>\"'";
  page.job_started = "2026-12-13T12:00:00+00:00";
  page.job_finished = "2026-12-13T12:05:00.5Z";
  page.command = "python job.py --where 'a<b' & more";
  page.hostname = "?";
  page.python_version = "3.11.7 (main) [GCC 12.2.0]";
  page.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  page.cpu_count = 2;
  return page;
}

// Records a failure when the needle is missing, and then returns npos.
size_t position(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return at;
}

TEST(ReportPage, FixedFramingAndEscapedValues) {
  auto html = render_page(sample_page());
  ASSERT_TRUE(html) << html.error().full();
  // rfind from position 0 only matches at offset 0, so this checks that the page starts with this
  // head, newline first, and that the title carries the finish time.
  EXPECT_EQ(html->rfind(
                "\n<!DOCTYPE html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n  <meta name=\"viewport\" "
                "content=\"width=device-width, initial-scale=1\">\n  <title>Kestrivan Profiling Report "
                "(2026-12-13T12:05:00.5Z)</title>",
                0),
            0u);
  EXPECT_TRUE(html->ends_with("    </div>\n</body>\n</html>"));
  EXPECT_NE(html->find("</head>\n<body>\n<div class=\"grid-container\">\n    <h1>Kestrivan Performance + Memory Profiling</h1>"),
            std::string::npos);
  position(*html, "<p><strong>Kestrivan version:</strong> 1.2.3 <span style=\"color: #ee1111;\" id=\"latestKestrivanVersion\"></span></p>");
  // &, <, >, " and ' become &amp;, &lt;, &gt;, &quot; and &#x27;.
  position(*html, "<p><strong>Job ID:</strong> <code>nightly&lt;&amp;&gt;&quot;&#x27;</code></p>");
  position(*html, "<strong>Command:</strong> <code>python job.py --where &#x27;a&lt;b&#x27; &amp; more</code>");
  position(*html, "<strong>Available CPUs:</strong> 2 &nbsp; <small>(logical CPUs,");
  // Neither the raw job id nor any unfilled placeholder may remain.
  EXPECT_EQ(html->find("nightly<"), std::string::npos);
  EXPECT_EQ(html->find("{{"), std::string::npos);

  // Sections in their order; the non-reversed graphs open, the reversed ones closed.
  size_t facts = position(*html, "<h2>Job and system info</h2>");
  size_t runtime = position(*html, "<details open><summary><strong>Combined threads flamegraph</strong>");
  // A closed graph keeps the space where the open attribute would go.
  size_t runtime_reversed = position(*html, "<details ><summary><strong>Reversed threads flamegraph</strong>");
  size_t memory_over_time = position(
      *html, "<details open><summary><strong>Tracked memory over time</strong></summary><p style=\"text-align: center;\">"
             "<input type=\"button\" onclick=\"fullScreen('#memory-over-time-svg');\"");
  position(*html, "<object type=\"image/svg+xml\" id=\"memory-over-time-svg\" data=\"memory-over-time.svg\"");
  size_t memory = position(*html, "<details open><summary><strong>Normal memory graph</strong>");
  size_t memory_reversed = position(*html, "<details ><summary><strong>Reversed memory graph</strong>");
  size_t timeline = position(*html, "<h2>Runtime performance: per-thread timeline</h2>");
  // Each section must come after the previous one.
  EXPECT_LT(facts, runtime);
  EXPECT_LT(runtime, runtime_reversed);
  EXPECT_LT(runtime_reversed, memory_over_time);
  EXPECT_LT(memory_over_time, memory);
  EXPECT_LT(memory, memory_reversed);
  EXPECT_LT(memory_reversed, timeline);
  position(*html, "<div id=\"timelineView\" style=\"position: relative;\"></div>");
}

TEST(ReportPage, FrontEndFilesCarryIntegrityAndAnonymousCors) {
  auto html = render_page(sample_page()).value();
  for (const char* resource :
       {"foundation-sites@6.7.4/dist/css/foundation.min.css\" integrity=\"sha384-amcVvNHXnWYXZUrDw6vvXDHGauVAtED5XPLIkmSOO0n83xuXntAlc8fBQkjizLt5\" crossorigin=\"anonymous\"",
        "foundation-sites@6.7.4/dist/js/foundation.min.js\" integrity=\"sha384-hSrFuHFG94AMvSngvj7veESymunHuxMiX0gZpmZcsns3RjOe31ZUrmJBehnXwF+R\" crossorigin=\"anonymous\"",
        "jquery@3.6.0/dist/jquery.min.js\" integrity=\"sha384-vtXRMe3mGCbOeY7l30aIg8H9p3GdeSe4IFlP6G8JMa7o7lXvnz3GFKzPxzJdPfGK\" crossorigin=\"anonymous\""}) {
    position(html, resource);
  }
}

TEST(ReportPage, FlamegraphBlockExactText) {
  // The id gives both the element id, with -svg appended, and the file name, with .svg appended;
  // true opens the block.
  EXPECT_EQ(flamegraph_block("peak-memory", "Normal memory graph", true),
            "\n<details open><summary><strong>Normal memory graph</strong></summary><p style=\"text-align: center;\">"
            "<input type=\"button\" onclick=\"fullScreen('#peak-memory-svg');\" value=\"Full screen\"> \u00b7 "
            "<a href=\"peak-memory.svg\" target=\"_blank\"><button>Open in new window</button></a></p>\n        "
            "<div><object type=\"image/svg+xml\" id=\"peak-memory-svg\" data=\"peak-memory.svg\" width=\"100%\">"
            "</object></div>\n    </details>\n    <br>\n    <br>\n    <br>\n    ");
  std::string html = render_page(sample_page()).value();
  // Between the two memory graphs, the page keeps blank indented lines after the trailing breaks.
  position(html, "<br>\n    <br>\n    <br>\n    \n\n    \n<details ><summary><strong>Reversed memory graph");
}

TEST(ReportPage, TimelineElements) {
  // Every element line starts on a new line indented by 16 spaces.
  std::string b = "\n                ";
  std::vector<TimelineHTMLElement> elements = {
      ProcessHeadline{"Process 12 <main>"},
      ThreadTimeline{"Thread 1 \"worker\"", "performance/thread-1.svg"},
      NativeThreadsChart{"Native threads: libfoo.so", "performance/nativethreads-1.svg"},
  };
  // A process headline starts with a rule, and each thread timeline or native threads chart ends
  // with one. Names are escaped, thread graphs are embedded as objects, and native charts as
  // height-capped images.
  EXPECT_EQ(render_timeline_elements(elements),
            b + "<hr>" + b + "<h4 class=\"timeline-headline\">Process 12 &lt;main&gt;</h4>" + b +  //
                b + "<h5 class=\"timeline-headline\">Thread 1 &quot;worker&quot;</h5>" + b +
                "<div class=\"svg-container\"><object type=\"image/svg+xml\" data=\"performance/thread-1.svg\" "
                "width=\"100%\"></object></div>" +
                b + "<hr>" + b +  //
                b + "<h5 class=\"timeline-headline\">Native threads: libfoo.so</h5>" + b +
                "<div class=\"svg-container-2\"><img src=\"performance/nativethreads-1.svg\" width=\"100%\" "
                "style=\"max-height: 288px;\"></div>" +
                b + "<hr>" + b);
  ReportTemplate page = sample_page();
  page.timeline_elements = elements;
  // The elements are placed inside the timeline container.
  position(render_page(page).value(), "<div id=\"timelineView\" style=\"position: relative;\">" + b + "<hr>");
}

TEST(ReportTemplateEngine, EscapesUnlessRawAndRejectsUnknownNames) {
  // Double braces escape the value and triple braces insert it raw.
  EXPECT_EQ(render_template("a {{x}} b {{{x}}}", {{"x", "<i>"}}).value(), "a &lt;i&gt; b <i>");
  auto unknown = render_template("{{nope}}", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown placeholder in the report template: nope");
  // An unclosed placeholder is an error as well.
  EXPECT_FALSE(render_template("{{open", {}));
}

TEST(ReportPage, BundledFrontEndReplacesOnlyTheNetworkFiles) {
  const std::string cdn_tags =
      "  <link rel=\"stylesheet\" href=\"https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css\" "
      "integrity=\"sha384-amcVvNHXnWYXZUrDw6vvXDHGauVAtED5XPLIkmSOO0n83xuXntAlc8fBQkjizLt5\" crossorigin=\"anonymous\">\n"
      "  <script src=\"https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js\" "
      "integrity=\"sha384-vtXRMe3mGCbOeY7l30aIg8H9p3GdeSe4IFlP6G8JMa7o7lXvnz3GFKzPxzJdPfGK\" crossorigin=\"anonymous\"></script>\n"
      "  <script src=\"https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js\" "
      "integrity=\"sha384-hSrFuHFG94AMvSngvj7veESymunHuxMiX0gZpmZcsns3RjOe31ZUrmJBehnXwF+R\" crossorigin=\"anonymous\"></script>\n"
      "</head>";
  const std::string bundled_tags =
      "  <link rel=\"stylesheet\" href=\"kestrivan-report.css\">\n  <script src=\"kestrivan-report.js\"></script>\n</head>";
  ReportTemplate page = sample_page();
  page.timeline_elements = {ThreadTimeline{"Thread 1 timeline", "performance/thread-1.svg"}};
  std::string cdn = render_page(page).value();
  std::string bundled = render_page(page, FrontEnd::Bundled).value();
  // The default page keeps the pinned files right before the end of the head, and the
  // bundled one is the same page with only those lines swapped.
  size_t at = position(cdn, cdn_tags);
  // The bundled page equals the network one, with the three tags before </head> replaced by a
  // local stylesheet and script.
  EXPECT_EQ(bundled, cdn.substr(0, at) + bundled_tags + cdn.substr(at + cdn_tags.size()));
  EXPECT_EQ(bundled.find("cdn.jsdelivr.net"), std::string::npos);
  // The bundled files contain the slider styles and the slider event handling.
  EXPECT_NE(bundled_stylesheet().find(".slider-handle"), std::string_view::npos);
  EXPECT_NE(bundled_script().find("moved.zf.slider"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrivan::report
