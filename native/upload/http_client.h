// Blocking HTTPS POST with Basic authentication, on a fresh client per request. The credentials
// travel only in the Authorization header; error texts name the URL without any user part.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

namespace kestrivan::upload {

struct HttpError {
  std::optional<long> status;  // set when the service answered with a status other than 2xx
  std::string text;
};

struct PostRequest {
  std::string url;
  std::string user;
  std::string password;
  std::chrono::seconds timeout{30};
  // The body: this file from its start, or no body with "content-length: 0".
  std::FILE* body = nullptr;
  // Answers are small JSON values: anything longer is refused instead of being held in memory.
  std::size_t max_answer = 64 * 1024;
};

inline constexpr std::chrono::seconds kConnectTimeout{10};

// Only a 2xx answer is success; redirects are not followed and count as failures.
std::expected<std::string, HttpError> post(const PostRequest& request);

// The URL as it may be shown: any "user:password@" part removed.
std::string redact_url(const std::string& url);

// At most `limit` characters of an answer, on one line, for error texts.
std::string excerpt(const std::string& answer, std::size_t limit = 200);

}  // namespace kestrivan::upload
