// A small streaming XML writer for the SVG output, plus the escaping rules every piece of
// untrusted text (function names, file names, source lines) goes through.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrivan::flamegraph {

// Appends text escaped for an XML text node or a double-quoted attribute value: the five markup
// characters become entities, CR/TAB/LF stay intact inside attributes (as character references),
// and characters XML 1.0 cannot carry at all (other C0 controls, U+FFFE, U+FFFF, broken UTF-8)
// become U+FFFD, so no input can make the document ill-formed.
void append_xml_escaped(std::string& out, std::string_view text, bool attribute = false);
std::string xml_escaped(std::string_view text);

// Appends text for a single-quoted JavaScript string inside a CDATA section: quotes, backslashes,
// line breaks and the characters of "]]>" and "</" are written as escapes.
void append_js_string_body(std::string& out, std::string_view text);

// True when name is a plain XML attribute name (ASCII letters, digits, '_', ':', '.', '-').
bool is_xml_name(std::string_view name) noexcept;

struct Attr {
  std::string_view name;
  std::string_view value;
};

// Compact output has no whitespace between items. Pretty output puts every tag, comment and
// declaration on its own line, indented four spaces per level, except next to text or CDATA,
// which keeps "<title>x</title>" and similar on one line.
class XmlWriter {
 public:
  XmlWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void declaration();
  void doctype(std::string_view body);
  void comment(std::string_view text);
  void start(std::string_view name, std::initializer_list<Attr> attrs = {});
  template <class Range>
  void start_range(std::string_view name, const Range& attrs) {
    open_tag(name);
    for (const auto& [n, v] : attrs) attribute(n, v);
    out_ += '>';
    ++depth_;
  }
  void empty(std::string_view name, std::initializer_list<Attr> attrs);
  void end(std::string_view name);
  // An empty string still counts as content, so "<text></text>" stays on one line.
  void text(std::string_view text);
  // Text that is already safe for XML (generated CSS).
  void raw_text(std::string_view text);
  // Wraps body in CDATA; a "]]>" inside is split across two sections.
  void cdata(std::string_view body);

 private:
  void break_line();
  void open_tag(std::string_view name);
  void attribute(std::string_view name, std::string_view value);

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  bool after_text_ = false;
  int depth_ = 0;
};

}  // namespace kestrivan::flamegraph
