// The service's answer to job creation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrivan::upload {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // Hyphenated lower-case form.
  std::string to_string() const;
  // Accepts the hyphenated form and the 32-digit simple form, in either case.
  static std::optional<Uuid> parse(std::string_view text);
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct CreateJobResult {
  Uuid id;
  std::optional<std::string> download_key;
  friend bool operator==(const CreateJobResult&, const CreateJobResult&) = default;
};

// A JSON object with a required UUID "id" and an optional string (or null) "download_key";
// unknown keys are ignored, a repeated known key is an error.
Result<CreateJobResult> decode_create_job_result(std::string_view json);

}  // namespace kestrivan::upload
