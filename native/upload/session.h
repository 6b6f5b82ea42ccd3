// A job's session with the report storage service: background registration at job start, and
// at job end the archive upload with a bounded wait, plus the local copy of the report.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archive/archiver.h"
#include "archive/unpack.h"
#include "core/error.h"
#include "upload/create_job_result.h"

namespace kestrivan::upload {

struct Unregistered {
  std::string reason;
};
struct Registered {
  CreateJobResult result;
};
struct AuthorizationFailure {
  std::string reason;
};
using JobRegistrationStatus = std::variant<Unregistered, Registered, AuthorizationFailure>;

std::string display(const JobRegistrationStatus& status);

inline constexpr const char* kAuthorizationReason = "Make sure you're using the correct API key and secret.";

class JobSessionInner {
 public:
  JobSessionInner(std::string base_url, std::string access_key, std::string access_secret)
      : base_url_(std::move(base_url)), access_key_(std::move(access_key)), access_secret_(std::move(access_secret)) {}

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;
  void cancel_registration() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // The registration thread has stopped: the status will not change any more.
  bool registration_over() const noexcept { return registration_over_.load(std::memory_order_acquire); }

  // The upload worker's body: waits for registration, then uploads (up to five attempts), each
  // report request limited to `request_timeout`.
  Result<std::optional<std::string>> finish_job(const std::filesystem::path& archive,
                                                std::chrono::seconds request_timeout);

  void run_registration();

 private:
  void set_status(JobRegistrationStatus status);
  void set_upload_status(std::string text);

  mutable std::mutex status_mutex_;
  JobRegistrationStatus status_{Unregistered{}};
  std::string base_url_;
  std::string access_key_;
  std::string access_secret_;
  mutable std::mutex upload_mutex_;
  std::string upload_status_ = "Not started, blocked on job registration.";
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> registration_over_{false};
};

// Why an upload did not happen: one line for the summary, and the full text with the
// registration and upload statuses for the log.
struct UploadError {
  std::string reason;
  std::string details;
};

class JobSession {
 public:
  // Creates the session and starts registering in the background; returns at once.
  static JobSession register_session(std::string base_url, std::string access_key, std::string access_secret);

  std::optional<CreateJobResult> registration_info() const;
  JobSessionInner& inner() const { return *inner_; }
  // Finishes the job on a worker thread and waits at most `wait` for it.
  std::expected<std::optional<std::string>, UploadError> upload(const std::filesystem::path& archive,
                                                                std::chrono::milliseconds wait) const;

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<JobSessionInner> inner_;
};

// The two requests of the service.
Result<CreateJobResult> register_job(const std::string& base_url, const std::string& access_key,
                                     const std::string& access_secret, std::optional<long>* http_status = nullptr);
Result<void> upload_report(const std::string& base_url, const std::string& access_key, const std::string& access_secret,
                           const Uuid& job_id, std::FILE* archive,
                           std::chrono::seconds timeout = std::chrono::seconds(600));

// What became of a written report: each of the two destinations either holds it or says why not.
struct StoredReport {
  std::optional<std::filesystem::path> local_directory;  // as requested
  std::optional<std::string> local_error;                // set when the local copy is not there
  std::optional<std::string> download_key;               // uploaded, and the service gave a key
  std::optional<UploadError> upload_error;               // there was a session and the upload failed
  std::string key_text;
};

// Writes the report into the archive; returns the files that the local copy gets on top of it.
using ReportWriter = std::function<Result<std::vector<archive::LocalFile>>(archive::Archiver&)>;

// Fails only when no archive could be made; the local copy is written before the upload starts,
// so a slow service cannot hold it back. Without a local directory, a report that does not reach
// the service is kept in `fallback_directory` (when given) rather than lost.
Result<StoredReport> store_and_upload_report(const std::optional<JobSession>& session, const ReportWriter& write_report,
                                             std::chrono::milliseconds upload_wait,
                                             std::optional<std::filesystem::path> local_directory,
                                             const std::string& key_text,
                                             std::optional<std::filesystem::path> fallback_directory = std::nullopt);

}  // namespace kestrivan::upload
