// Blocking HTTPS POST with Basic authentication, on a fresh client per request. The credentials
// travel only in the Authorization header; error texts name the URL without any user part.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

namespace kestrivan::upload {

struct HttpError {
  std::optional<long> status;  // set when the service answered with 400 or above
  std::string text;
};

struct PostRequest {
  std::string url;
  std::string user;
  std::string password;
  std::chrono::seconds timeout{30};
  // The body: this file from its start, or no body with "content-length: 0".
  std::FILE* body = nullptr;
};

inline constexpr std::chrono::seconds kConnectTimeout{10};

std::expected<std::string, HttpError> post(const PostRequest& request);

// The URL as it may be shown: any "user:password@" part removed.
std::string redact_url(const std::string& url);

}  // namespace kestrivan::upload
