/*
 * Tests the combo key text: it is unpadded standard base64 of at least 39 bytes, and
 * decode_combo_key splits it into a 32-byte key and a 7-byte nonce prefix. Longer input is
 * accepted and its tail ignored, while short, padded or non-canonical text is rejected with one of
 * two fixed messages.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "archive/combo_key.h"
#include "archive_test_support.h"

namespace kestrivan::archive {
namespace {

TEST(ComboKey, GeneratedTextIsUnpaddedStandardBase64Of39RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string text = generate_combo_key();
    // 39 bytes encode to exactly 52 base64 characters with no padding needed.
    ASSERT_EQ(text.size(), kComboKeyTextLength);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos)
        << text;
    ASSERT_TRUE(decode_combo_key(text).has_value()) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ComboKey, DecodesKnownTextIntoKeyAndNoncePrefix) {
  auto key = decode_combo_key(testing::kFixedKeyText);
  ASSERT_TRUE(key.has_value()) << key.error().full();
  // kFixedKeyText decodes to the bytes 0, 1, 2, ..., so the key holds 0..31 and the prefix
  // continues from 32.
  for (std::size_t i = 0; i < kKeyBytes; ++i) EXPECT_EQ(key->key[i], i);
  for (std::size_t i = 0; i < kNoncePrefixBytes; ++i) EXPECT_EQ(key->nonce_prefix[i], kKeyBytes + i);
}

TEST(ComboKey, LongerKeysAreAcceptedAndTheExtraIgnored) {
  // 43 bytes: 0..42.
  auto key = decode_combo_key(std::string(testing::kFixedKeyText) + "JygpKg");
  ASSERT_TRUE(key.has_value()) << key.error().full();
  EXPECT_EQ(key->key[31], 31);
  EXPECT_EQ(key->nonce_prefix[6], 38);
}

TEST(ComboKey, RejectsShortOrMalformedText) {
  const std::string good = testing::kFixedKeyText;
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string not_base64 = "Invalid key text: not unpadded standard base64";
  // Four characters carry 3 bytes, so 51 characters hold 38 bytes and 50 hold 37 with 4 spare
  // bits. 49 leaves a lone 6-bit character, which no base64 text can end with. Padding, whitespace
  // and URL-safe characters are rejected rather than skipped.
  const Case cases[] = {
      {good.substr(0, 51), "Key is too short"},  // 38 bytes
      {good.substr(0, 49) + "A", "Key is too short"},  // 37 bytes
      {"", "Key is too short"},
      {good.substr(0, 49), not_base64},        // a length no base64 text has
      {good.substr(0, 51) + "!", not_base64},  // outside the alphabet
      {good.substr(0, 48) + "JCUm====", not_base64},
      {good.substr(0, 50) + "-_", not_base64},  // the URL-safe alphabet is a different key text
      {good.substr(0, 50), not_base64},  // trailing bits set: not the canonical text
      {good.substr(0, 20) + " " + good.substr(20), not_base64},
  };
  for (const auto& c : cases) {
    auto key = decode_combo_key(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().full(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrivan::archive
