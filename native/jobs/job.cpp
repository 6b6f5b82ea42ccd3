/*
 * Runs one profiling job per process through the slot JOB_SESSION, whose mutex guards every read
 * and change of the current job. start_job registers an upload session when credentials allow,
 * then stores a fresh CurrentJob. finish_job takes the job out, stops the sampler and hands the
 * job to the state thread. There the dump handler installed by start_job calls upload_report,
 * which writes, stores and uploads the report, then announces it through the Python helpers in
 * kestrivan.api. Each Python call goes through run_python with the interpreter lock held, and its
 * Python errors are logged rather than passed on.
 */
#include "jobs/job.h"

#include <pybind11/pybind11.h>

#include <ctime>

#include "archive/combo_key.h"
#include "config/configuration.h"
#include "config/credentials.h"
#include "core/log.h"
#include "core/lost_children.h"
#include "core/panic.h"
#include "jobs/report_writer.h"
#include "memory/api.h"
#include "memory/interpreter.h"
#include "memory/state_thread.h"
#include "memory/thread_state.h"
#include "performance/live_sampler.h"
#include "performance/sampler.h"

namespace py = pybind11;

namespace kestrivan {

namespace {
constexpr const char* kTarget = "kestrivan::job";
// Beyond the upload's own limit, what writing the report and its local copy may take before the
// end of the job stops waiting for the state thread.
constexpr auto kReportWritingWait = std::chrono::seconds(300);

// Without parent mode (a child process) there is no configured limit, so the default upload
// timeout applies.
std::chrono::milliseconds upload_wait() {
  ParentMode* parent = CONFIGURATION->parent();
  return parent != nullptr ? parent->upload_timeout : std::chrono::milliseconds(kDefaultUploadTimeout);
}

// The failure as one log line, marked as the profiler's: the texts of the upload carry line
// breaks, and a bare continuation line would read as the program's own output.
std::string report_failure_line(const std::string& details) {
  // Joins the non-empty lines of `details` with single spaces and drops lines that are just ".":
  // "a\n\nb\n." becomes "... report: a b".
  std::string line = "=kestrivan= Failed to generate or upload Kestrivan report: ";
  bool first = true;
  size_t start = 0;
  // `<=` lets the last segment be read even when it is empty; after the final segment `start`
  // becomes size + 1 and the loop ends.
  while (start <= details.size()) {
    size_t end = details.find('\n', start);
    if (end == std::string::npos) end = details.size();
    std::string_view part(details.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) line += ' ';
      line += part;
      first = false;
    }
    start = end + 1;
  }
  return line;
}

// A fresh directory under the start-up directory's "kestrivan-reports", named after the job's start.
std::optional<std::filesystem::path> fallback_directory(std::chrono::system_clock::time_point start) {
  ParentMode* parent = CONFIGURATION->parent();
  if (parent == nullptr || parent->fallback_report_root.empty()) return std::nullopt;
  time_t secs = std::chrono::system_clock::to_time_t(start);
  struct tm local;
  char name[64] = "report";
  // If localtime_r fails, the name stays "report"; otherwise it is the start time, made of
  // characters that are valid in a file name.
  if (localtime_r(&secs, &local) != nullptr) std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S", &local);
  std::filesystem::path candidate = parent->fallback_report_root / name;
  std::error_code ec;
  // Appends "-2", "-3" and so on while the name is taken. A failing exists() counts as free. After
  // "-999" the last candidate is returned whether or not it exists.
  for (int n = 2; std::filesystem::exists(candidate, ec) && n < 1000; ++n) {
    candidate = parent->fallback_report_root / (std::string(name) + "-" + std::to_string(n));
  }
  return candidate;
}

JobSlot make_job_slot() { return JobSlot{}; }

// Runs a short Python text in the main module's namespace with the given locals.
void run_python(const char* code, py::dict locals) {
  // Needs the interpreter lock, which every caller takes first. A null result means Python raised,
  // and the pending error is rethrown for the caller's catch.
  py::object globals = py::module_::import("__main__").attr("__dict__");
  auto result = py::reinterpret_steal<py::object>(run_python_text(code, globals.ptr(), locals.ptr()));
  if (!result) throw py::error_already_set();
}

// The state thread calls this with the job that finish_job passed to dump.
void on_dump(const std::shared_ptr<CurrentJob>& job, TrackerState& state) { job->upload_report(state); }

// Read before the report is written, which takes the runtime samples' timelines out (the counts
// used here stay).
SummaryTopStacks summary_top_stacks(TrackerState& state, const performance::PerformanceTracker& performance) {
  SummaryTopStacks top;
  ParentMode* parent = CONFIGURATION->parent();
  // Empty lists and zero samples when not in parent mode or when the option is off; the summary
  // then shows no top stacks.
  if (parent == nullptr || !parent->summary_top_stacks) return top;
  auto functions = state.tracker.functions().cheap_clone().to_reader();
  performance::CallstackCleaner cleaner = [&state](const Callstack& c) { return state.cleanup.cleanup(c); };
  // Memory shares are measured against the peak allocated bytes, from the stacks combined at the
  // peak.
  const auto peak = state.tracker.combine_callstacks(true, state.cleanup);
  std::vector<std::pair<Callstack, uint64_t>> held;
  held.reserve(peak.data().size());
  for (const auto& [callstack, bytes] : peak.data()) held.emplace_back(callstack, bytes);
  top.memory = performance::top_stacks(held, state.tracker.get_peak_allocated_bytes(), functions, cleaner);

  const auto on_cpu = performance::on_cpu_samples(performance.inner()->flamegraph_counts());
  // The total of all on-CPU samples is summed first because it is the denominator of each CPU
  // stack's share.
  for (const auto& [callstack, samples] : on_cpu) top.cpu_samples += samples;
  top.cpu = performance::top_stacks(on_cpu, top.cpu_samples, functions, cleaner);
  return top;
}

py::list top_stacks_for_python(const std::vector<performance::TopStack>& stacks) {
  py::list out;
  for (const auto& stack : stacks) {
    py::list frames;
    for (const auto& frame : stack.frames) frames.append(py::make_tuple(frame.function, frame.file, frame.line));
    out.append(py::make_tuple(stack.amount, stack.share, frames));
  }
  return out;
}

}  // namespace

KV_DEFINE_SAFE_LAZY(JobSlot, JOB_SESSION, &make_job_slot)

std::shared_ptr<CurrentJob> CurrentJob::make() {
  auto job = std::make_shared<CurrentJob>();
  job->start_time = std::chrono::system_clock::now();
  job->performance = performance::start_performance_tracker();
  archive::ensure_sodium();
  // ensure_sodium runs before the key is generated.
  job->combo_key = archive::generate_combo_key();
  return job;
}

CurrentJob::~CurrentJob() = default;

void CurrentJob::log_error(const std::string& message) {
  // Never throws. The outer catch covers a failure to get the interpreter lock, and the inner one
  // a failure of the Python logger call.
  try {
    py::gil_scoped_acquire gil;
    try {
      py::dict locals;
      locals["message"] = message;
      run_python("\nfrom kestrivan.api import _LOGGER\n_LOGGER.error(message)\n", locals);
    } catch (const py::error_already_set& e) {
      KV_ERROR(kTarget, "Error logging result: {}", e.what());
    }
  } catch (const std::exception& e) {
    KV_ERROR(kTarget, "Error logging result: {}", e.what());
  }
}

void CurrentJob::report_success_to_user(std::optional<std::string> download_key,
                                        std::optional<std::string> decryption_key, uint64_t peak_memory_kb,
                                        const std::optional<std::filesystem::path>& report_dir,
                                        const std::optional<std::string>& upload_error,
                                        const std::optional<std::string>& report_error,
                                        const SummaryTopStacks& top_stacks) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(start_time.time_since_epoch()).count();
  {
    py::gil_scoped_acquire gil;
    try {
      py::dict locals;
      // A start time before the epoch is passed as 0.
      locals["job_secs_since_epoch"] = since_epoch < 0 ? 0 : since_epoch;
      locals["download_key"] = download_key ? py::object(py::str(*download_key)) : py::none();
      locals["decryption_key"] = decryption_key ? py::object(py::str(*decryption_key)) : py::none();
      locals["job_id"] = job_id ? py::object(py::str(*job_id)) : py::none();
      locals["report_path"] = report_dir ? py::object(py::str(report_dir->string())) : py::none();
      locals["peak_memory_kb"] = peak_memory_kb;
      locals["upload_error"] = upload_error ? py::object(py::str(*upload_error)) : py::none();
      locals["report_error"] = report_error ? py::object(py::str(*report_error)) : py::none();
      locals["top_memory"] = top_stacks_for_python(top_stacks.memory);
      locals["top_cpu"] = top_stacks_for_python(top_stacks.cpu);
      locals["cpu_samples"] = top_stacks.cpu_samples;
      const ParentMode* parent = CONFIGURATION->parent();
      // The number of child processes not followed is counted from the IPC directory only in
      // parent mode; otherwise it is 0.
      locals["children_not_followed"] = parent ? children_not_followed(parent->ipc_directory.path) : 0;
      run_python(
          "\nfrom pathlib import Path\nfrom kestrivan.api import _log_result\nif report_path is not None:\n"
          "    report_path = Path(report_path)\n_log_result(job_secs_since_epoch, job_id, download_key, "
          "decryption_key, report_path, peak_memory_kb, upload_error=upload_error, report_error=report_error,\n"
          "            top_memory=top_memory, top_cpu=top_cpu, cpu_samples=cpu_samples,\n"
          "            children_not_followed=children_not_followed)\n",
          locals);
    } catch (const py::error_already_set& e) {
      KV_ERROR(kTarget, "Error logging result: {}", e.what());
    }
  }
  // The browser opens only for a local copy written without error when opening is configured. The
  // first lock scope has already ended, so the file system checks run without the interpreter
  // lock.
  if (!report_dir || report_error || !CONFIGURATION->open_browser) return;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*report_dir, ec);
  if (ec) return;
  auto index = canonical / "index.html";
  // canonical() failing or a missing index.html both skip the browser quietly.
  if (!std::filesystem::exists(index, ec)) return;
  py::gil_scoped_acquire gil;
  try {
    py::dict locals;
    locals["index"] = index.string();
    run_python("\nimport pathlib, webbrowser\nwebbrowser.open(pathlib.Path(index).as_uri())\n", locals);
  } catch (const py::error_already_set&) {
    // A browser that cannot be opened is not worth bothering the user about.
  }
}

void CurrentJob::upload_report(TrackerState& state) {
  // The peak is refreshed first, so the current allocations count towards the peak read next and
  // towards the report.
  state.tracker.check_if_new_peak();
  uint64_t peak_memory_kb = state.tracker.get_peak_allocated_bytes() / 1024;
  const SummaryTopStacks top_stacks = summary_top_stacks(state, *performance);
  std::string report_job_id = job_id.value_or("unknown");
  ParentMode* parent = CONFIGURATION->parent();
  const bool offline_page = parent != nullptr && parent->offline_report;
  // Captures by reference; store_and_upload_report calls it while this frame is still live.
  auto writer = [&](archive::Archiver& archiver) {
    return write_report(state, *performance, archiver, report_job_id, start_time, offline_page);
  };
  // A dated fallback directory is used only when the user named no output path.
  auto fallback = output_path ? std::nullopt : fallback_directory(start_time);
  auto stored = upload::store_and_upload_report(session, writer, upload_wait(), output_path, combo_key, fallback);
  if (!stored) {
    // Nothing to keep or send; the summary still says so.
    std::string reason = stored.error().full();
    log_error(report_failure_line(reason));
    // With nothing stored, the summary names the requested output path (or none), a fixed upload
    // reason, and the full error as the report error.
    report_success_to_user(std::nullopt, std::nullopt, peak_memory_kb, output_path, "the report could not be written",
                           reason, top_stacks);
    return;
  }
  // Starts as the reason no session was made. A failed upload replaces it with its one-line
  // reason, and its details go to the log.
  std::optional<std::string> upload_error = no_upload_reason;
  if (stored->upload_error) {
    log_error(report_failure_line(stored->upload_error->details));
    upload_error = stored->upload_error->reason;
  }
  std::optional<std::string> decryption_key;
  // The decryption key is shown only with a download key, since it is useless without the uploaded
  // report.
  if (stored->download_key) decryption_key = stored->key_text;
  report_success_to_user(stored->download_key, decryption_key, peak_memory_kb, stored->local_directory, upload_error,
                         stored->local_error, top_stacks);
}

Result<void> start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path) {
  NoTracking guard = prevent_tracking();
  JobSlot& slot = JOB_SESSION.get();
  {
    // The lock is released before the slow part (session registration, making the job), so it is
    // checked now to fail fast and again before storing.
    std::lock_guard lock(slot.mutex);
    if (slot.job) return fail("Can't start a job if a job is already running");
  }
  Configuration& configuration = CONFIGURATION.get();
  ParentMode* parent = configuration.parent();
  if (parent == nullptr) return fail("Can't a start a job in a child process");
  std::string server = parent->server;
  // Clears the tracker state of any earlier job and routes the state thread's dumps to on_dump
  // before the new job exists.
  UPDATE_STATE->reset(guard);
  set_dump_handler(&on_dump);

  std::optional<upload::JobSession> session;
  std::optional<std::string> no_upload_reason;
  // Three outcomes: an error (unusable credentials file), no credentials, or credentials, which
  // are then used to register a session. Only the last gives an upload session.
  auto credentials = configured_credentials(configuration);
  if (!credentials) {
    // Said now, while the user can still fix it, and again in the summary.
    no_upload_reason = credentials.error().full();
    KV_ERROR(kTarget, "{}; the report will not be uploaded (fix the file, or run `kestrivan login`)",
             *no_upload_reason);
  } else if (!*credentials) {
    no_upload_reason =
        "no storage credentials (run `kestrivan login`, or set KESTRIVAN_ACCESS_KEY and KESTRIVAN_ACCESS_SECRET)";
    KV_INFO(kTarget, "No service credentials; the report will not be uploaded.");
  } else {
    try {
      session = upload::JobSession::register_session(server, (*credentials)->access_key, (*credentials)->access_secret);
    } catch (const std::exception& e) {
      KV_ERROR(kTarget, "Failed to register session: {}", e.what());
      no_upload_reason = std::string("Failed to register session: ") + e.what();
    }
  }
  if (output_path && output_path->is_relative()) {
    // The summary must name where the report really lands, whatever the program's directory
    // is by then.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*output_path, ec);
    if (!ec) output_path = absolute.lexically_normal();
  }

  // make() also starts the performance sampler; a job rejected by the re-check below is dropped
  // with it.
  auto job = CurrentJob::make();
  job->job_id = std::move(job_id);
  job->session = std::move(session);
  job->output_path = std::move(output_path);
  job->no_upload_reason = std::move(no_upload_reason);

  std::lock_guard lock(slot.mutex);
  // Re-checked under the lock: a concurrent start must not silently drop a running job.
  if (slot.job) return fail("Can't start a job if a job is already running");
  slot.job = std::move(job);
  return {};
}

void finish_job() {
  NoTracking guard = prevent_tracking();
  std::shared_ptr<CurrentJob> job;
  {
    JobSlot& slot = JOB_SESSION.get();
    std::lock_guard lock(slot.mutex);
    // The slot is emptied at once, so job_status reports no job and a new start_job can succeed
    // while this report is still being written.
    job = std::move(slot.job);
    slot.job.reset();
  }
  if (!job) return;
  // The sampler is stopped and joined before the dump, so the report sees its complete data.
  job->performance->stop();
  job->performance->join();
  ParentMode* parent = CONFIGURATION->parent();
  if (parent != nullptr && parent->generate_report) {
    // The wait is bounded by the upload timeout plus kReportWritingWait.
    UPDATE_STATE->dump(guard, std::move(job), parent->upload_timeout + kReportWritingWait);
  } else if (CONFIGURATION->trace) {
    // Nothing else waits for the state thread without a report: a query answered after every
    // command sent before it keeps the trace from losing its tail when the process exits.
    (void)UPDATE_STATE->get_current_allocated_memory(guard);
  }
}

void set_job_id(std::optional<std::string> job_id) {
  JobSlot& slot = JOB_SESSION.get();
  std::lock_guard lock(slot.mutex);
  // Without a running job the id is dropped.
  if (slot.job) slot.job->job_id = std::move(job_id);
}

void register_shutdown_hook_for_process_mode() {
  py::gil_scoped_acquire gil;
  try {
    // Registers the Python _finish_job to run at interpreter exit; failing to register is fatal.
    run_python("\nimport atexit\nfrom kestrivan.api import _finish_job\natexit.register(_finish_job)\n", py::dict());
  } catch (const py::error_already_set& e) {
    panic(std::string("Failed to register the exit hook: ") + e.what());
  }
}

}  // namespace kestrivan

namespace kestrivan {

JobStatus job_status() {
  NoTracking guard = prevent_tracking();
  JobStatus status;
  JobSlot& slot = JOB_SESSION.get();
  std::lock_guard lock(slot.mutex);
  // Without a job, every field keeps its default (not in a job).
  if (!slot.job) return status;
  const CurrentJob& job = *slot.job;
  status.in_job = true;
  status.id = job.job_id.value_or("Not set");
  // Asked while the slot lock is held; with no answer the peak is reported as 0.
  auto memory = UPDATE_STATE->get_current_allocated_memory(guard);
  status.peak_memory_kb = memory ? memory->peak_allocated_bytes / 1024 : 0;
  if (job.session) {
    if (auto registration = job.session->registration_info()) {
      status.registered = true;
      status.download_key = registration->download_key;
      // The decryption key shown is the job's combo key, and only once the session has registered.
      status.decryption_key = job.combo_key;
    }
  }
  return status;
}

}  // namespace kestrivan
