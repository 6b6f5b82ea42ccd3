// The value encoding of the parent/child channel: fixed-width little-endian integers, 64-bit
// lengths and counts, 32-bit enumeration indices, no names and no varints. Parent and child of
// different builds must agree on it byte for byte.
//
// Decoding trusts nothing: every length and count is checked against what is left of the input
// before anything is allocated for it, so a corrupt or hostile frame costs at most its own size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "ipc/messages.h"

namespace kestrivan::ipc {

class Encoder {
 public:
  explicit Encoder(std::string& out) noexcept : out_(out) {}

  template <class T>
    requires std::is_integral_v<T> || std::is_floating_point_v<T>
  void put(T value) {
    // The hosts are little-endian x86-64; the bytes are the value's own.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void put_bool(bool value) { out_.push_back(value ? 1 : 0); }
  void put_bytes(std::string_view bytes) {
    put<uint64_t>(bytes.size());
    out_.append(bytes);
  }

 private:
  std::string& out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view input) noexcept : input_(input) {}

  // Throws DecodeError (caught by decode_* below) when the input runs out.
  template <class T>
    requires std::is_integral_v<T> || std::is_floating_point_v<T>
  T get() {
    T value;
    std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
    return value;
  }
  bool get_bool();
  std::string_view get_bytes();
  // A count of elements that take at least `min_size` bytes each; must fit in what is left.
  uint64_t get_count(size_t min_size);
  uint32_t get_variant(uint32_t variants);
  size_t remaining() const noexcept { return input_.size() - pos_; }

 private:
  std::string_view take(size_t n);

  std::string_view input_;
  size_t pos_ = 0;
};

struct DecodeError {
  std::string message;
};

void encode(Encoder& e, const TrackingCommandEnum& command);  // throws EncodeError for the reply-carrying two
void encode(Encoder& e, const RunCommandInChild& message);
void encode(Encoder& e, const MessageFromChild& message);
void encode(Encoder& e, const performance::ProcessPerformanceSample& sample);

struct EncodeError {
  std::string message;
};

// The payload of one frame: the message's encoding followed by the trailing boolean true.
Result<void> append_payload(std::string& out, const RunCommandInChild& message);
Result<void> append_payload(std::string& out, const MessageFromChild& message);

// Decodes a payload: the message, then the trailing boolean, which is checked and ignored; bytes
// after it are accepted.
Result<RunCommandInChild> decode_run_command(std::string_view payload);
Result<MessageFromChild> decode_message_from_child(std::string_view payload);

template <class M>
Result<M> decode_payload(std::string_view payload);
template <>
inline Result<RunCommandInChild> decode_payload<RunCommandInChild>(std::string_view payload) {
  return decode_run_command(payload);
}
template <>
inline Result<MessageFromChild> decode_payload<MessageFromChild>(std::string_view payload) {
  return decode_message_from_child(payload);
}

}  // namespace kestrivan::ipc
