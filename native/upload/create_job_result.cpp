#include "upload/create_job_result.h"

#include <nlohmann/json.hpp>

namespace kestrivan::upload {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  for (size_t i = 0; i < 16; ++i) {
    int high = hex_value(digits[2 * i]), low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return uuid;
}

Result<CreateJobResult> decode_create_job_result(std::string_view text) {
  using nlohmann::json;
  int depth = 0;
  int id_seen = 0, key_seen = 0;
  json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) ++depth;
    if (event == json::parse_event_t::object_end) --depth;
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (name == "id") ++id_seen;
      if (name == "download_key") ++key_seen;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const json::parse_error& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!document.is_object()) return fail("expected a JSON object");
  if (id_seen > 1) return fail("duplicate field `id`");
  if (key_seen > 1) return fail("duplicate field `download_key`");
  auto id = document.find("id");
  if (id == document.end()) return fail("missing field `id`");
  if (!id->is_string()) return fail("field `id` is not a string");
  auto uuid = Uuid::parse(id->get_ref<const std::string&>());
  if (!uuid) return fail("field `id` is not a UUID: " + id->get<std::string>());
  CreateJobResult result{*uuid, std::nullopt};
  if (auto key = document.find("download_key"); key != document.end() && !key->is_null()) {
    if (!key->is_string()) return fail("field `download_key` is not a string");
    result.download_key = key->get<std::string>();
  }
  return result;
}

}  // namespace kestrivan::upload
