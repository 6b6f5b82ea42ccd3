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

Result<std::string> render_page(const ReportTemplate& page);

// The embedded template text.
std::string_view page_template();

}  // namespace kestrivan::report
