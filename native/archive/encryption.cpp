/*
 * Seals a plaintext as a run of ChaCha20-Poly1305 chunks and opens such a run back into one
 * buffer. Both directions build each chunk's nonce with stream_nonce from the decoded key, the
 * chunk index and a flag set only on the final chunk, so both sides must agree on where the stream
 * ends. encrypt_v1 streams sealed chunks to a ByteSink. decrypt_v1 first measures the rest of the
 * descriptor, then reads at most one sealed chunk size at a time until that length is used up.
 */
#include "archive/encryption.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kestrivan::archive {
namespace {

// This is 2^32, so chunk indexes 0 through 2^32-1 fit the 32-bit index field of the nonce and
// every chunk of one stream gets a distinct index.
constexpr std::uint64_t kMaxChunks = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == sizeof(StreamNonce));
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);

}  // namespace

StreamNonce stream_nonce(const ComboKey& key, std::uint32_t index, bool last) {
  StreamNonce nonce{};
  std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce.begin());
  // Index 0x01020304 lands as bytes 01 02 03 04 right after the prefix, and byte 11 then marks
  // whether this is the final chunk.
  for (int i = 0; i < 4; ++i) nonce[kNoncePrefixBytes + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

Result<void> encrypt_v1(std::string_view key_text, ByteView plaintext, ByteSink& out) {
  auto key = decode_combo_key(key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  // Ceiling division: 2500 bytes give 3 chunks of 1000, 1000 and 500, while an empty plaintext
  // gives 0 and the loop writes nothing.
  const std::uint64_t chunks = (plaintext.size() + kPlainChunkSize - 1) / kPlainChunkSize;
  if (chunks > kMaxChunks) return fail("encryption failure");
  // A sealed chunk is its plaintext plus the 16-byte tag, at most 1016 bytes, so one buffer fits
  // every chunk.
  std::array<std::uint8_t, CHUNK_SIZE> sealed;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const ByteView chunk = plaintext.subspan(i * kPlainChunkSize, std::min(kPlainChunkSize, plaintext.size() - i * kPlainChunkSize));
    const StreamNonce nonce = stream_nonce(*key, static_cast<std::uint32_t>(i), i + 1 == chunks);
    unsigned long long sealed_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, chunk.data(), chunk.size(), nullptr, 0,
                                                  nullptr, nonce.data(), key->key.data()) != 0) {
      return fail("encryption failure");
    }
    if (auto r = out.write(ByteView(sealed).first(sealed_len)); !r) return r;
  }
  return {};
}

Result<std::vector<std::uint8_t>> decrypt_v1(std::string_view key_text, int fd) {
  auto key = decode_combo_key(key_text);
  if (!key) return std::unexpected(std::move(key.error()));

  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::unexpected(os_error("seek failed", errno));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(os_error("seek failed", errno));
  if (::lseek(fd, start, SEEK_SET) < 0) return std::unexpected(os_error("seek failed", errno));
  // Length from the current position to the end; a position at or past the end gives 0.
  std::uint64_t remaining = end > start ? static_cast<std::uint64_t>(end - start) : 0;

  std::vector<std::uint8_t> plaintext;
  plaintext.reserve(remaining / CHUNK_SIZE * kPlainChunkSize + kPlainChunkSize);
  std::array<std::uint8_t, CHUNK_SIZE> chunk;
  for (std::uint64_t index = 0;; ++index) {
    // Read exactly the bytes this chunk should have, so a short read never turns into a
    // differently cut stream.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, CHUNK_SIZE));
    auto got = read_up_to(fd, std::span(chunk).first(want));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != want) return fail("read failed: the archive file shrank while it was being read");
    remaining -= want;
    // The chunk that empties the remaining length is the final one: 2548 bytes read as 1016, 1016
    // and 516, with the third flagged to match the sealing side.
    const bool last = remaining == 0;
    if (index >= kMaxChunks) return fail(last ? "decryption failure, last chunk" : "decryption failure");

    const StreamNonce nonce = stream_nonce(*key, static_cast<std::uint32_t>(index), last);
    const std::size_t old_size = plaintext.size();
    // Grows by a full plaintext chunk before decrypting into the new tail, then shrinks to the
    // length actually opened.
    plaintext.resize(old_size + kPlainChunkSize);
    unsigned long long opened_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data() + old_size, &opened_len, nullptr, chunk.data(), want,
                                                  nullptr, 0, nonce.data(), key->key.data()) != 0) {
      return fail(last ? "decryption failure, last chunk" : "decryption failure");
    }
    plaintext.resize(old_size + opened_len);
    if (last) return plaintext;
  }
}

}  // namespace kestrivan::archive
