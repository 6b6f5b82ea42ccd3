// A strict little XML reader for checking the images: it rejects what a browser's XML parser
// rejects (mismatched tags, stray '<' or '&', duplicate attributes, characters XML cannot carry)
// and gives back an element tree with entities decoded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::flamegraph::testing {

// One parsed element. Attributes keep document order, and the parser refuses a repeated key, so
// the linear scan in attr finds the only match.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // all character data directly inside, CDATA included

  // Returns a pointer into attrs, or nullptr when the key is absent, so an attribute with an empty
  // value and a missing one stay distinct.
  const std::string* attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return &v;
    return nullptr;
  }
  // Copies the value. It throws std::runtime_error, not XmlError, when the attribute is absent, so
  // a test stops at the missing attribute instead of dereferencing null.
  std::string at(std::string_view key) const {
    const auto* v = attr(key);
    if (!v) throw std::runtime_error("missing attribute " + std::string(key) + " on " + name);
    return *v;
  }
  // Searches direct children only and returns the first with that name; grandchildren are not
  // searched, unlike all and by_id.
  const Element* child(std::string_view n) const {
    for (const auto& c : children)
      if (c->name == n) return c.get();
    return nullptr;
  }
  // Depth-first, document order.
  void collect(std::string_view n, std::vector<const Element*>& out) const {
    // The element is tested before its children, so an element named n comes before its own
    // descendants in out.
    if (name == n) out.push_back(this);
    for (const auto& c : children) c->collect(n, out);
  }
  std::vector<const Element*> all(std::string_view n) const {
    std::vector<const Element*> out;
    collect(n, out);
    return out;
  }
  // A pre-order search that returns the first match, so an id repeated later in the document is
  // never reached.
  const Element* by_id(std::string_view id) const {
    if (const auto* v = attr("id"); v && *v == id) return this;
    for (const auto& c : children)
      if (const auto* e = c->by_id(id)) return e;
    return nullptr;
  }
};

// Thrown by the parser for each failure it detects; error adds the byte offset where scanning
// stood.
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recursive-descent reader over a borrowed view. i_ is its only state, and each helper advances
// it past what it consumed. The tree it returns holds std::string copies, so it outlives the view;
// the view itself must live until parse returns.
class MiniXml {
 public:
  // Each call builds a fresh parser starting at offset 0, so no state carries over between
  // documents.
  static std::unique_ptr<Element> parse(std::string_view doc) {
    MiniXml p(doc);
    return p.document();
  }

 private:
  explicit MiniXml(std::string_view s) : s_(s) {}

  [[noreturn]] void error(const std::string& what) const {
    throw XmlError(what + " at offset " + std::to_string(i_));
  }
  // When i_ equals the size, the remaining view is empty and any non-empty t fails.
  bool starts(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  // Advances only on a match, so a failed expect reports the offset where the token was wanted.
  void expect(std::string_view t) {
    if (!starts(t)) error("expected '" + std::string(t) + "'");
    i_ += t.size();
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // Every byte from 0x80 up counts as a name byte, so UTF-8 names pass without being decoded.
  static bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  }
  // Consumes the longest run of name bytes; an empty run is an error, which catches "<>" and "<
  // a".
  std::string name() {
    const std::size_t start = i_;
    while (i_ < s_.size() && name_char(s_[i_])) ++i_;
    if (start == i_) error("expected a name");
    return std::string(s_.substr(start, i_ - start));
  }
  // Runs once over the whole document before parsing, so a forbidden byte is refused wherever it
  // sits, even inside comments or CDATA. Tab, newline and carriage return are the only bytes below
  // 0x20 it lets through.
  void check_chars(std::string_view t) const {
    for (std::size_t k = 0; k < t.size(); ++k) {
      const auto c = static_cast<unsigned char>(t[k]);
      // The mask 0xFE matches both 0xBE and 0xBF as the third byte.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') throw XmlError("control character in document");
      // U+FFFE / U+FFFF
      if (c == 0xEF && k + 2 < t.size() && static_cast<unsigned char>(t[k + 1]) == 0xBF &&
          (static_cast<unsigned char>(t[k + 2]) & 0xFE) == 0xBE)
        throw XmlError("non-character in document");
    }
  }
  // Appends raw to out, replacing the five predefined entities and numeric references. For
  // example, "a&amp;&#x41;" yields "a&A": "amp" is found in the map, then "41" is read in base 16
  // as 65.
  void decode_into(std::string_view raw, std::string& out) const {
    for (std::size_t k = 0; k < raw.size(); ++k) {
      // A '<' is refused in both attribute values and text, as XML requires.
      if (raw[k] == '<') throw XmlError("'<' in character data");
      if (raw[k] != '&') {
        out += raw[k];
        continue;
      }
      // The reference ends at the first ';' after the '&', so "&amp" with no later ';' in raw is
      // unterminated.
      const auto semi = raw.find(';', k);
      if (semi == std::string_view::npos) throw XmlError("unterminated entity");
      const std::string_view ent = raw.substr(k + 1, semi - k - 1);
      static const std::map<std::string_view, char> named{{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      if (const auto it = named.find(ent); it != named.end()) {
        out += it->second;
      } else if (ent.size() > 1 && ent[0] == '#') {
        // Only a lowercase 'x' selects base 16.
        const bool hex = ent[1] == 'x';
        const unsigned long v = std::stoul(std::string(ent.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
        if (v < 0x20 && v != 9 && v != 10 && v != 13) throw XmlError("reference to a control character");
        // The value is appended as one byte, and a single byte is a whole UTF-8 character only
        // below 0x80.
        if (v >= 0x80) throw XmlError("test reader only decodes ASCII references");
        out += static_cast<char>(v);
      } else {
        throw XmlError("unknown entity &" + std::string(ent) + ";");
      }
      // Puts k on the ';'; the loop's ++k then steps past it.
      k = semi;
    }
  }
  // Skips whitespace, comments, processing instructions and DOCTYPE declarations, in any order and
  // number, before and after the root. It returns at the first thing that is none of these.
  void misc() {
    for (;;) {
      skip_space();
      if (starts("<!--")) {
        comment();
      } else if (starts("<?")) {
        const auto end = s_.find("?>", i_);
        if (end == std::string_view::npos) error("unterminated declaration");
        i_ = end + 2;
      } else if (starts("<!DOCTYPE")) {
        const auto end = s_.find('>', i_);
        if (end == std::string_view::npos) error("unterminated DOCTYPE");
        i_ = end + 1;
      } else {
        return;
      }
    }
  }
  // XML forbids "--" inside a comment, so the first "--" after the opening must begin "-->". Both
  // "<!-- a -- b -->" and "<!-- a --->" are refused at their first "--".
  void comment() {
    expect("<!--");
    const auto end = s_.find("--", i_);
    if (end == std::string_view::npos || s_.substr(end, 3) != "-->") error("'--' inside a comment");
    i_ = end + 3;
  }
  // The order is byte check, prolog, exactly one root element, then trailing misc. Any other
  // content after the root, such as a second element or text, leaves i_ short of the end.
  std::unique_ptr<Element> document() {
    check_chars(s_);
    misc();
    if (!starts("<")) error("no root element");
    auto root = element();
    misc();
    if (i_ != s_.size()) error("content after the root element");
    return root;
  }
  // Called with i_ on '<'. It returns with i_ just past "/>" or past the matching end tag. Nested
  // elements are parsed by recursion, so the call depth equals the nesting depth.
  std::unique_ptr<Element> element() {
    expect("<");
    auto e = std::make_unique<Element>();
    e->name = name();
    for (;;) {
      // before records i_ so that an attribute with no whitespace in front of it, as in <a
      // b="1"c="2">, is refused.
      const std::size_t before = i_;
      skip_space();
      if (starts("/>")) {
        i_ += 2;
        return e;
      }
      if (starts(">")) {
        ++i_;
        break;
      }
      if (before == i_) error("expected whitespace before an attribute");
      std::string key = name();
      skip_space();
      expect("=");
      skip_space();
      // Either quote character may delimit a value; the value runs to the next quote of the same
      // kind, so the other kind may appear inside it.
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) error("unquoted attribute value");
      const char quote = s_[i_++];
      const auto end = s_.find(quote, i_);
      if (end == std::string_view::npos) error("unterminated attribute value");
      std::string value;
      decode_into(s_.substr(i_, end - i_), value);
      i_ = end + 1;
      // Checked after the value is decoded, so the reported offset lies just past the second
      // value.
      if (e->attr(key)) error("duplicate attribute " + key);
      e->attrs.emplace_back(std::move(key), std::move(value));
    }
    for (;;) {
      if (i_ >= s_.size()) error("unclosed element " + e->name);
      if (starts("</")) {
        i_ += 2;
        // The end tag's name must equal the open name exactly. Whitespace is allowed before '>'
        // but not right after "</".
        if (name() != e->name) error("mismatched closing tag for " + e->name);
        skip_space();
        expect(">");
        return e;
      }
      if (starts("<!--")) {
        comment();
      } else if (starts("<![CDATA[")) {
        // Steps past the nine bytes of "<![CDATA[". The content is appended without entity
        // decoding, so "&amp;" inside it stays literal.
        i_ += 9;
        const auto end = s_.find("]]>", i_);
        if (end == std::string_view::npos) error("unterminated CDATA");
        e->text += s_.substr(i_, end - i_);
        i_ = end + 3;
      } else if (starts("<")) {
        e->children.push_back(element());
      } else {
        // Text runs to the next '<' or to the end of input; in the latter case the next turn of
        // the loop reports the unclosed element.
        const auto end = s_.find('<', i_);
        const std::string_view raw = s_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
        // XML forbids "]]>" in character data, so it is refused here; a '>' on its own passes as
        // text.
        if (raw.find("]]>") != std::string_view::npos) error("']]>' in character data");
        decode_into(raw, e->text);
        i_ += raw.size();
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace kestrivan::flamegraph::testing
