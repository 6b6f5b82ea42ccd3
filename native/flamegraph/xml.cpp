/*
 * Escapes untrusted text for XML text nodes, double-quoted attributes and JavaScript strings
 * inside CDATA, and implements the streaming writer that appends markup to a caller-owned string.
 * Both escapers decode UTF-8 one scalar at a time, copy each acceptable character's original bytes
 * unchanged and replace what XML cannot carry. XmlWriter keeps a nesting depth and two flags,
 * first_ and after_text_, which break_line reads so pretty output puts newline and indent before
 * markup but never right after text or CDATA. Only start/start_range and end change depth_, so
 * each start needs a matching end.
 */
#include "flamegraph/xml.h"

#include <fmt/format.h>

#include "flamegraph/utf8.h"

namespace kestrivan::flamegraph {

namespace {

// The XML 1.0 character set as far as decode can yield it: surrogates already arrive as kInvalid,
// and among C0 controls only TAB, LF and CR are allowed.
bool is_xml_char(char32_t c) noexcept {
  if (c == utf8::kInvalid) return false;
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text, bool attribute) {
  // Escaping only grows the text, so this is a lower bound on the final size.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // start is kept so an acceptable character is copied as its original 1 to 4 bytes rather than
    // re-encoded.
    const char32_t c = utf8::decode(text, i);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A literal CR is folded away by every XML parser; TAB and LF are folded in attributes.
      case '\r': out += "&#13;"; break;
      case '\t':
        // Inside text nodes TAB and LF survive parsing literally, so they stay as they are there.
        if (attribute) out += "&#9;"; else out += '\t';
        break;
      case '\n':
        if (attribute) out += "&#10;"; else out += '\n';
        break;
      default:
        // decode advances one byte per malformed position, so each such byte gets its own
        // replacement: a three-byte lead followed by "a" gives one replacement, then "a".
        if (is_xml_char(c))
          out.append(text.substr(start, i - start));
        else
          out += "\xEF\xBF\xBD";
    }
  }
}

// Uses the text-node rules, since attribute defaults to false.
std::string xml_escaped(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text);
  return out;
}

void append_js_string_body(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::decode(text, i);
    // Written as \xNN, so '<' becomes \x3c; with '<', '>', ']' and '&' escaped, neither "]]>" nor
    // "</" can appear literally in the output.
    if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == ']' ||
        (c < 0x20 && c != utf8::kInvalid)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else if (!is_xml_char(c)) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

// Only an ASCII subset: the first byte must be a letter, '_' or ':', and digits, '-' and '.' are
// allowed only after it, so "a1" passes and "1a" fails; any non-ASCII byte fails.
bool is_xml_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return false;
  }
  return true;
}

void XmlWriter::break_line() {
  // No break before the very first item or right after text or CDATA. Both flags are cleared here,
  // so in start("title"), text("x"), end("title") only the break before "</title>" is skipped,
  // giving "<title>x</title>".
  if (pretty_ && !first_ && !after_text_) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
  }
  first_ = false;
  after_text_ = false;
}

void XmlWriter::declaration() {
  break_line();
  out_ += R"(<?xml version="1.0" standalone="no"?>)";
}

void XmlWriter::doctype(std::string_view body) {
  break_line();
  out_ += "<!DOCTYPE ";
  out_ += body;
  out_ += '>';
}

void XmlWriter::comment(std::string_view text) {
  break_line();
  out_ += "<!--";
  // "--" may not occur inside a comment.
  for (std::size_t i = 0; i < text.size(); ++i) {
    out_ += text[i];
    // A space follows a '-' that precedes another '-' or ends the text, so "a--b" becomes "a- -b"
    // and a trailing "a-" becomes "a- ", which keeps "--->" from forming.
    if (text[i] == '-' && ((i + 1 < text.size() && text[i + 1] == '-') || i + 1 == text.size())) out_ += ' ';
  }
  out_ += "-->";
}

// The tag is left open so attributes can follow; start, start_range and empty close it.
void XmlWriter::open_tag(std::string_view name) {
  break_line();
  out_ += '<';
  out_ += name;
}

void XmlWriter::attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_xml_escaped(out_, value, true);
  out_ += '"';
}

void XmlWriter::start(std::string_view name, std::initializer_list<Attr> attrs) {
  open_tag(name);
  for (const auto& a : attrs) attribute(a.name, a.value);
  out_ += '>';
  // Raised after the tag closes, so the children's break_line indents one level deeper.
  ++depth_;
}

void XmlWriter::empty(std::string_view name, std::initializer_list<Attr> attrs) {
  open_tag(name);
  for (const auto& a : attrs) attribute(a.name, a.value);
  out_ += "/>";
}

void XmlWriter::end(std::string_view name) {
  // Lowered before break_line, so the closing tag lines up with its opening tag.
  --depth_;
  break_line();
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XmlWriter::text(std::string_view text) {
  // Marks output as begun without any line break; after_text_ then suppresses the break before the
  // next markup.
  first_ = false;
  append_xml_escaped(out_, text);
  after_text_ = true;
}

void XmlWriter::raw_text(std::string_view text) {
  first_ = false;
  out_ += text;
  after_text_ = true;
}

void XmlWriter::cdata(std::string_view body) {
  first_ = false;
  out_ += "<![CDATA[";
  // "a]]>b" gives "<![CDATA[a]]]]><![CDATA[>b]]>": the first section ends after "a]]", and the '>'
  // starts the next one, so the two sections read back as "a]]>b".
  for (std::size_t pos; (pos = body.find("]]>")) != std::string_view::npos;) {
    out_.append(body.substr(0, pos + 2));
    out_ += "]]><![CDATA[";
    body.remove_prefix(pos + 2);
  }
  out_ += body;
  out_ += "]]>";
  after_text_ = true;
}

}  // namespace kestrivan::flamegraph
