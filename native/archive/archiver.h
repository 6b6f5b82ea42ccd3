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

// Streaming zstd compression into a growing in-memory buffer.
class ZstdBufferSink final : public ByteSink {
 public:
  static Result<ZstdBufferSink> create(int level, std::size_t initial_capacity);
  Result<void> write(ByteView bytes) override;
  // Ends the frame and hands over the compressed bytes.
  Result<std::vector<std::uint8_t>> finish() &&;

 private:
  struct FreeCtx {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
  };
  ZstdBufferSink() = default;
  Result<void> drive(ByteView bytes, ZSTD_EndDirective mode);

  std::unique_ptr<ZSTD_CCtx, FreeCtx> ctx_;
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
