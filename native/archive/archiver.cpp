#include "archive/archiver.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "archive/combo_key.h"
#include "archive/encryption.h"
#include "archive/tar_writer.h"

// zstd calls its tracing hooks when something in the process defines them (weak references).
// Made hidden here (a no-op relocation is what puts them in this object), they resolve to nothing
// inside the library, so no program's definition reaches our copy of zstd.
#define KV_HIDE_UNDEFINED(symbol) ".weak " #symbol "\n.hidden " #symbol "\n.reloc ., R_X86_64_NONE, " #symbol "\n"
asm(KV_HIDE_UNDEFINED(ZSTD_trace_compress_begin) KV_HIDE_UNDEFINED(ZSTD_trace_compress_end)
        KV_HIDE_UNDEFINED(ZSTD_trace_decompress_begin) KV_HIDE_UNDEFINED(ZSTD_trace_decompress_end));
#undef KV_HIDE_UNDEFINED

namespace kestrivan::archive {
namespace {

Error zstd_error(std::string_view what, std::size_t code) {
  return Error(fmt::format("{}: {}", what, ZSTD_getErrorName(code)));
}

}  // namespace

Result<ZstdBufferSink> ZstdBufferSink::create(int level, std::size_t initial_capacity) {
  ZstdBufferSink sink;
  sink.ctx_.reset(ZSTD_createCCtx());
  if (!sink.ctx_) return fail("Failed to create the zstd compressor");
  if (const std::size_t rc = ZSTD_CCtx_setParameter(sink.ctx_.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(rc)) {
    return std::unexpected(zstd_error("Failed to set the compression level", rc));
  }
  sink.level_ = level;
  sink.buffer_.reserve(initial_capacity);
  return sink;
}

Result<void> ZstdBufferSink::write(ByteView bytes) {
  if (!ctx_) return fail("zstd compressor already finished");
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  if (!streaming_ && input_.size() > kStreamFrom) {
    streaming_ = true;
    if (auto r = set_level(level_for(SIZE_MAX, level_)); !r) return r;
    use_workers(true);
  }
  // Handed over in steps of a few MiB, which keeps the workers busy and the input buffer small.
  if (streaming_ && input_.size() >= (std::size_t{4} << 20)) return compress(ZSTD_e_continue);
  return {};
}

Result<void> ZstdBufferSink::set_level(int level) {
  level_ = level;
  if (const std::size_t rc = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, level_); ZSTD_isError(rc))
    return std::unexpected(zstd_error("Failed to set the compression level", rc));
  return {};
}

int ZstdBufferSink::workers_for(std::size_t input_size, std::size_t min_job, int cpus) noexcept {
  constexpr int kMaxWorkers = 4;
  if (min_job == 0) return 0;
  const std::size_t jobs = std::min<std::size_t>({input_size / min_job, static_cast<std::size_t>(std::max(cpus, 0)),
                                                  static_cast<std::size_t>(kMaxWorkers)});
  return jobs < 2 ? 0 : static_cast<int>(jobs);
}

std::size_t ZstdBufferSink::job_size_for(std::size_t input_size, std::size_t overlap, int workers) noexcept {
  const auto n = static_cast<std::size_t>(std::max(workers, 1));
  return (input_size + overlap + n - 1) / n;
}

int ZstdBufferSink::level_for(std::size_t input_size, int strongest) noexcept {
  // Up to each size, the strongest level that compresses report text (long runs of repeated
  // frame names) in about a quarter of a second of one core here: the top levels fall to about
  // 1 MB/s on such text, the levels below 16 stay above 20 MB/s. Reports of 7 to 10 MB came out
  // 19 to 27% larger at level 9 than at the strongest, under 160 KB either way.
  constexpr std::size_t KiB = 1024;
  constexpr std::pair<std::size_t, int> kLevels[] = {
      {256 * KiB, 19}, {2560 * KiB, 15}, {5 * 1024 * KiB, 12}, {10 * 1024 * KiB, 9}, {20 * 1024 * KiB, 6}};
  int level = 3;
  for (const auto& [up_to, chosen] : kLevels) {
    if (input_size <= up_to) {
      level = chosen;
      break;
    }
  }
  return std::min(level, strongest);
}

// Large reports take seconds at the strong levels on one core. Worker threads split the input into jobs,
// each of which first reads the last half window of the previous job's input: the frame is the
// same, and on report text nearly every match is still found (about 2% larger at worst, measured).
// Jobs shorter than that overlap would spend more time reading it than compressing. A library
// built without threads refuses the parameter, and compression then stays on this thread.
void ZstdBufferSink::use_workers(bool streaming) {
  // The window of the strong levels (8 MiB from level 17 up); overlap log 8 is half of it. The
  // weaker levels' windows are smaller, so the job sizes stay on the safe side for them.
  constexpr std::size_t half_window = std::size_t{4} << 20;
  cpu_set_t cpus;
  const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  const int workers = workers_for(streaming ? SIZE_MAX : input_.size(), half_window, available);
  if (workers == 0) return;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_nbWorkers, workers))) return;
  if (streaming) return;  // zstd's own job size and overlap, for an input of unknown length
  const std::size_t job = job_size_for(input_.size(), half_window, workers);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_overlapLog, 8)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_jobSize, static_cast<int>(std::min<std::size_t>(job, INT32_MAX))))) {
    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_nbWorkers, 0);
  }
}

Result<void> ZstdBufferSink::compress(ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{input_.data(), input_.size(), 0};
  const std::size_t step = std::max(ZSTD_CStreamOutSize(), ZSTD_compressBound(input_.size()) / 8);
  for (;;) {
    const std::size_t used = buffer_.size();
    buffer_.resize(used + step);
    ZSTD_outBuffer out{buffer_.data() + used, step, 0};
    const std::size_t rc = ZSTD_compressStream2(ctx_.get(), &out, &in, mode);
    buffer_.resize(used + out.pos);
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error("zstd compression failed", rc));
    // The end is reached when every byte is compressed and flushed; otherwise the compressor
    // has taken the input (into buffers of its own).
    if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
  }
  input_.clear();
  return {};
}

Result<std::vector<std::uint8_t>> ZstdBufferSink::finish() && {
  if (!ctx_) return fail("zstd compressor already finished");
  if (!streaming_) {
    if (auto r = set_level(level_for(input_.size(), level_)); !r) return std::unexpected(std::move(r.error()));
    use_workers(false);
  }
  if (auto r = compress(ZSTD_e_end); !r) return std::unexpected(std::move(r.error()));
  ctx_.reset();
  input_ = {};
  return std::move(buffer_);
}

Result<ArchiverV1> ArchiverV1::create(int fd, std::string key_text) {
  auto compressor = ZstdBufferSink::create(kCompressionLevel, 1'000'000);
  if (!compressor) return std::unexpected(std::move(compressor.error()));
  return ArchiverV1(fd, std::move(key_text), std::move(*compressor));
}

Result<void> ArchiverV1::add_file(std::string_view name, std::string_view data) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return write_tar_entry(compressor_, name, as_bytes(data), std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<void> ArchiverV1::finish() && {
  // A bad key must fail before the magic goes out, leaving the destination untouched.
  if (auto key = decode_combo_key(key_text_); !key) return std::unexpected(std::move(key.error()));
  if (auto r = write_tar_end(compressor_); !r) return r;
  auto compressed = std::move(compressor_).finish();
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  FdSink file(fd_);
  if (auto r = file.write(as_bytes(kMagicV1)); !r) return r;
  return encrypt_v1(key_text_, *compressed, file);
}

}  // namespace kestrivan::archive

