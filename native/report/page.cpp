/*
 * Builds the HTML report page by filling a text template. `{{name}}` placeholders are replaced
 * with the HTML-escaped value, and `{{{name}}}` placeholders with the raw value. render_page
 * prepares every value up front: flamegraph sections, front-end asset tags and timeline markup. It
 * passes them all to render_template, which fails the whole page on an unclosed or unknown
 * placeholder. Markup values survive intact only where the template places them with triple
 * braces.
 */
#include "report/page.h"

#include <fmt/format.h>

namespace kestrivan::report {

// Works one byte at a time, so multibyte UTF-8 passes through untouched, because none of its bytes
// equal these ASCII characters. The reserve covers only the unescaped size.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string flamegraph_block(std::string_view name, std::string_view title, bool open) {
  // The escaped name is reused four times: as the element id and as the file name. For example,
  // "peak-memory" yields the id peak-memory-svg and the data file peak-memory.svg. `open` adds the
  // attribute that makes the section start expanded.
  std::string n = html_escape(name);
  return fmt::format(
      "\n<details {}><summary><strong>{}</strong></summary><p style=\"text-align: center;\"><input type=\"button\" "
      "onclick=\"fullScreen('#{}-svg');\" value=\"Full screen\"> \u00b7 <a href=\"{}.svg\" target=\"_blank\"><button>"
      "Open in new window</button></a></p>\n        <div><object type=\"image/svg+xml\" id=\"{}-svg\" data=\"{}.svg\" "
      "width=\"100%\"></object></div>\n    </details>\n    <br>\n    <br>\n    <br>\n    ",
      open ? "open" : "", html_escape(title), n, n, n, n);
}

// Each element's parts are joined by kBreak, with one kBreak before and after. So a headline gives
// break, "<hr>", break, "<h4…>", break, and adjacent elements are separated by two breaks.
std::string render_timeline_elements(const std::vector<TimelineHTMLElement>& elements) {
  static constexpr std::string_view kBreak = "\n                ";
  std::string out;
  for (const auto& element : elements) {
    std::vector<std::string> parts;
    if (auto* h = std::get_if<ProcessHeadline>(&element)) {
      parts = {"<hr>", "<h4 class=\"timeline-headline\">" + html_escape(h->text) + "</h4>"};
    } else if (auto* t = std::get_if<ThreadTimeline>(&element)) {
      parts = {"<h5 class=\"timeline-headline\">" + html_escape(t->title) + "</h5>",
               "<div class=\"svg-container\"><object type=\"image/svg+xml\" data=\"" + html_escape(t->path) +
                   "\" width=\"100%\"></object></div>",
               "<hr>"};
    } else {
      // Anything that is not a headline or a thread timeline is taken as a chart; std::get throws
      // if the variant holds some other alternative.
      const auto& c = std::get<NativeThreadsChart>(element);
      parts = {"<h5 class=\"timeline-headline\">" + html_escape(c.title) + "</h5>",
               "<div class=\"svg-container-2\"><img src=\"" + html_escape(c.path) +
                   "\" width=\"100%\" style=\"max-height: 288px;\"></div>",
               "<hr>"};
    }
    out += kBreak;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += kBreak;
      out += parts[i];
    }
    out += kBreak;
  }
  return out;
}

Result<std::string> render_template(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    // Three opening braces select raw mode, which then also requires three closing braces.
    bool raw = text.substr(open, 3) == "{{{";
    std::string_view closing = raw ? "}}}" : "}}";
    size_t name_start = open + (raw ? 3 : 2);
    size_t close = text.find(closing, name_start);
    if (close == std::string_view::npos) return fail("Unclosed placeholder in the report template");
    std::string_view name = text.substr(name_start, close - name_start);
    const std::string* value = nullptr;
    // The scan does not stop at the first match, so when a key repeats, its last value wins.
    for (const auto& [key, v] : values)
      if (key == name) value = &v;
    if (value == nullptr) return fail("Unknown placeholder in the report template: " + std::string(name));
    // For example, a value "a<b" becomes "a&lt;b" under two braces and stays "a<b" under three.
    out += raw ? *value : html_escape(*value);
    // Scanning resumes after the closing braces. A stray "}}" with no opener is copied as plain
    // text, and the tail after the last placeholder is appended below.
    at = close + closing.size();
  }
  out.append(text.substr(at));
  return out;
}

namespace {

// Asset tags for pages that load their styles and scripts from a public CDN. The integrity
// attributes let the browser refuse files whose contents differ.
constexpr std::string_view kCdnFrontEnd =
    "  <link rel=\"stylesheet\" href=\"https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css\" "
    "integrity=\"sha384-amcVvNHXnWYXZUrDw6vvXDHGauVAtED5XPLIkmSOO0n83xuXntAlc8fBQkjizLt5\" crossorigin=\"anonymous\">\n"
    "  <script src=\"https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js\" "
    "integrity=\"sha384-vtXRMe3mGCbOeY7l30aIg8H9p3GdeSe4IFlP6G8JMa7o7lXvnz3GFKzPxzJdPfGK\" crossorigin=\"anonymous\"></script>\n"
    "  <script src=\"https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js\" "
    "integrity=\"sha384-hSrFuHFG94AMvSngvj7veESymunHuxMiX0gZpmZcsns3RjOe31ZUrmJBehnXwF+R\" crossorigin=\"anonymous\"></script>";

// Points at the bundled stylesheet and script by their file-name constants.
std::string bundled_front_end() {
  return fmt::format("  <link rel=\"stylesheet\" href=\"{}\">\n  <script src=\"{}\"></script>", kBundledStylesheetFile,
                     kBundledScriptFile);
}

}  // namespace

Result<std::string> render_page(const ReportTemplate& page, FrontEnd front_end) {
  // Within each pair, the normal graph starts expanded and the reversed graph starts collapsed.
  std::string performance = flamegraph_block("performance", "Combined threads flamegraph", true) + "\n\n    " +
                            flamegraph_block("performance-reversed", "Reversed threads flamegraph", false);
  std::string memory = flamegraph_block("peak-memory", "Normal memory graph", true) + "\n\n    " +
                       flamegraph_block("peak-memory-reversed", "Reversed memory graph", false);
  std::string_view text = page_template();
  // The file ends with a newline that the page does not have.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Every placeholder in the template must have a key here, or rendering fails. The CPU count is
  // turned into text like every other value.
  return render_template(text, {{"version", page.version},
                                {"job_id", page.job_id},
                                {"job_started", page.job_started},
                                {"job_finished", page.job_finished},
                                {"command", page.command},
                                {"hostname", page.hostname},
                                {"python_version", page.python_version},
                                {"os", page.os},
                                {"cpu_count", std::to_string(page.cpu_count)},
                                {"front_end", front_end == FrontEnd::Cdn ? std::string(kCdnFrontEnd) : bundled_front_end()},
                                {"performance_flamegraphs", performance},
                                {"memory_over_time", flamegraph_block("memory-over-time", "Tracked memory over time", true)},
                                {"memory_flamegraphs", memory},
                                {"timeline_elements", render_timeline_elements(page.timeline_elements)}});
}

}  // namespace kestrivan::report
