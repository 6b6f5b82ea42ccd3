#include "ipc/frame.h"

#include <fmt/format.h>

namespace kestrivan::ipc {

Result<std::optional<std::string_view>> FrameReader::next() {
  // Bytes of frames handed out earlier go when the buffer is mostly consumed, so that a steady
  // stream neither copies every frame nor grows without end.
  if (consumed_ > 0 && (consumed_ == buffer_.size() || consumed_ >= 65536)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  if (pending() < kFrameHeaderSize) return std::optional<std::string_view>();
  uint32_t header[2];
  std::memcpy(header, buffer_.data() + consumed_, sizeof header);
  if (header[1] != 0) return fail(fmt::format("unexpected file descriptors in frame: {}", header[1]));
  if (header[0] > kMaxFramePayload) {
    return fail(fmt::format("frame of {} bytes is longer than the limit of {}", header[0], kMaxFramePayload));
  }
  if (pending() - kFrameHeaderSize < header[0]) return std::optional<std::string_view>();
  const std::string_view payload(buffer_.data() + consumed_ + kFrameHeaderSize, header[0]);
  consumed_ += kFrameHeaderSize + header[0];
  return std::optional<std::string_view>(payload);
}

}  // namespace kestrivan::ipc
