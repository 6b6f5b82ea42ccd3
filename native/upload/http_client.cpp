#include "upload/http_client.h"

// Its type-checking macros would expand inside calls through the function table.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstring>

#include "core/private_library.h"

namespace kestrivan::upload {

namespace {

#define KV_CURL_FUNCTIONS(X)                                                                                \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform) \
  X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)

KV_PRIVATE_LIBRARY(Curl, KV_CURL_FUNCTIONS)

// Loaded and initialised once, by the first request.
const Result<Curl>& load_curl() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    auto api = Curl::load(KESTRIVAN_CURL_SONAME);
    if (!api) return api;
    if (api->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("Failed to initialise libcurl");
    return api;
  }();
  return loaded;
}

// Only after load_curl() succeeded.
const Curl& libcurl() { return *load_curl(); }

struct Answer {
  std::string text;
  std::size_t max;
  bool too_long = false;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* answer = static_cast<Answer*>(out);
  if (answer->text.size() + size * count > answer->max) {
    answer->too_long = true;
    return 0;  // ends the transfer
  }
  answer->text.append(data, size * count);
  return size * count;
}

// curl's failure in plain words, with its own detail where that adds something.
std::string describe_failure(CURL* c, CURLcode code, const char* detail, const Answer& answer) {
  long os_errno = 0;
  libcurl().curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  std::string os_reason = os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : "";
  std::string plain;
  bool show_detail = true;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      plain = "could not connect";
      if (!os_reason.empty()) {
        plain += " (" + os_reason + ")";
        show_detail = false;
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST: plain = "could not resolve the host name"; break;
    case CURLE_OPERATION_TIMEDOUT: plain = "timed out"; break;
    case CURLE_GOT_NOTHING:
      plain = "the service closed the connection without answering";
      show_detail = false;
      break;
    case CURLE_SEND_ERROR: plain = "the connection broke while sending"; break;
    case CURLE_RECV_ERROR: plain = "the connection broke while waiting for the answer"; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      plain = "the answer is not HTTP (the connection may have been cut)";
      break;
    case CURLE_PEER_FAILED_VERIFICATION: plain = "the service's TLS certificate is not trusted"; break;
    case CURLE_SSL_CONNECT_ERROR: plain = "the TLS handshake failed"; break;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: plain = "the report archive could not be read"; break;
    case CURLE_WRITE_ERROR:
      if (answer.too_long) {
        plain = "the answer is longer than " + std::to_string(answer.max) + " bytes";
        show_detail = false;
        break;
      }
      [[fallthrough]];
    default: plain = libcurl().curl_easy_strerror(code); break;
  }
  if (show_detail && detail[0] != 0) plain += std::string(" (") + detail + ")";
  return plain;
}

size_t read_body(char* buffer, size_t size, size_t count, void* file) {
  size_t n = std::fread(buffer, size, count, static_cast<std::FILE*>(file));
  if (n == 0 && std::ferror(static_cast<std::FILE*>(file))) return CURL_READFUNC_ABORT;
  return n * size;
}

struct EasyHandle {
  CURL* curl = libcurl().curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    libcurl().curl_slist_free_all(headers);
    if (curl) libcurl().curl_easy_cleanup(curl);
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
  std::string shown = redact_url(request.url);
  if (const auto& loaded = load_curl(); !loaded) return std::unexpected(HttpError{std::nullopt, shown + ": " + loaded.error().full()});
  EasyHandle easy;
  if (easy.curl == nullptr) return std::unexpected(HttpError{std::nullopt, shown + ": could not create an HTTP client"});
  CURL* c = easy.curl;
  char error[CURL_ERROR_SIZE] = {};
  Answer answer{{}, request.max_answer};

  libcurl().curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  libcurl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  libcurl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  libcurl().curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  libcurl().curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
  libcurl().curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  libcurl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
  libcurl().curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  libcurl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  libcurl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  libcurl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  libcurl().curl_easy_setopt(c, CURLOPT_POST, 1L);
  // No "Expect: 100-continue" round trip before large reports.
  easy.headers = libcurl().curl_slist_append(easy.headers, "Expect:");
  if (request.body != nullptr) {
    std::rewind(request.body);
    struct stat st;
    if (::fstat(fileno(request.body), &st) != 0) {
      return std::unexpected(HttpError{std::nullopt, shown + ": could not read the report archive"});
    }
    libcurl().curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_body);
    libcurl().curl_easy_setopt(c, CURLOPT_READDATA, request.body);
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    easy.headers = libcurl().curl_slist_append(easy.headers, "Content-Type: application/octet-stream");
  } else {
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  libcurl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode code = libcurl().curl_easy_perform(c);
  if (code != CURLE_OK) {
    return std::unexpected(HttpError{std::nullopt, shown + ": " + describe_failure(c, code, error, answer)});
  }
  long status = 0;
  libcurl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    std::string text = shown + ": HTTP status " + std::to_string(status);
    char* location = nullptr;
    if (status >= 300 && status < 400 && libcurl().curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      text += " (redirect to " + redact_url(location) + ", not followed)";
    } else if (!answer.text.empty()) {
      text += " (answer: " + excerpt(answer.text) + ")";
    }
    return std::unexpected(HttpError{status, std::move(text)});
  }
  return std::move(answer.text);
}

std::string excerpt(const std::string& answer, std::size_t limit) {
  std::string out;
  for (char c : answer) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // One printable line: control characters could rewrite the user's terminal, and a cut
    // multi-byte character would not be text at all.
    out += u < 0x20 ? ' ' : u >= 0x7F ? '?' : c;
  }
  return out;
}

}  // namespace kestrivan::upload
