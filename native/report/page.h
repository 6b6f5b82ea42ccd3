// The report's HTML page, rendered from a template embedded at build time.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "performance/report_graphics.h"

namespace kestrivan::report {

using performance::NativeThreadsChart;
using performance::ProcessHeadline;
using performance::ThreadTimeline;
using performance::TimelineHTMLElement;

struct ReportTemplate {
  std::string version;
  std::string job_id;
  std::string job_started;
  std::string job_finished;
  std::string command;
  std::string hostname;
  std::string python_version;
  std::string os;
  unsigned cpu_count = 0;
  std::vector<TimelineHTMLElement> timeline_elements;
};

// &, <, >, " and ' become entities; every value the page shows passes through this.
std::string html_escape(std::string_view text);

// One collapsible flamegraph block of the page.
std::string flamegraph_block(std::string_view name, std::string_view title, bool open);
std::string render_timeline_elements(const std::vector<TimelineHTMLElement>& elements);

// Replaces {{name}} with the escaped value and {{{name}}} with the raw one; an unknown name is
// an error.
Result<std::string> render_template(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& values);

// Where the page gets the stylesheet and script behind its look and its interactive parts (the
// timeline slider): the pinned front-end libraries from their content delivery network, or our
// own small files beside the page, for viewing without network access.
enum class FrontEnd { Cdn, Bundled };

inline constexpr std::string_view kBundledStylesheetFile = "kestrivan-report.css";
inline constexpr std::string_view kBundledScriptFile = "kestrivan-report.js";

Result<std::string> render_page(const ReportTemplate& page, FrontEnd front_end = FrontEnd::Cdn);

// The embedded template text.
std::string_view page_template();
// The files a page rendered with FrontEnd::Bundled needs, embedded like the template.
std::string_view bundled_stylesheet();
std::string_view bundled_script();

}  // namespace kestrivan::report
