// Per-function frame attributes: lines of "function<TAB>key=value<TAB>key=value...".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrivan::flamegraph {

struct FrameAttributes {
  // Replaces the frame's whole tooltip.
  std::optional<std::string> title;
  // In first-insertion order; a frame with "xlink:href" is drawn as a link.
  std::vector<std::pair<std::string, std::string>> attributes;

  bool is_link() const noexcept;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using FrameAttributeMap = std::unordered_map<std::string, FrameAttributes, StringHash, std::equal_to<>>;

// Keys: title, href (written as xlink:href), id, class, target, and g_extra / a_extra holding
// further name=value pairs. Unknown keys, malformed extras, attribute names that are not plain XML
// names and repeated attributes are logged and skipped (a repeat replaces the value in place).
// A link without a target gets target="_top". Parsing never fails: bad parts are dropped.
FrameAttributeMap parse_frame_attributes(std::string_view text);

}  // namespace kestrivan::flamegraph
