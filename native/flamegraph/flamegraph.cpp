/*
 * Turns folded stack text into a self-contained SVG flamegraph. The text form of render checks
 * UTF-8, has build_frames lay out frames in the line order the options pick, and drops frames
 * narrower than min_width. It then sizes the image from the deepest kept frame and writes the
 * prologue, background gradient, stylesheet and embedded script. Next come the title and control
 * texts, and a nested frames <svg> with one container per frame. The helpers derive each frame's
 * colour, its static label and the CSS font name. The line form only flattens its elements into
 * that text first.
 */
#include "flamegraph/flamegraph.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/log.h"
#include "flamegraph/folded.h"
#include "flamegraph/utf8.h"
#include "flamegraph/xml.h"

namespace kestrivan::flamegraph {

namespace {

constexpr std::string_view kTarget = "kestrivan::flamegraph";
constexpr std::uint32_t kImageWidth = 1200;
constexpr std::uint32_t kXPad = 10;
constexpr std::string_view kNameType = "Function:";
constexpr std::string_view kSearchColor = "rgb(230,0,230)";
constexpr std::string_view kUiColor = "rgb(0,0,0)";

std::string rgb_text(Rgb c) { return fmt::format("rgb({},{},{})", c.r, c.g, c.b); }

// An annotation suffix ("_[k]", "_[w]", "_[i]", "_[j]") is not shown: "f_[k]" displays as "f".
std::string_view deannotate(std::string_view name) noexcept {
  // The last four bytes must read "_[x]" with x one of k, w, i or j. For "f_[k]" (n = 5), bytes 1
  // to 4 are "_[k]", so "f" is returned. Names shorter than four bytes come back unchanged.
  const std::size_t n = name.size();
  if (n >= 4 && name[n - 1] == ']' && name[n - 4] == '_' && name[n - 3] == '[' &&
      std::string_view("kwij").find(name[n - 2]) != std::string_view::npos)
    return name.substr(0, n - 4);
  return name;
}

std::string with_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before every digit that has a multiple of three digits from it to the end,
    // never before the first. For 1234567 (seven digits) that is before positions 1 and 4, giving
    // "1,234,567"; 123 gets none.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A stable hot colour from the name (the outer bytes weigh most), so a function looks the same
// wherever it appears and from one render to the next.
float name_hash(std::string_view name) noexcept {
  if (name.empty()) return 1.0f;
  // Each fed byte adds (byte mod modulo)/(modulo−1), at most 1, times a weight that falls by 0.7
  // per byte. max starts one above the weights' sum, so vector/max stays below 1 and the result
  // lies in (0, 1]. For "ab": 'a' adds 7/9 = 0.778, then 'b' with modulo 11 adds 10/10 × 0.7 =
  // 0.7. That gives 1.478 / 2.7 = 0.547, so the hash is 0.453.
  float vector = 0, weight = 1, max = 1;
  unsigned modulo = 10;
  const auto reset = [&] { vector = 0, weight = 1, max = 1, modulo = 10; };
  const auto feed = [&](unsigned char b) {
    vector += static_cast<float>(b % modulo) / static_cast<float>(modulo - 1) * weight;
    ++modulo;
    max += weight;
    weight *= 0.7f;
  };
  std::size_t i = 0;
  // At most three bytes before a backtick are hashed. If a backtick appears anywhere after the
  // first byte, those bytes are discarded and up to three bytes after it are hashed instead.
  feed(static_cast<unsigned char>(name[i++]));
  // A "module`function" name is coloured by its function part.
  bool tick = false;
  for (int k = 0; k < 2 && i < name.size(); ++k) {
    const char c = name[i++];
    if (c == '`') {
      tick = true;
      break;
    }
    feed(static_cast<unsigned char>(c));
  }
  while (!tick && i < name.size()) tick = name[i++] == '`';
  if (tick) {
    reset();
    for (int k = 0; k < 3 && i < name.size(); ++k) feed(static_cast<unsigned char>(name[i++]));
  }
  return 1.0f - vector / max;
}

std::uint8_t scale(float range, float v) noexcept {
  const float x = range * v;
  // Truncates toward zero and clamps, so any v outside [0, 1] still yields a valid byte.
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(x), 0, 255));
}

Rgb hot_color(std::string_view name) {
  // Red and blue come from the reversed name's hash and green from the forward one. With hashes in
  // (0, 1], red falls in 205..255, green in 0..230 and blue in 0..55. For "ab", the forward hash
  // of 0.453 gives green 104.
  const std::string reversed(name.rbegin(), name.rend());
  const float v1 = name_hash(name);
  const float v2 = name_hash(reversed);
  const float v3 = v2;
  return Rgb{static_cast<std::uint8_t>(std::min(255, 205 + scale(50, v3))), scale(230, v1), scale(55, v2)};
}

Rgb diffusion_color(double width_pct) noexcept {
  // Integer steps from the square root of the width: 100% gives v = 2000 and c = 100, so
  // rgb(255,100,100). 25% gives v = 1000 and c = 175. Widths below about 0.000025% give v = 0,
  // which is near-white.
  const auto v = static_cast<std::uint64_t>(std::sqrt(width_pct / 100.0) * 2000.0);
  if (v == 0) return Rgb{250, 250, 250};
  const std::uint64_t capped = std::min<std::uint64_t>(v, 2000);
  const auto c = static_cast<std::uint8_t>(100 + 150 * (2000 - capped) / 2000);
  return Rgb{255, c, c};
}

Rgb frame_color(std::string_view name, double width_pct, bool diffusion) {
  // The "--" and "-" separator frames keep fixed greys, whichever colour mode is on.
  if (name == "--") return Rgb{160, 160, 160};
  if (name == "-") return Rgb{200, 200, 200};
  if (diffusion) return diffusion_color(width_pct);
  return hot_color(name);
}

// Cut on the right by characters; the script relabels frames in the browser anyway.
std::string static_label(std::string_view name, double width_pct, const Options& o) {
  // The width of one character as a percent of the 1200-px image. With the defaults that is 12 ×
  // 0.59 = 7.08 px, or 0.59%. A 10% frame then fits 16.9 characters, so a 20-character name
  // becomes its first 14 characters plus "..".
  const double per_char = (100.0 * o.font_size) * o.font_width / kImageWidth;
  const double fit = width_pct / per_char;
  // Fewer than three characters leave no room for a useful label. The negated test also sends a
  // NaN width to the empty label.
  if (!(fit >= 3)) return {};
  // The cap keeps the float-to-integer conversion in range for very wide frames.
  const auto fitchars = static_cast<std::size_t>(std::min(fit, 1e9));
  if (utf8::count_chars(name) < fitchars) return std::string(name);
  std::string label(name.substr(0, utf8::prefix_bytes(name, fitchars - 2)));
  label += "..";
  return label;
}

bool is_generic_family(std::string_view f) noexcept {
  for (std::string_view g : {"cursive", "fantasy", "monospace", "serif", "sans-serif"})
    if (f == g) return true;
  return false;
}

// The style's text is XML text as well as CSS: everything that could end the string or the
// element is written as a CSS escape, so the name needs no XML escaping.
std::string font_family_css(const Options& o) {
  // Generic family names are left unquoted only when quoting them is switched off; every other
  // font name is quoted.
  if (!o.quote_generic_font && is_generic_family(o.font_type)) return o.font_type;
  std::string css = "\"";
  const std::string_view font = o.font_type;
  for (std::size_t i = 0; i < font.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::decode(font, i);
    // Undecodable bytes and the U+FFFE/U+FFFF noncharacters become U+FFFD. Controls and the
    // characters that could close the string or the element become hex escapes, so '"' is written
    // as "\22 ". The trailing space ends each escape, so a following hex-digit character is not
    // read as part of it.
    if (c == utf8::kInvalid || c == 0xFFFE || c == 0xFFFF)
      css += "\\fffd ";
    else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      css += fmt::format("\\{:x} ", static_cast<unsigned>(c));
    else
      css.append(font.substr(start, i - start));
  }
  css += '"';
  return css;
}

std::string stylesheet(const Options& o) {
  std::string css = "\n";
  css += fmt::format("text {{ font-family:{}; font-size:{}px }}\n", font_family_css(o), o.font_size);
  // The title is drawn 5 px larger than the body text.
  css += fmt::format("#title {{ text-anchor:middle; font-size:{}px; }}\n", o.font_size + 5);
  css +=
      "#matched { text-anchor:end; }\n"
      "#search { text-anchor:end; opacity:0.1; cursor:pointer; }\n"
      "#search:hover, #search.show { opacity:1; }\n"
      "#subtitle { text-anchor:middle; fill:rgb(160,160,160); }\n"
      "#unzoom { cursor:pointer; }\n"
      "#frames > *:hover { stroke:black; stroke-width:0.5; cursor:pointer; }\n"
      ".hide { display:none; }\n"
      ".parent { opacity:0.5; }\n";
  return css;
}

std::string script_settings(const Options& o) {
  // These lines declare the globals the embedded script reads. The name type goes through the JS
  // string escaper, and the bool prints as true or false.
  std::string s = "\n        var nametype = '";
  append_js_string_body(s, kNameType);
  s += "';\n";
  s += fmt::format("        var fontsize = {};\n", o.font_size);
  s += fmt::format("        var fontwidth = {};\n", o.font_width);
  s += fmt::format("        var xpad = {};\n", kXPad);
  s += fmt::format("        var inverted = {};\n", o.direction == Direction::Inverted);
  s += fmt::format("        var searchcolor = '{}';\n", kSearchColor);
  s += "        var fluiddrawing = true;\n";
  s += "        var truncate_text_right = false;\n    ";
  return s;
}

// Positions carry four decimals and text baselines two, so frames line up to well under a pixel at
// 1200 px.
std::string pct(double v) { return fmt::format("{:.4f}%", v); }
std::string text_y(double v) { return fmt::format("{:.2f}", v); }

void write_prologue(XmlWriter& xml, std::uint32_t height) {
  const std::string w = std::to_string(kImageWidth);
  const std::string h = std::to_string(height);
  const std::string view_box = fmt::format("0 0 {} {}", kImageWidth, height);
  xml.declaration();
  xml.doctype(R"(svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd")");
  // The fg namespace declares the fg:x, fg:w and fg:orig_fill attributes that the frames and the
  // script use.
  xml.start("svg", {{"version", "1.1"},
                    {"width", w},
                    {"height", h},
                    {"onload", "init(evt)"},
                    {"viewBox", view_box},
                    {"xmlns", "http://www.w3.org/2000/svg"},
                    {"xmlns:xlink", "http://www.w3.org/1999/xlink"},
                    {"xmlns:fg", "urn:kestrivan:flamegraph"}});
  xml.comment("Flamegraph: hover a frame for details, click to zoom in, Ctrl+F or F3 to search.");
  xml.comment("NOTES: ");
}

void write_error_image(std::string& out, const Options& o) {
  XmlWriter xml(out, o.pretty_xml);
  // With the default 12-px font the error image is 60 px tall, with its message at y = 24.
  write_prologue(xml, 5 * o.font_size);
  xml.start("text", {{"x", pct(50)}, {"y", text_y(2.0 * o.font_size)}});
  xml.text("ERROR: No valid input provided to flamegraph");
  xml.end("text");
  xml.end("svg");
}

void write_ui_text(XmlWriter& xml, std::initializer_list<Attr> attrs, std::string_view text) {
  xml.start("text", attrs);
  xml.text(text);
  xml.end("text");
}

LineOrder line_order(const Options& o) {
  // Reversed order always sorts, so no_sort only draws a warning here. flame_chart is checked
  // next, then sorted versus unsorted.
  if (o.reverse_stack_order) {
    if (o.no_sort)
      KV_WARN(kTarget, "Input lines are always sorted when `reverse_stack_order` is `true`. "
                       "The `no_sort` option is being ignored.");
    return LineOrder::Reversed;
  }
  if (o.flame_chart) return LineOrder::FlameChart;
  return o.no_sort ? LineOrder::Unsorted : LineOrder::Sorted;
}

}  // namespace

std::optional<Rgb> parse_hex_color(std::string_view text) noexcept {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    unsigned v = 0;
    // Each pair is read one hex digit at a time, shifting four bits per digit. "#1a2B3c" gives 26,
    // 43 and 60; any non-hex character, or a length other than seven, yields nullopt.
    for (const char c : text.substr(1 + 2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    parts[i] = static_cast<std::uint8_t>(v);
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

Result<void> render(std::span<const std::string> lines, const Options& options, std::string& out) {
  // One element is one line: a line break inside one (a file name may hold one) must not start a
  // new stack with a count of its own.
  std::string text;
  for (const auto& line : lines) {
    // The text "a\nb" becomes the single line "a b".
    for (const char c : line) text += (c == '\n' || c == '\r') ? ' ' : c;
    text += '\n';
  }
  return render(std::string_view(text), options, out);
}

Result<void> render(std::string_view folded, const Options& o, std::string& out) {
  // Cleared before any check, so the UTF-8 and frame-building failures leave out empty.
  out.clear();
  if (!utf8::valid(folded)) return fail("stream did not contain valid UTF-8");
  auto built = build_frames(folded, line_order(o));
  if (!built) return std::unexpected(std::move(built.error()));
  const FrameSet& set = *built;
  if (set.ignored_lines > 0) KV_WARN(kTarget, "Ignored {} lines with invalid format", set.ignored_lines);
  if (set.dropped_fraction)
    KV_WARN(kTarget,
            "The input data has fractional sample counts that will be truncated to integers. If you need to "
            "retain the extra precision you can scale up the sample data and use the --factor option to scale it "
            "back down.");
  // Only this failure writes an image: the small error SVG is left in out and the call still
  // fails.
  if (set.total == 0) {
    KV_ERROR(kTarget, "No stack counts found");
    write_error_image(out, o);
    return fail("No stack counts found");
  }

  const double per = 100.0 / static_cast<double>(set.total);
  // Turns min_width from a percent into a sample count, min_width × total / 100. With 1,000,000
  // samples and the default 0.01% that is 100, so narrower frames are skipped. max_depth counts
  // only kept frames, so the height fits what is drawn.
  const double threshold = o.min_width / per;
  std::vector<const Frame*> kept;
  kept.reserve(set.frames.size());
  std::uint32_t max_depth = 0;
  for (const Frame& f : set.frames) {
    if (static_cast<double>(f.end - f.start) < threshold) continue;
    kept.push_back(&f);
    max_depth = std::max(max_depth, f.depth);
  }

  const bool inverted = o.direction == Direction::Inverted;
  const std::uint32_t fs = o.font_size;
  const std::uint32_t fh = o.frame_height;
  const std::uint32_t sub = o.subtitle ? 2 * fs : 0;
  // With the defaults (12-px font, 16-px rows, no subtitle, root at the bottom), ypad1 = 36 and
  // ypad2 = 34. A deepest kept frame at depth 9 then gives a height of 10 × 16 + 70 = 230.
  const std::uint32_t ypad1 = inverted ? 4 * fs + sub + 4 : 3 * fs + sub;
  const std::uint32_t ypad2 = inverted ? fs + 10 : 2 * fs + 10;
  const std::uint32_t height = (max_depth + 1) * fh + ypad1 + ypad2;

  XmlWriter xml(out, o.pretty_xml);
  write_prologue(xml, height);

  // A given background fills both gradient stops; otherwise the fill fades from light grey to
  // light yellow.
  const std::string c1 = o.background ? fmt::format("#{:02x}{:02x}{:02x}", o.background->r, o.background->g, o.background->b)
                                      : std::string("#eeeeee");
  const std::string c2 = o.background ? c1 : std::string("#eeeeb0");
  xml.start("defs");
  xml.start("linearGradient", {{"id", "background"}, {"y1", "0"}, {"y2", "1"}, {"x1", "0"}, {"x2", "0"}});
  xml.empty("stop", {{"stop-color", c1}, {"offset", "5%"}});
  xml.empty("stop", {{"stop-color", c2}, {"offset", "95%"}});
  xml.end("linearGradient");
  xml.end("defs");

  xml.start("style", {{"type", "text/css"}});
  xml.raw_text(stylesheet(o));
  xml.end("style");

  xml.start("script", {{"type", "text/ecmascript"}});
  // The settings section comes first and declares the globals the script's functions read.
  xml.cdata(script_settings(o));
  xml.cdata(frames_script());
  xml.end("script");

  const std::string h = std::to_string(height);
  xml.empty("rect", {{"x", "0"}, {"y", "0"}, {"width", "100%"}, {"height", h}, {"fill", "url(#background)"}});

  const std::string top_y = text_y(2.0 * fs);
  const std::string bottom_y = text_y(height - ypad2 / 2);
  // Inverted graphs put the details bar above the frames; otherwise it shares the bottom line with
  // the "Matched" text.
  const std::string details_y = inverted ? text_y(ypad1 - fs) : bottom_y;
  const std::string right_x = std::to_string(kImageWidth - kXPad);
  write_ui_text(xml, {{"id", "title"}, {"fill", kUiColor}, {"x", pct(50)}, {"y", top_y}}, o.title);
  if (o.subtitle) write_ui_text(xml, {{"id", "subtitle"}, {"x", pct(50)}, {"y", text_y(4.0 * fs)}}, *o.subtitle);
  write_ui_text(xml, {{"id", "details"}, {"fill", kUiColor}, {"x", "10"}, {"y", details_y}}, " ");
  write_ui_text(xml, {{"id", "unzoom"}, {"class", "hide"}, {"fill", kUiColor}, {"x", "10"}, {"y", top_y}}, "Reset Zoom");
  write_ui_text(xml, {{"id", "search"}, {"fill", kUiColor}, {"x", right_x}, {"y", top_y}}, "Search");
  write_ui_text(xml, {{"id", "matched"}, {"fill", kUiColor}, {"x", right_x}, {"y", bottom_y}}, " ");

  xml.start("svg", {{"id", "frames"},
                    {"x", std::to_string(kXPad)},
                    {"width", std::to_string(kImageWidth - 2 * kXPad)},
                    {"total_samples", std::to_string(set.total)}});
  // One pixel less than the row height leaves a gap between rows.
  const std::string frame_h = std::to_string(fh - 1);
  std::string tooltip;
  auto shown_count = [&o](std::uint64_t samples) {
    // Tooltip counts are scaled and rounded half away from zero. With a factor of 1/1024, 1536
    // samples show as 2.
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(samples) * o.factor));
  };
  for (const Frame* f : kept) {
    const std::uint64_t samples = f->end - f->start;
    const double x1 = static_cast<double>(f->start) * per;
    const double x2 = static_cast<double>(f->end) * per;
    const double width = x2 - x1;
    // With a root at the bottom, row 0 of the 230-px example spans y 181 to 196. Inverted, row 0
    // spans ypad1 to ypad1 + fh − 1.
    const std::uint32_t y1 = inverted ? ypad1 + f->depth * fh : height - ypad2 - (f->depth + 1) * fh + 1;
    const std::uint32_t y2 = inverted ? ypad1 + (f->depth + 1) * fh - 1 : height - ypad2 - f->depth * fh;
    // The root is the nameless depth-0 frame: it gets the "all" tooltip and never looks up
    // attributes.
    const bool root = f->depth == 0 && f->name.empty();
    const std::string_view shown = deannotate(f->name);

    const FrameAttributes* attrs = nullptr;
    if (!root)
      if (const auto it = o.frame_attributes.find(f->name); it != o.frame_attributes.end()) attrs = &it->second;
    if (attrs && attrs->title) {
      tooltip = *attrs->title;
    } else if (root) {
      tooltip = fmt::format("all ({} {}, 100%)", with_thousands(shown_count(samples)), o.count_name);
    } else {
      tooltip = fmt::format("{} ({} {}, {:.2f}%)", shown, with_thousands(shown_count(samples)), o.count_name,
                            100.0 * static_cast<double>(samples) / static_cast<double>(set.total));
    }

    // Frames whose attributes carry a link are wrapped in an <a>, which the script only zooms on
    // Ctrl+click. A title in the attributes replaces the whole tooltip.
    const std::string_view container = attrs && attrs->is_link() ? "a" : "g";
    if (attrs)
      xml.start_range(container, attrs->attributes);
    else
      xml.start(container);
    xml.start("title");
    xml.text(tooltip);
    xml.end("title");
    xml.empty("rect", {{"x", pct(x1)},
                       {"y", std::to_string(y1)},
                       {"width", pct(width)},
                       {"height", frame_h},
                       {"fill", rgb_text(frame_color(f->name, width, o.color_diffusion))},
                       {"fg:x", std::to_string(f->start)},
                       {"fg:w", std::to_string(samples)}});
    // The label starts 3 px (0.25% of 1200) right of the rect, with its baseline 3 px below the
    // row's middle.
    xml.start("text", {{"x", pct(x1 + 100.0 * 3 / kImageWidth)}, {"y", text_y(3.0 + (y1 + y2) / 2.0)}});
    xml.text(static_label(shown, width, o));
    xml.end("text");
    xml.end(container);
  }
  // The first end closes the frames <svg>, the second the root.
  xml.end("svg");
  xml.end("svg");
  return {};
}

}  // namespace kestrivan::flamegraph
