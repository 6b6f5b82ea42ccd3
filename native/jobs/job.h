// The job lifecycle: at most one job per (parent) process, from start_job to finish_job, whose
// report is written, stored and announced on the memory state thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/lazy.h"
#include "performance/top_stacks.h"
#include "upload/session.h"

namespace kestrivan {

namespace performance {
class PerformanceTracker;
}
struct TrackerState;

// For the summary: the call stacks that held the most memory at the peak, and those most often
// seen on the CPU with the number of CPU samples of the whole job.
struct SummaryTopStacks {
  std::vector<performance::TopStack> memory;
  std::vector<performance::TopStack> cpu;
  uint64_t cpu_samples = 0;
};

struct CurrentJob {
  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> job_id;
  std::optional<upload::JobSession> session;
  std::optional<std::filesystem::path> output_path;
  std::shared_ptr<performance::PerformanceTracker> performance;
  std::string combo_key;
  // Why there is no session, for the summary (no credentials, an unusable credentials file).
  std::optional<std::string> no_upload_reason;

  // Now, a started sampler and a fresh key.
  static std::shared_ptr<CurrentJob> make();
  ~CurrentJob();

  // On the memory state thread: writes, stores and announces the report.
  void upload_report(TrackerState& state);
  // The summary. `report_dir` is where the local copy was to go; `report_error` says why it is
  // not there, `upload_error` why the report was not uploaded (both one line).
  void report_success_to_user(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                              uint64_t peak_memory_kb, const std::optional<std::filesystem::path>& report_dir,
                              const std::optional<std::string>& upload_error = std::nullopt,
                              const std::optional<std::string>& report_error = std::nullopt,
                              const SummaryTopStacks& top_stacks = {});
  static void log_error(const std::string& message);
};

struct JobSlot {
  std::mutex mutex;
  std::shared_ptr<CurrentJob> job;
};
KV_DECLARE_SAFE_LAZY(JobSlot, JOB_SESSION);

// Error texts are the user-facing messages.
Result<void> start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path);
void finish_job();
void set_job_id(std::optional<std::string> job_id);
void register_shutdown_hook_for_process_mode();

struct JobStatus {
  bool in_job = false;
  std::string id;
  uint64_t peak_memory_kb = 0;
  bool registered = false;  // the keys below are meaningful only once registered
  std::optional<std::string> download_key;
  std::string decryption_key;
};

// Holds JOB_SESSION across a bounded query of the state thread: call without the interpreter lock,
// since the state thread may need it to answer.
JobStatus job_status();

}  // namespace kestrivan
