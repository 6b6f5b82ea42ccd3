/*
 * Tests the chunked ChaCha20-Poly1305 stream that encrypt_v1 writes and decrypt_v1 reads back. The
 * first test opens each chunk directly with libsodium, so the wire layout and nonce scheme are
 * pinned without relying on decrypt_v1. The other tests use the two helpers below. One collects
 * encrypt_v1's output in a VectorSink; the other hands decrypt_v1 a file descriptor positioned
 * after an optional prefix. Damage cases check that each kind of tampering ends in one of two
 * fixed error texts, and the key cases check that a bad key fails before any output is written.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/encryption.h"
#include "archive_test_support.h"

namespace kestrivan::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic plaintext; the i/251 term shifts the sequence every 251 bytes, so the values do
// not simply repeat with period 256.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return b;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value; on failure, whatever was written, possibly nothing, is returned.
Bytes encrypt(const std::string& key, const Bytes& plain) {
  VectorSink out;
  auto r = encrypt_v1(key, plain, out);
  EXPECT_TRUE(r.has_value()) << r.error().full();
  return out.bytes;
}

// Writes `prefix` then `stream` to a file and decrypts from just after the prefix.
Result<Bytes> decrypt(const std::string& key, const Bytes& stream, const std::string& prefix = "") {
  testing::ScratchDir dir;
  Bytes file(prefix.begin(), prefix.end());
  file.insert(file.end(), stream.begin(), stream.end());
  testing::write_file(dir / "a", file);
  // The seek leaves the descriptor just past the prefix, so the round trip only succeeds if
  // decrypt_v1 reads from the current position rather than from offset 0.
  testing::Fd fd(dir / "a", O_RDONLY);
  ::lseek(fd.get(), static_cast<off_t>(prefix.size()), SEEK_SET);
  return decrypt_v1(key, fd.get());
}

TEST(StreamCipher, ChunkLayoutAndNoncesFollowTheFormat) {
  // Chunk i must open under prefix(bytes 32..38 of the key) || i big-endian || last flag.
  auto open_chunk = [](const std::uint8_t* c, std::size_t len, std::uint32_t i, bool last) {
    // The key bytes 0..31 filled just below and the prefix bytes 32..38 are what kFixedKeyText
    // decodes to, as key_test checks.
    std::uint8_t key[32], nonce[12] = {32, 33, 34, 35, 36, 37, 38, std::uint8_t(i >> 24), std::uint8_t(i >> 16),
                                       std::uint8_t(i >> 8), std::uint8_t(i), std::uint8_t(last ? 1 : 0)};
    for (int k = 0; k < 32; ++k) key[k] = static_cast<std::uint8_t>(k);
    Bytes plain(len);
    unsigned long long plain_len = 0;
    const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, c, len, nullptr, 0, nonce,
                                                              key) == 0;
    // A failed open yields an empty vector, which the callers treat as rejection.
    plain.resize(ok ? plain_len : 0);
    return plain;
  };
  struct Case {
    std::size_t plain_size;
    std::vector<std::size_t> chunk_sizes;
  };
  // Each ciphertext chunk holds up to 1000 plaintext bytes plus a 16-byte tag: 1001 bytes give
  // 1016 + 17, 2000 bytes give exactly two full chunks with no empty trailer, and empty plaintext
  // gives an empty stream.
  const Case cases[] = {
      {1, {17}}, {1000, {1016}}, {1001, {1016, 17}}, {2000, {1016, 1016}}, {2001, {1016, 1016, 17}}, {0, {}},
  };
  for (const auto& c : cases) {
    const Bytes plain = pattern(c.plain_size);
    const Bytes stream = encrypt(testing::kFixedKeyText, plain);
    std::size_t total = 0;
    for (auto s : c.chunk_sizes) total += s;
    ASSERT_EQ(stream.size(), total) << c.plain_size;
    Bytes reassembled;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      // Only the final chunk carries the last flag; for 2000 bytes that is the second full
      // 1016-byte chunk.
      const bool last = i + 1 == c.chunk_sizes.size();
      const Bytes part = open_chunk(stream.data() + offset, c.chunk_sizes[i], static_cast<std::uint32_t>(i), last);
      // The plaintext is the chunk minus its 16-byte tag, e.g. 17 - 16 = 1.
      ASSERT_EQ(part.size(), c.chunk_sizes[i] - 16) << "chunk " << i << " of " << c.plain_size;
      // The same bytes must not open with the other flag.
      EXPECT_TRUE(open_chunk(stream.data() + offset, c.chunk_sizes[i], static_cast<std::uint32_t>(i), !last).empty());
      reassembled.insert(reassembled.end(), part.begin(), part.end());
      offset += c.chunk_sizes[i];
    }
    EXPECT_EQ(reassembled, plain);
  }
}

TEST(StreamCipher, RoundTripsFromTheCurrentFilePosition) {
  // Sizes straddle the 1000-byte chunk boundary, and one size spans many chunks; the prefix checks
  // that decrypt_v1 starts at the current offset.
  for (std::size_t n : {1, 999, 1000, 1001, 2000, 2001, 123457}) {
    const Bytes plain = pattern(n);
    auto back = decrypt(testing::kFixedKeyText, encrypt(testing::kFixedKeyText, plain), "some header");
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().full();
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(StreamCipher, EveryDamageToTheStreamIsRejected) {
  const Bytes good = encrypt(testing::kFixedKeyText, pattern(3500));  // chunks of 1016, 1016, 1016, 516
  // 3500 = 3 x 1000 + 500, so the last chunk is 500 + 16 = 516 bytes.
  ASSERT_EQ(good.size(), 3 * 1016u + 516);
  auto chunk = [&](std::size_t i) {
    // CHUNK_SIZE is the ciphertext chunk length here, so chunk(3) is clipped to the 516 bytes that
    // remain.
    const std::size_t begin = i * CHUNK_SIZE;
    return Bytes(good.begin() + begin, good.begin() + std::min(good.size(), begin + CHUNK_SIZE));
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto flipped = [&](std::size_t pos) {
    Bytes b = good;
    b[pos] ^= 0x01;
    return b;
  };
  // Failure of a non-final chunk and failure of the final chunk carry distinct texts.
  const std::string normal = "decryption failure", last = "decryption failure, last chunk";
  struct Case {
    const char* what;
    Bytes stream;
    std::string key;
    std::string error;
  };
  const std::string other_key = generate_combo_key();
  // Position 2*1016-1 is the last tag byte of chunk 1. A cut at a boundary ends on chunk 2, which
  // was sealed without the last flag, so reading it as last fails. An appended chunk leaves chunk
  // 3 in a non-final position, where its last-flag seal fails. The short key text is 51
  // characters, which is 38 bytes.
  const Case cases[] = {
      {"bit flip in first chunk", flipped(5), testing::kFixedKeyText, normal},
      {"bit flip in a tag", flipped(2 * 1016 - 1), testing::kFixedKeyText, normal},
      {"bit flip in last chunk", flipped(good.size() - 100), testing::kFixedKeyText, last},
      {"cut inside the last chunk", Bytes(good.begin(), good.end() - 1), testing::kFixedKeyText, last},
      {"cut at a chunk boundary", join({chunk(0), chunk(1), chunk(2)}), testing::kFixedKeyText, last},
      {"chunks swapped", join({chunk(1), chunk(0), chunk(2), chunk(3)}), testing::kFixedKeyText, normal},
      {"middle chunk dropped", join({chunk(0), chunk(2), chunk(3)}), testing::kFixedKeyText, normal},
      {"chunk appended", join({chunk(0), chunk(1), chunk(2), chunk(3), chunk(0)}), testing::kFixedKeyText, normal},
      {"empty stream", {}, testing::kFixedKeyText, last},
      {"wrong key", good, other_key, normal},
      {"key text too short", good, std::string(testing::kFixedKeyText).substr(0, 51), "Key is too short"},
  };
  for (const auto& c : cases) {
    auto r = decrypt(c.key, c.stream);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().full(), c.error) << c.what;
  }
  // A single-chunk stream under a wrong key fails as a last chunk.
  auto r = decrypt(other_key, encrypt(testing::kFixedKeyText, pattern(10)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), last);
}

TEST(StreamCipher, DifferentKeysShareNoCiphertext) {
  const Bytes plain = pattern(5000);
  // Two fresh random keys encrypt the same 5000 bytes into 5 chunks, 5080 bytes each.
  const Bytes a = encrypt(generate_combo_key(), plain), b = encrypt(generate_combo_key(), plain);
  ASSERT_EQ(a.size(), b.size());
  std::size_t same = 0;
  // The bound a.size()/64, which is 79 for 5080 bytes, is four times the roughly 20 matches
  // expected by chance.
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  // Unrelated bytes agree about once in 256.
  EXPECT_LT(same, a.size() / 64);
}

TEST(StreamCipher, EncryptionFailsBeforeWritingOnABadKey) {
  VectorSink out;
  auto r = encrypt_v1("not a key", pattern(10), out);
  ASSERT_FALSE(r.has_value());
  // An empty sink shows the key is checked before any chunk is written.
  EXPECT_TRUE(out.bytes.empty());
}

}  // namespace
}  // namespace kestrivan::archive
