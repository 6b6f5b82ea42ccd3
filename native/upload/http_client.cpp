#include "upload/http_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <mutex>

namespace kestrivan::upload {

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t read_body(char* buffer, size_t size, size_t count, void* file) {
  size_t n = std::fread(buffer, size, count, static_cast<std::FILE*>(file));
  if (n == 0 && std::ferror(static_cast<std::FILE*>(file))) return CURL_READFUNC_ABORT;
  return n * size;
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string redact_url(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::expected<std::string, HttpError> post(const PostRequest& request) {
  ensure_curl();
  std::string shown = redact_url(request.url);
  EasyHandle easy;
  if (easy.curl == nullptr) return std::unexpected(HttpError{std::nullopt, shown + ": could not create an HTTP client"});
  CURL* c = easy.curl;
  char error[CURL_ERROR_SIZE] = {};
  std::string answer;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // No "Expect: 100-continue" round trip before large reports.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (request.body != nullptr) {
    std::rewind(request.body);
    struct stat st;
    if (::fstat(fileno(request.body), &st) != 0) {
      return std::unexpected(HttpError{std::nullopt, shown + ": could not read the report archive"});
    }
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(c, CURLOPT_READDATA, request.body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/octet-stream");
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    std::string reason = error[0] != 0 ? error : curl_easy_strerror(code);
    return std::unexpected(HttpError{std::nullopt, shown + ": " + reason});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return std::unexpected(HttpError{status, shown + ": HTTP status " + std::to_string(status)});
  }
  return answer;
}

}  // namespace kestrivan::upload
