#include "archive/archiver.h"

#include <chrono>

#include <fmt/format.h>

#include "archive/combo_key.h"
#include "archive/encryption.h"
#include "archive/tar_writer.h"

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
  sink.buffer_.reserve(initial_capacity);
  return sink;
}

Result<void> ZstdBufferSink::drive(ByteView bytes, ZSTD_EndDirective mode) {
  if (!ctx_) return fail("zstd compressor already finished");
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t step = ZSTD_CStreamOutSize();
  for (;;) {
    const std::size_t used = buffer_.size();
    buffer_.resize(used + step);
    ZSTD_outBuffer out{buffer_.data() + used, step, 0};
    const std::size_t rc = ZSTD_compressStream2(ctx_.get(), &out, &in, mode);
    buffer_.resize(used + out.pos);
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error("zstd compression failed", rc));
    // For e_continue all input must be taken; for e_end also every byte flushed (rc == 0).
    const bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
    if (done) return {};
  }
}

Result<void> ZstdBufferSink::write(ByteView bytes) { return drive(bytes, ZSTD_e_continue); }

Result<std::vector<std::uint8_t>> ZstdBufferSink::finish() && {
  if (auto r = drive({}, ZSTD_e_end); !r) return std::unexpected(std::move(r.error()));
  ctx_.reset();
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

