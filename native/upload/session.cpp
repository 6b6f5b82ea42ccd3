#include "upload/session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/unpack.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread_hooks.h"
#include "upload/backoff.h"
#include "upload/http_client.h"

namespace kestrivan::upload {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "kestrivan::upload";
constexpr int kRegistrationWaits = 100;
constexpr auto kPollInterval = 50ms;
constexpr int kUploadAttempts = 5;
constexpr auto kCreateTimeout = std::chrono::seconds(30);

std::string job_url(const std::string& base_url, const std::string& path) { return base_url + path; }
}  // namespace

std::string display(const JobRegistrationStatus& status) {
  if (auto* u = std::get_if<Unregistered>(&status)) return "unregistered (" + u->reason + ")";
  if (auto* r = std::get_if<Registered>(&status)) return "registered (id: " + r->result.id.to_string() + ")";
  return "authorization failure (" + std::get<AuthorizationFailure>(status).reason + ")";
}

Result<CreateJobResult> register_job(const std::string& base_url, const std::string& access_key,
                                     const std::string& access_secret, std::optional<long>* http_status) {
  PostRequest request{job_url(base_url, "/v1/jobs/create"), access_key, access_secret, kCreateTimeout, nullptr};
  auto answer = post(request);
  if (!answer) {
    if (http_status) *http_status = answer.error().status;
    return fail(answer.error().text);
  }
  auto decoded = decode_create_job_result(*answer);
  if (!decoded) return fail(redact_url(request.url) + ": " + decoded.error().full());
  return decoded;
}

Result<void> upload_report(const std::string& base_url, const std::string& access_key, const std::string& access_secret,
                           const Uuid& job_id, std::FILE* archive, std::chrono::seconds timeout) {
  PostRequest request{job_url(base_url, "/v1/jobs/" + job_id.to_string() + "/report"), access_key, access_secret,
                      timeout, archive};
  auto answer = post(request);
  if (!answer) return fail(answer.error().text);
  return {};
}

JobRegistrationStatus JobSessionInner::registration_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::string JobSessionInner::upload_status() const {
  std::lock_guard lock(upload_mutex_);
  return upload_status_;
}

void JobSessionInner::set_status(JobRegistrationStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string text) {
  std::lock_guard lock(upload_mutex_);
  upload_status_ = std::move(text);
}

void JobSessionInner::run_registration() {
  struct OverOnReturn {
    std::atomic<bool>& over;
    ~OverOnReturn() { over.store(true, std::memory_order_release); }
  } over_on_return{registration_over_};
  ExponentialBackoff backoff(ExponentialBackoff::Settings{});
  for (;;) {
    if (is_cancelled()) return;
    std::optional<long> status;
    auto registered = register_job(base_url_, access_key_, access_secret_, &status);
    if (registered) {
      set_status(Registered{std::move(*registered)});
      return;
    }
    std::string error = registered.error().full();
    if (status == 401) {
      set_status(AuthorizationFailure{kAuthorizationReason});
    } else {
      set_status(Unregistered{error});
    }
    // Client errors are final; connection failures, time-outs and server errors are retried.
    if (status && *status < 500) return;
    auto interval = backoff.next();
    if (!interval) return;
    if (*interval > 500ms) KV_ERROR(kTarget, "=kestrivan= Failed to register with the server: {}", error);
    std::this_thread::sleep_for(*interval);
  }
}

Result<std::optional<std::string>> JobSessionInner::finish_job(const fs::path& archive,
                                                               std::chrono::seconds request_timeout) {
  struct CancelOnReturn {
    JobSessionInner* self;
    ~CancelOnReturn() { self->cancel_registration(); }
  } cancel_on_return{this};

  CreateJobResult job;
  for (int waits = 0;;) {
    JobRegistrationStatus status = registration_status();
    if (auto* u = std::get_if<Unregistered>(&status)) {
      // A final answer needs no more waiting.
      if (++waits > kRegistrationWaits || registration_over()) {
        return fail("Registration failed: " +
                    (u->reason.empty() ? "the storage service has not answered the job creation request" : u->reason));
      }
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    if (auto* a = std::get_if<AuthorizationFailure>(&status)) return fail("Failed to authenticate: " + a->reason);
    job = std::get<Registered>(status).result;
    break;
  }

  set_upload_status("trying to upload");
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
    if (job.download_key) {
      file.reset(std::fopen(archive.c_str(), "rbe"));
      if (!file) {
        return std::unexpected(os_error(errno).context("Failed to open the report archive"));
      }
    }
    auto uploaded = upload_report(base_url_, access_key_, access_secret_, job.id, file.get(), request_timeout);
    if (uploaded) return job.download_key;
    std::string error = uploaded.error().full();
    KV_ERROR(kTarget, "=kestrivan= Failed to finish the job: {}", error);
    set_upload_status(error);
    std::this_thread::sleep_for(kPollInterval);
  }
  return fail("Failed to finish the job: " + upload_status());
}

JobSession JobSession::register_session(std::string base_url, std::string access_key, std::string access_secret) {
  auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(access_key), std::move(access_secret));
  std::thread([inner] {
    suspend_tracking_forever();
    try {
      inner->run_registration();
    } catch (const Panic&) {
      // Profiling is already marked broken; the job finishes without a session.
    } catch (const std::exception&) {
      inner->cancel_registration();
    }
  }).detach();
  return JobSession(std::move(inner));
}

std::optional<CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->registration_status();
  if (auto* r = std::get_if<Registered>(&status)) return r->result;
  return std::nullopt;
}

std::expected<std::optional<std::string>, UploadError> JobSession::upload(const fs::path& archive,
                                                                         std::chrono::milliseconds wait) const {
  auto outcome = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto future = outcome->get_future();
  // No single request outlives the wait: a worker left behind ends on its own soon after.
  auto request_timeout = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  std::thread([inner = inner_, archive, outcome, request_timeout] {
    suspend_tracking_forever();
    try {
      outcome->set_value(inner->finish_job(archive, request_timeout));
    } catch (const Panic& p) {
      outcome->set_value(fail(p.message()));
    } catch (const std::exception& e) {
      try {
        outcome->set_value(fail(e.what()));
      } catch (...) {
      }
    }
  }).detach();

  auto statuses = [&] {
    return "Registration status:\n" + display(inner_->registration_status()) + "\n\nUpload status:\n" +
           inner_->upload_status();
  };
  if (future.wait_for(wait) == std::future_status::ready) {
    auto result = future.get();
    if (result) return std::move(*result);
    std::string reason = result.error().full();
    return std::unexpected(UploadError{reason, "Error:\n" + reason + "\n\n.\n" + statuses()});
  }
  // The one line names the step that was still waiting, with the last failure of registration.
  std::string within = fmt::format("within {:.0f} s (KESTRIVAN_UPLOAD_TIMEOUT)", std::chrono::duration<double>(wait).count());
  JobRegistrationStatus status = inner_->registration_status();
  std::string reason = "the storage service did not finish the upload " + within;
  if (auto* u = std::get_if<Unregistered>(&status)) {
    reason = u->reason.empty() ? "the storage service did not answer the job creation request " + within
                               : "the job was not registered " + within + ": " + u->reason;
  } else if (std::string last = inner_->upload_status(); last != "trying to upload") {
    reason += ": " + last;
  }
  return std::unexpected(UploadError{std::move(reason), "Upload timed out.\n" + statuses()});
}

Result<StoredReport> store_and_upload_report(const std::optional<JobSession>& session, const ReportWriter& write_report,
                                             std::chrono::milliseconds upload_wait,
                                             std::optional<fs::path> local_directory, const std::string& key_text,
                                             std::optional<fs::path> fallback_directory) {
  // However this ends, a registration still retrying in the background has no use any more.
  struct CancelOnReturn {
    const std::optional<JobSession>& session;
    ~CancelOnReturn() {
      if (session) session->inner().cancel_registration();
    }
  } cancel_on_return{session};
  std::string pattern = (fs::temp_directory_path() / "kestrivan-report-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(os_error(errno).context("Failed to create the report archive"));
  }
  struct RemoveOnReturn {
    int fd;
    std::string path;
    ~RemoveOnReturn() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } temporary{fd, pattern};

  // Where the end of a job goes, for KESTRIVAN_LOG=debug: each step's time since the last.
  auto lap = [last = std::chrono::steady_clock::now()]() mutable {
    auto now = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now - std::exchange(last, now)).count();
  };
  auto archiver = archive::ArchiverV1::create(fd, key_text);
  if (!archiver) return std::unexpected(std::move(archiver.error()));
  auto local_files = write_report(*archiver);
  if (!local_files) return std::unexpected(std::move(local_files.error()));
  KV_DEBUG(kTarget, "Report files written in {:.3f} s", lap());
  if (auto finished = std::move(*archiver).finish(); !finished) return std::unexpected(std::move(finished.error()));
  KV_DEBUG(kTarget, "Archive finished in {:.3f} s ({} bytes)", lap(), ::lseek(fd, 0, SEEK_CUR));

  StoredReport stored{local_directory, std::nullopt, std::nullopt, std::nullopt, key_text};
  auto write_local_copy = [&](const fs::path& directory) {
    stored.local_directory = directory;
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      stored.local_error = std::string("Failed to read the report archive: ") + std::strerror(errno);
    } else if (auto unpacked = archive::unpack_into_new_or_existing(key_text, fd, directory, {}, *local_files);
               !unpacked) {
      stored.local_error = unpacked.error().full();
    }
    if (stored.local_error) KV_ERROR(kTarget, "Failed to write report to disk: {}", *stored.local_error);
    KV_DEBUG(kTarget, "Local report written in {:.3f} s", lap());
  };
  if (local_directory) write_local_copy(*local_directory);
  if (session) {
    auto uploaded = session->upload(pattern, upload_wait);
    if (uploaded) {
      stored.download_key = std::move(*uploaded);
    } else {
      stored.upload_error = std::move(uploaded.error());
    }
    KV_DEBUG(kTarget, "Upload ended in {:.3f} s", lap());
  }
  if (!local_directory && fallback_directory && (!session || stored.upload_error)) {
    write_local_copy(*fallback_directory);
  }
  return stored;
}

}  // namespace kestrivan::upload
