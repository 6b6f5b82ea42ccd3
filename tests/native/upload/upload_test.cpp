#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "archive/combo_key.h"
#include "core/log.h"
#include "upload/backoff.h"
#include "upload/create_job_result.h"
#include "upload/http_client.h"
#include "upload/session.h"

namespace kestrivan::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kJobId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CreateJobResult, Decoding) {
  struct Case {
    const char* body;
    bool ok;
    const char* download_key;  // expected when ok; nullptr means absent
  } cases[] = {
      {R"({"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "download_key": "dk"})", true, "dk"},
      {R"({"id": "0f8fad5bd9cb469fa16570867728950e"})", true, nullptr},
      {R"({"download_key": null, "id": "0f8fad5b-d9cb-469f-a165-70867728950e", "x": {"id": 1}})", true, nullptr},
      {R"({"download_key": "a"})", false, nullptr},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "id": "0f8fad5b-d9cb-469f-a165-70867728950e"})", false, nullptr},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": "a", "download_key": "b"})", false, nullptr},
      {R"({"id": "not-a-uuid"})", false, nullptr},
      {R"({"id": 5})", false, nullptr},
      {R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "download_key": 3})", false, nullptr},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", false, nullptr},
      {R"({"id": )", false, nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decode_create_job_result(c.body);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(decoded->id.to_string(), kJobId);
    if (c.download_key) {
      EXPECT_EQ(decoded->download_key, c.download_key);
    } else {
      EXPECT_FALSE(decoded->download_key.has_value());
    }
  }
}

TEST(Backoff, DoublesFromFiftyMillisecondsWithinSpreadUpToTheCap) {
  ExponentialBackoff backoff(ExponentialBackoff::Settings{}, 7);
  const int bases[] = {50, 100, 200, 400, 500, 500, 500};
  for (int base : bases) {
    auto interval = backoff.next();
    ASSERT_TRUE(interval);
    EXPECT_GE(interval->count(), base * 0.75 - 1) << base;
    EXPECT_LE(interval->count(), base * 1.25 + 1) << base;
  }
  ExponentialBackoff spent(ExponentialBackoff::Settings{.budget = 0ms});
  EXPECT_FALSE(spent.next());
}

TEST(HttpClient, RedactsCredentialsInUrls) {
  EXPECT_EQ(redact_url("https://user:pw@host:8/v1/x?a=b@c"), "https://host:8/v1/x?a=b@c");
  EXPECT_EQ(redact_url("http://127.0.0.1:5/v1"), "http://127.0.0.1:5/v1");
}

// The Python test server's script. __FILE__ is relative when the compiler cache rewrites paths,
// so the source tree is also looked for above the working directory (the build tree).
fs::path storage_server_script() {
  const fs::path relative = fs::path("tests") / "python" / "storage_server.py";
  fs::path beside = fs::path(__FILE__).parent_path().parent_path().parent_path() / "python" / "storage_server.py";
  if (fs::exists(beside)) return beside;
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relative)) return dir / relative;
    if (dir == dir.parent_path()) break;
  }
  return beside;
}

// A real HTTP storage service on 127.0.0.1, run by the Python test server.
class StorageServer {
 public:
  explicit StorageServer(std::vector<std::string> options) {
    fs::path script = storage_server_script();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<std::string> args = {"python3", script.string()};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (std::fscanf(f, "%d", &port_) != 1) throw std::runtime_error("storage server did not start");
    std::fclose(f);
  }
  ~StorageServer() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json requests() const {
    auto answer = fetch(url() + "/_requests");
    return json::parse(answer);
  }

 private:
  static std::string fetch(const std::string& url) {
    std::string command = "python3 -c \"import urllib.request,sys;sys.stdout.write(urllib.request.urlopen('" + url +
                          "').read().decode())\"";
    FILE* p = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    ::pclose(p);
    return text;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

std::vector<json> report_requests(const StorageServer& server) {
  std::vector<json> out;
  for (const auto& r : server.requests())
    if (r["path"] != "/v1/jobs/create") out.push_back(r);
  return out;
}

std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : text) {
    if (c == '=') break;
    value = (value << 6) + static_cast<int>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::install(); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-upload-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    archive_ = dir_ / "archive.bin";
    std::ofstream(archive_, std::ios::binary) << std::string("VEK1 pretend archive bytes \0\xff", 30);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_, archive_;
};

TEST_F(SessionTest, UploadsTheArchiveAsTheBodyUnderTheRegisteredJob) {
  StorageServer server({});
  auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
  auto key = session.upload(archive_, 20s);
  ASSERT_TRUE(key) << key.error().details;
  EXPECT_EQ(*key, "dl-0f8fad5b");
  auto reports = report_requests(server);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["path"], "/v1/jobs/" + kJobId + "/report");
  EXPECT_EQ(decode_base64(reports[0]["body"]), read(archive_));
  EXPECT_EQ(reports[0]["headers"]["authorization"], "Basic dGVzdC1rZXk6dGVzdC1zZWNyZXQ=");
  EXPECT_EQ(display(session.inner().registration_status()), "registered (id: " + kJobId + ")");
  ASSERT_TRUE(session.registration_info());
}

TEST_F(SessionTest, WithoutDownloadKeyTheReportRequestHasNoBody) {
  StorageServer server({"--no-download-key"});
  auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
  auto key = session.upload(archive_, 20s);
  ASSERT_TRUE(key) << key.error().details;
  EXPECT_FALSE(key->has_value());
  auto reports = report_requests(server);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["headers"]["content-length"], "0");
  EXPECT_EQ(reports[0]["body"], "");
}

TEST_F(SessionTest, UnauthorisedRegistrationStopsWithoutUploading) {
  StorageServer server({"--create-status", "401"});
  auto session = JobSession::register_session(server.url(), "test-key", "wrong-secret");
  auto key = session.upload(archive_, 20s);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().details.rfind("Error:\nFailed to authenticate: Make sure you're using the correct API key and secret.\n\n.\nRegistration status:\nauthorization failure (", 0), 0u)
      << key.error().details;
  EXPECT_EQ(key.error().reason, "Failed to authenticate: Make sure you're using the correct API key and secret.");
  EXPECT_TRUE(report_requests(server).empty());
  EXPECT_EQ(server.requests().size(), 1u);  // no retry after 401
  EXPECT_EQ(key.error().details.find("wrong-secret"), std::string::npos);
}

TEST_F(SessionTest, ClientErrorsAreFinalServerErrorsAreRetried) {
  StorageServer refusing({"--create-status", "404"});
  auto session = JobSession::register_session(refusing.url(), "test-key", "test-secret");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(display(session.inner().registration_status()).rfind("unregistered (http://127.0.0.1:", 0), 0u);

  StorageServer failing({"--create-status", "503"});
  auto retrying = JobSession::register_session(failing.url(), "test-key", "test-secret");
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(failing.requests().size(), 3u);
  retrying.inner().cancel_registration();
}

TEST_F(SessionTest, UnreachableServiceFailsAfterAboutFiveSeconds) {
  std::string url;
  {
    StorageServer gone({});
    url = gone.url();
  }
  auto session = JobSession::register_session(url, "test-key", "test-secret");
  auto started = std::chrono::steady_clock::now();
  auto key = session.upload(archive_, 30s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().reason, "Registration failed: " + url + "/v1/jobs/create: could not connect (Connection refused)");
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 15s);
  EXPECT_TRUE(session.inner().is_cancelled());
}

TEST_F(SessionTest, TwoFailedUploadsAreLoggedThenSucceed) {
  StorageServer server({"--report-statuses", "500,502"});
  auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
  ::testing::internal::CaptureStderr();
  auto key = session.upload(archive_, 20s);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key) << key.error().details;
  EXPECT_EQ(*key, "dl-0f8fad5b");
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("=kestrivan= Failed to finish the job: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << logged;
  EXPECT_NE(logged.find(" ERROR kestrivan::upload] =kestrivan= Failed to finish the job: "), std::string::npos);
  EXPECT_EQ(logged.find("test-secret"), std::string::npos);
  EXPECT_EQ(report_requests(server).size(), 3u);
}

TEST_F(SessionTest, FiveFailedUploadsGiveTheLastError) {
  StorageServer server({"--report-statuses", "500,500,500,500,500"});
  auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
  ::testing::internal::CaptureStderr();
  auto key = session.upload(archive_, 20s);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().reason,
            "Failed to finish the job: " + server.url() + "/v1/jobs/" + kJobId + "/report: HTTP status 500 (answer: \"failed\")");
}

TEST_F(SessionTest, StoresLocallyWhateverBecomesOfTheUpload) {
  archive::ensure_sodium();
  std::string key_text = archive::generate_combo_key();
  // The local copy gets its own page and an extra file; the archive keeps what was written to it.
  auto writer = [](archive::Archiver& archiver) -> Result<std::vector<archive::LocalFile>> {
    if (auto r = archiver.add_file("index.html", "<html>report</html>"); !r) return std::unexpected(r.error());
    if (auto r = archiver.add_file("data/peak-memory.svg", "<svg/>"); !r) return std::unexpected(r.error());
    return std::vector<archive::LocalFile>{{"index.html", "<html>local</html>"}, {"assets/page.js", "run();"}};
  };

  StorageServer server({});
  auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
  auto stored = store_and_upload_report(session, writer, 20s, dir_ / "report", key_text);
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_EQ(stored->download_key, "dl-0f8fad5b");
  EXPECT_FALSE(stored->upload_error);
  EXPECT_FALSE(stored->local_error);
  EXPECT_EQ(stored->key_text, key_text);
  EXPECT_EQ(read(dir_ / "report" / "index.html"), "<html>local</html>");
  EXPECT_EQ(read(dir_ / "report" / "assets" / "page.js"), "run();");
  EXPECT_EQ(read(dir_ / "report" / "data" / "peak-memory.svg"), "<svg/>");
  auto body = decode_base64(report_requests(server).at(0)["body"]);
  EXPECT_EQ(body.substr(0, 4), "VEK1");
  {
    std::ofstream(dir_ / "uploaded.bin", std::ios::binary) << body;
    int fd = ::open((dir_ / "uploaded.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto unpacked = archive::unpack_into_new_or_existing(key_text, fd, dir_ / "uploaded");
    ::close(fd);
    ASSERT_TRUE(unpacked) << unpacked.error().full();
    EXPECT_EQ(read(dir_ / "uploaded" / "index.html"), "<html>report</html>");
    EXPECT_FALSE(fs::exists(dir_ / "uploaded" / "assets"));
  }

  // A hung service: the wait ends with the statuses, and the local copy is there all the same.
  StorageServer hanging({"--report-hang", "5"});
  auto slow = JobSession::register_session(hanging.url(), "test-key", "test-secret");
  auto timed_out = store_and_upload_report(slow, writer, 1500ms, dir_ / "kept", key_text, dir_ / "unused");
  ASSERT_TRUE(timed_out) << timed_out.error().full();
  ASSERT_TRUE(timed_out->upload_error);
  EXPECT_EQ(timed_out->upload_error->details,
            "Upload timed out.\nRegistration status:\nregistered (id: " + kJobId + ")\n\nUpload status:\ntrying to upload");
  EXPECT_EQ(timed_out->upload_error->reason,
            "the storage service did not finish the upload within 2 s (KESTRIVAN_UPLOAD_TIMEOUT)");
  EXPECT_FALSE(timed_out->download_key);
  EXPECT_EQ(read(dir_ / "kept" / "index.html"), "<html>local</html>");
  EXPECT_FALSE(fs::exists(dir_ / "unused"));

  // Without a requested directory, a report the service did not take goes to the fallback.
  StorageServer refusing({"--create-status", "403"});
  auto refused = JobSession::register_session(refusing.url(), "test-key", "test-secret");
  auto kept = store_and_upload_report(refused, writer, 20s, std::nullopt, key_text, dir_ / "fallback");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->local_directory, dir_ / "fallback");
  EXPECT_NE(kept->upload_error->reason.find("HTTP status 403 (answer: \"refused\")"), std::string::npos)
      << kept->upload_error->reason;
  EXPECT_EQ(read(dir_ / "fallback" / "index.html"), "<html>local</html>");

  auto no_session = store_and_upload_report(std::nullopt, writer, 1s, dir_ / "local-only", key_text);
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(no_session->download_key);
  EXPECT_EQ(read(dir_ / "local-only" / "index.html"), "<html>local</html>");

  // A local directory that cannot be made is reported, and the upload still happens.
  std::ofstream(dir_ / "a-file") << "x";
  StorageServer again({});
  auto second = JobSession::register_session(again.url(), "test-key", "test-secret");
  auto blocked = store_and_upload_report(second, writer, 20s, dir_ / "a-file" / "report", key_text);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(blocked->local_error);
  EXPECT_NE(blocked->local_error->find("Not a directory"), std::string::npos) << *blocked->local_error;
  EXPECT_EQ(blocked->download_key, "dl-0f8fad5b");
}

// Each answer that is not a plain 2xx JSON value is a failure that says what happened.
TEST_F(SessionTest, RegistrationFailuresSayWhatHappened) {
  struct Case {
    std::vector<std::string> options;
    std::string reason_part;
  } cases[] = {
      {{"--create-status", "302"}, "HTTP status 302 (redirect to http://127.0.0.1:1/elsewhere, not followed)"},
      {{"--create-oversized", "3000000"}, "the answer is longer than 65536 bytes"},
      {{"--create-body", "{\"id\": 1"}, "invalid JSON"},
      {{"--create-close"}, "the service closed the connection without answering"},
  };
  for (const auto& c : cases) {
    StorageServer server(c.options);
    auto session = JobSession::register_session(server.url(), "test-key", "test-secret");
    auto key = session.upload(archive_, 30s);
    ASSERT_FALSE(key) << c.reason_part;
    EXPECT_EQ(key.error().reason.rfind("Registration failed: " + server.url() + "/v1/jobs/create: ", 0), 0u)
        << key.error().reason;
    EXPECT_NE(key.error().reason.find(c.reason_part), std::string::npos) << key.error().reason;
    EXPECT_EQ(key.error().reason.find('\n'), std::string::npos) << key.error().reason;
  }
}

}  // namespace
}  // namespace kestrivan::upload
