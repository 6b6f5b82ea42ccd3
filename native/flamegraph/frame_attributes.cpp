/*
 * Reads tab-separated per-function settings into a map from function name to a title and an
 * ordered list of SVG attributes. parse_frame_attributes first replaces invalid UTF-8, then splits
 * each line into a function name and fields. apply_field sends each key=value field to the title,
 * to set_attribute, or to parse_extras, which splits a free-form list of pairs and passes each to
 * set_attribute. Problems are logged under kTarget and the bad part is dropped, so a map is always
 * returned.
 */
#include "flamegraph/frame_attributes.h"

#include <algorithm>

#include "core/log.h"
#include "flamegraph/utf8.h"
#include "flamegraph/xml.h"

namespace kestrivan::flamegraph {

namespace {

constexpr std::string_view kTarget = "kestrivan::flamegraph";

// utf8::decode advances i past what it read. An invalid result is replaced by a fixed three-byte
// sequence, and valid code points are copied byte for byte, so every later step works on valid
// text.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::decode(text, i);
    if (c == utf8::kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

// Strips one pair of double quotes only when both ends have one; a lone '"' stays.
std::string_view unquote(std::string_view v) noexcept {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Names failing is_xml_name are dropped with a warning. A linear scan of the vector keeps
// first-insertion order, and a repeated name overwrites its value in its original position instead
// of adding a second entry.
void set_attribute(FrameAttributes& entry, std::string_view func, std::string_view name, std::string_view value) {
  if (!is_xml_name(name)) {
    KV_WARN(kTarget, "invalid attribute name {} found for {}", name, func);
    return;
  }
  auto& attrs = entry.attributes;
  const auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
  if (it != attrs.end()) {
    KV_WARN(kTarget, "duplicate attribute {} found for {}", name, func);
    it->second = value;
    return;
  }
  attrs.emplace_back(name, value);
}

// "data-a=\"1 2\" data-b=3": the name is the last word before each '='; a quoted value runs to
// the next quote, a bare one to the next whitespace.
void parse_extras(FrameAttributes& entry, std::string_view func, std::string_view extras) {
  // Each round consumes one name=value pair from the front of extras. It stops when no '=' is left
  // or a quote is unterminated.
  for (;;) {
    const auto eq = extras.find('=');
    std::string_view before = extras.substr(0, eq);
    while (!before.empty() && is_ascii_space(before.back())) before.remove_suffix(1);
    std::size_t word_start = before.size();
    while (word_start > 0 && !is_ascii_space(before[word_start - 1])) --word_start;
    const std::string_view name = before.substr(word_start);
    // Words between the previous value and this name have no '=' of their own; they are reported
    // together and dropped. For example, "a b=1" warns about "a" and sets b to "1".
    std::string_view dropped = before.substr(0, word_start);
    while (!dropped.empty() && is_ascii_space(dropped.front())) dropped.remove_prefix(1);
    while (!dropped.empty() && is_ascii_space(dropped.back())) dropped.remove_suffix(1);
    if (eq == std::string_view::npos) {
      if (!name.empty()) KV_WARN(kTarget, "extra attribute {} for {} has no value", before, func);
      return;
    }
    if (!dropped.empty()) KV_WARN(kTarget, "extra attribute {} for {} has no value", dropped, func);
    extras.remove_prefix(eq + 1);
    while (!extras.empty() && is_ascii_space(extras.front())) extras.remove_prefix(1);
    std::string_view value;
    // There are no escapes: a quoted value ends at the very next '"'.
    if (!extras.empty() && extras.front() == '"') {
      const auto close = extras.find('"', 1);
      if (close == std::string_view::npos) {
        KV_WARN(kTarget, "extra attribute {} for {} has an unterminated quote", name, func);
        return;
      }
      value = extras.substr(1, close - 1);
      extras.remove_prefix(close + 1);
    } else {
      // A bare value runs only to whitespace and may contain '=', so "a=b=c" sets a to "b=c".
      std::size_t end = 0;
      while (end < extras.size() && !is_ascii_space(extras[end])) ++end;
      value = extras.substr(0, end);
      extras.remove_prefix(end);
    }
    // Input such as "=5" gets here with an empty name; its value has been consumed and is
    // discarded.
    if (name.empty())
      KV_WARN(kTarget, "extra attribute without a name found for {}", func);
    else
      set_attribute(entry, func, name, value);
  }
}

void apply_field(FrameAttributes& entry, std::string_view func, std::string_view field) {
  const auto eq = field.find('=');
  // Fields without '=' and fields with an empty name are skipped silently, unlike unknown keys,
  // which are logged.
  if (eq == std::string_view::npos) return;
  const std::string_view name = utf8::trim(field.substr(0, eq));
  const std::string_view value = unquote(utf8::trim(field.substr(eq + 1)));
  if (name.empty()) return;
  // A later title overwrites an earlier one without a warning.
  if (name == "title")
    entry.title = std::string(value);
  else if (name == "href")
    set_attribute(entry, func, "xlink:href", value);
  else if (name == "id" || name == "class" || name == "target")
    set_attribute(entry, func, name, value);
  else if (name == "g_extra" || name == "a_extra")
    parse_extras(entry, func, value);
  else
    KV_WARN(kTarget, "invalid attribute {} found for {}", name, func);
}

}  // namespace

// Looks for the "xlink:href" key that apply_field writes for href; this is what triggers the
// default target in parse_frame_attributes.
bool FrameAttributes::is_link() const noexcept {
  return std::any_of(attributes.begin(), attributes.end(), [](const auto& a) { return a.first == "xlink:href"; });
}

// clean owns the text that every view in the loop points into. Values are copied into strings when
// stored, so the map outlives it.
FrameAttributeMap parse_frame_attributes(std::string_view text) {
  FrameAttributeMap map;
  const std::string clean = replace_invalid_utf8(text);
  std::string_view rest = clean;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, nl));
    const auto tab = line.find('\t');
    const std::string_view func = line.substr(0, tab);
    if (!func.empty()) {
      // operator[] returns the existing entry for a repeated function line, so a later line adds
      // to or overwrites that function's earlier settings.
      auto& entry = map[std::string(func)];
      std::string_view fields = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
      while (!fields.empty()) {
        // Consecutive tabs give empty fields, which apply_field ignores because they have no '='.
        const auto next = fields.find('\t');
        apply_field(entry, func, fields.substr(0, next));
        fields.remove_prefix(next == std::string_view::npos ? fields.size() : next + 1);
      }
      // This runs after all fields, so a target set on this line or on an earlier line for the
      // same function keeps the default from being added.
      const bool has_target = std::any_of(entry.attributes.begin(), entry.attributes.end(),
                                          [](const auto& a) { return a.first == "target"; });
      if (entry.is_link() && !has_target) entry.attributes.emplace_back("target", "_top");
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return map;
}

}  // namespace kestrivan::flamegraph
