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

#include "archive/archiver.h"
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

  // The upload worker's body: waits for registration, then uploads (up to five attempts).
  Result<std::optional<std::string>> finish_job(const std::filesystem::path& archive);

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
};

class JobSession {
 public:
  // Creates the session and starts registering in the background; returns at once.
  static JobSession register_session(std::string base_url, std::string access_key, std::string access_secret);

  std::optional<CreateJobResult> registration_info() const;
  JobSessionInner& inner() const { return *inner_; }
  // Finishes the job on a worker thread and waits at most `wait` for it.
  Result<std::optional<std::string>> upload(const std::filesystem::path& archive, std::chrono::milliseconds wait) const;

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<JobSessionInner> inner_;
};

// The two requests of the service.
Result<CreateJobResult> register_job(const std::string& base_url, const std::string& access_key,
                                     const std::string& access_secret, std::optional<long>* http_status = nullptr);
Result<void> upload_report(const std::string& base_url, const std::string& access_key, const std::string& access_secret,
                           const Uuid& job_id, std::FILE* archive);

struct StoredReport {
  std::optional<std::filesystem::path> local_directory;
  std::optional<std::string> download_key;
  std::string key_text;
};

using ReportWriter = std::function<Result<void>(archive::Archiver&)>;

Result<StoredReport> store_and_upload_report(const std::optional<JobSession>& session, const ReportWriter& write_report,
                                             std::chrono::milliseconds upload_wait,
                                             std::optional<std::filesystem::path> local_directory,
                                             const std::string& key_text);

}  // namespace kestrivan::upload
