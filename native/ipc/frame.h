// Frames on the parent/child stream: an 8-byte header (payload length and descriptor count, both
// unsigned 32-bit little-endian) and the payload. No magic, version or checksum; frames follow
// each other directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/codec.h"

namespace kestrivan::ipc {

inline constexpr size_t kFrameHeaderSize = 8;
// The largest payload either side sends or accepts. A snapshot of a thousand threads a thousand
// frames deep, or the line table of a huge generated function, stays far below it; a header
// claiming more is a protocol error of that connection, not a reason to buffer gigabytes.
inline constexpr uint32_t kMaxFramePayload = 64u << 20;

// Appends one whole frame (header and payload) for `message` to `out`; on error `out` is unchanged.
template <class M>
Result<void> append_frame(std::string& out, const M& message) {
  const size_t start = out.size();
  out.append(kFrameHeaderSize, '\0');
  if (auto appended = append_payload(out, message); !appended) {
    out.resize(start);
    return appended;
  }
  const uint64_t length = out.size() - start - kFrameHeaderSize;
  if (length > kMaxFramePayload) {
    out.resize(start);
    return fail("message too large for one frame");
  }
  const uint32_t header[2] = {static_cast<uint32_t>(length), 0};
  std::memcpy(out.data() + start, header, sizeof header);
  return {};
}

// Reassembles frames from the bytes of a stream, however they were split. Memory grows with the
// bytes that actually arrived, never with a length the peer claims.
class FrameReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete payload, valid until the next call; nullopt while incomplete; an error for
  // a frame that claims descriptors (none of this system's messages carry any) or a payload
  // longer than kMaxFramePayload. After an error the stream cannot be resynchronised.
  Result<std::optional<std::string_view>> next();
  // Bytes received that do not yet form a whole frame.
  size_t pending() const noexcept { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  size_t consumed_ = 0;
};

}  // namespace kestrivan::ipc
