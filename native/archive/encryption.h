// The chunked ChaCha20-Poly1305 stream of the archive. Plaintext is sealed in 1000-byte chunks;
// chunk i uses the nonce prefix || i (32-bit big-endian) || last-chunk flag, so reordering,
// dropping or appending chunks, and cutting the stream at a chunk boundary, all fail to open.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/byte_io.h"
#include "archive/combo_key.h"
#include "core/error.h"

namespace kestrivan::archive {

inline constexpr std::size_t kPlainChunkSize = 1000;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t CHUNK_SIZE = kPlainChunkSize + kTagSize;

using StreamNonce = std::array<std::uint8_t, 12>;
StreamNonce stream_nonce(const ComboKey& key, std::uint32_t index, bool last);

// Writes each sealed chunk as soon as it is sealed; an empty plaintext writes nothing.
Result<void> encrypt_v1(std::string_view key_text, ByteView plaintext, ByteSink& out);
// Decrypts from the descriptor's current position to the end of the file.
Result<std::vector<std::uint8_t>> decrypt_v1(std::string_view key_text, int fd);

}  // namespace kestrivan::archive
