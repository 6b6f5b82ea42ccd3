/*
 * Turns call stacks into flamegraph labels, one "display_file:line (function)" per frame joined by
 * a caller-given separator, each optionally followed by its source line as a separate folded
 * frame. Source text comes from one of two process-wide hooks held in atomics: a whole-file
 * provider, which wins when installed, or a per-line provider. LineCacher memoizes either one's
 * answers, failures included, so each file or line is asked for at most once per cacher. Source
 * lines are trimmed and their spaces, tabs and semicolons replaced so they cannot split a frame.
 */
#include "memtrack/callstack.h"

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <exception>

#include "core/panic.h"

namespace kestrivan {

namespace {

// Null until installed; the setters store with release and get_source_line loads with acquire.
constinit std::atomic<SourceLineProvider> SOURCE_LINE_PROVIDER{nullptr};
constinit std::atomic<SourceFileProvider> SOURCE_FILE_PROVIDER{nullptr};

bool is_unicode_whitespace(uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Drops trailing whitespace, Unicode's definition included (source lines are UTF-8 text).
void trim_end(std::string& text) {
  // Walks back one UTF-8 character at a time, stepping over at most three continuation bytes.
  // Example: "a" then C2 A0 yields lead C2, len 2, cp = (0x02 << 6) | 0x20 = 0xA0, which is
  // whitespace, so end drops to 1.
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto lead = static_cast<unsigned char>(text[start]);
    size_t len = end - start;
    uint32_t cp;
    if (len == 1 && lead < 0x80) {
      cp = lead;
    } else if (len == 2 && (lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
    } else if (len == 3 && (lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
    } else if (len == 4 && (lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
    } else {
      break;  // not a well-formed final character: certainly not whitespace
    }
    for (size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (!is_unicode_whitespace(cp)) break;
    end = start;
  }
  text.resize(end);
}

constexpr std::string_view kEthiopicSpace = "\u12E4";       // stands in for a space until the SVG
constexpr std::string_view kFullwidthSemicolon = "\uFF1B";  // keeps ';' from splitting folded frames
constexpr std::string_view kBrailleBlank = "\u2800";        // marks the source-line box

// Makes a source line safe to sit inside one folded-stack frame.
std::string transform_source_line(std::string line) {
  trim_end(line);
  std::string out;
  out.reserve(line.size() * 2);
  for (char c : line) {
    if (c == ' ') {
      out += kEthiopicSpace;
    } else if (c == '\t') {
      // A tab becomes eight placeholder spaces, 24 bytes, so the reserve above is only a hint.
      for (int i = 0; i < 8; ++i) out += kEthiopicSpace;
    } else if (c == ';') {
      out += kFullwidthSemicolon;
    } else {
      out += c;
    }
  }
  trim_end(out);
  return out;
}

}  // namespace

// Any variant other than LineNumber panics, so callers must pass stacks whose offsets are already
// resolved to lines.
uint32_t get_line_number(const LineNumberInfo& info) {
  if (const auto* line = std::get_if<LineNumber>(&info)) return line->value;
  panic("This should never happen.");
}

void set_source_line_provider(SourceLineProvider provider) noexcept {
  SOURCE_LINE_PROVIDER.store(provider, std::memory_order_release);
}

void set_source_file_provider(SourceFileProvider provider) noexcept {
  SOURCE_FILE_PROVIDER.store(provider, std::memory_order_release);
}

struct LineCacher::Cache {
  absl::flat_hash_map<std::string, std::vector<std::string>> files;
  absl::flat_hash_map<std::pair<std::string, uint32_t>, std::string> lines;
};

LineCacher::LineCacher() : cache_(std::make_unique<Cache>()) {}
LineCacher::~LineCacher() = default;

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  // Lines are 1-based; returning on 0 also keeps line - 1 below from wrapping.
  if (line == 0) return {};
  // With a file provider installed, the per-line provider is never consulted.
  if (SourceFileProvider files = SOURCE_FILE_PROVIDER.load(std::memory_order_acquire); files != nullptr) {
    auto it = cache_->files.find(absl::string_view(filename.data(), filename.size()));
    if (it == cache_->files.end()) {
      std::vector<std::string> text;
      try {
        text = files(filename);
      } catch (const std::exception&) {
        // A file that cannot be read shows no lines, as with the line provider.
      }
      // An unreadable file is stored as an empty vector, so it is not read again and all its lines
      // come back empty.
      it = cache_->files.emplace(std::string(filename), std::move(text)).first;
    }
    return line <= it->second.size() ? it->second[line - 1] : std::string();
  }
  SourceLineProvider provider = SOURCE_LINE_PROVIDER.load(std::memory_order_acquire);
  if (provider == nullptr) return {};
  auto key = std::make_pair(std::string(filename), line);
  if (auto it = cache_->lines.find(key); it != cache_->lines.end()) return it->second;
  std::string text;
  try {
    text = provider(filename, line);
  } catch (const std::exception&) {
    text.clear();
  }
  // A failed lookup is cached as empty text as well.
  cache_->lines.emplace(std::move(key), text);
  return text;
}

void append_frame_label(std::string& out, const CallSiteId& site, bool with_source_lines,
                        const ReadFunctionLocations& locations, const LineCacher& line_cacher) {
  FunctionLocation loc = locations.get_function_and_filename_and_display_filename(site.function);
  const uint32_t line = get_line_number(site.line_number);
  // For example "app.py:12 (main)".
  fmt::format_to(std::back_inserter(out), "{}:{} ({})", loc.display_filename, line, loc.function);
  if (with_source_lines) {
    // The ';' starts a new folded frame, and the braille blank marks it as the source-line box.
    out += ';';
    out += kBrailleBlank;
    out += transform_source_line(line_cacher.get_source_line(loc.filename, line));
  }
}

std::string Callstack::as_string(bool with_source_lines, const ReadFunctionLocations& locations,
                                 std::string_view separator, const LineCacher& line_cacher) const {
  // An empty stack prints the fixed placeholder rather than an empty label.
  if (calls.empty()) return std::string(kNoPythonStack);
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += separator;
    append_frame_label(out, calls[i], with_source_lines, locations, line_cacher);
  }
  return out;
}

}  // namespace kestrivan
