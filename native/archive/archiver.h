// The report archive: "VEK1", then the encrypted stream of a zstd-compressed tar of the report.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_io.h"
#include "core/error.h"

namespace kestrivan::archive {

inline constexpr std::string_view kMagicV1 = "VEK1";
// The strongest level; larger reports get weaker ones (ZstdBufferSink::level_for).
inline constexpr int kCompressionLevel = 19;

// The report writer's file sink.
class Archiver {
 public:
  virtual ~Archiver() = default;
  // Adds one file under a relative path with "/" separators.
  virtual Result<void> add_file(std::string_view name, std::string_view data) = 0;
  // Completes the archive; the archiver is spent afterwards.
  virtual Result<void> finish() && = 0;
};

// zstd compression into an in-memory buffer. The input is gathered and compressed in one pass at
// the end: knowing its size lets large inputs be split among worker threads (one frame either way).
// An input that grows past kStreamFrom is compressed as it is written instead, at the level of the
// largest inputs, so that a large report is never held in memory whole.
class ZstdBufferSink final : public ByteSink {
 public:
  // `level` is the strongest used; a large input is compressed at the level `level_for` gives.
  static Result<ZstdBufferSink> create(int level, std::size_t initial_capacity);
  Result<void> write(ByteView bytes) override;
  // Compresses what was written into one frame and hands over the compressed bytes.
  Result<std::vector<std::uint8_t>> finish() &&;

  // Worker threads for an input of `input_size` bytes with `cpus` processors: one job per worker,
  // each job at least `min_job` bytes (smaller ones would repeat too much of the shared window).
  // 0 means compressing on the calling thread.
  static int workers_for(std::size_t input_size, std::size_t min_job, int cpus) noexcept;
  // The length of every job but the last. Each job after the first also reads `overlap` bytes of
  // its predecessor's input, which costs about as much as compressing them, so the first job is
  // made that much longer than an even share: the last then takes no longer than the first.
  static std::size_t job_size_for(std::size_t input_size, std::size_t overlap, int workers) noexcept;
  // The level for an input of `input_size` bytes, at most `strongest`: strong levels cost too
  // much time per byte for a finished job to wait for a large report.
  static int level_for(std::size_t input_size, int strongest) noexcept;

  static constexpr std::size_t kStreamFrom = std::size_t{20} << 20;

 private:
  struct FreeCtx {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
  };
  ZstdBufferSink() = default;
  Result<void> set_level(int level);
  // `streaming`: the input's length is not known yet.
  void use_workers(bool streaming);
  // Hands the gathered input to the compressor; with ZSTD_e_end, the frame is complete.
  Result<void> compress(ZSTD_EndDirective mode);

  std::unique_ptr<ZSTD_CCtx, FreeCtx> ctx_;
  int level_ = kCompressionLevel;
  bool streaming_ = false;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> buffer_;
};

class ArchiverV1 final : public Archiver {
 public:
  // `fd` is the caller's open, writable file; the archive goes at its current position.
  static Result<ArchiverV1> create(int fd, std::string key_text);

  Result<void> add_file(std::string_view name, std::string_view data) override;
  Result<void> finish() && override;

 private:
  ArchiverV1(int fd, std::string key_text, ZstdBufferSink compressor)
      : fd_(fd), key_text_(std::move(key_text)), compressor_(std::move(compressor)) {}

  int fd_;
  std::string key_text_;
  ZstdBufferSink compressor_;
};

}  // namespace kestrivan::archive
