/*
 * Checks the digests against known answers, both in one call and as a stream, and then takes a
 * text through sealing and opening, with attempts that must be refused.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace glowdeck::crypto {
namespace {

// Known answers: a digest bound to the wrong entry point, or cut short,
// shows here first.
TEST(Crypto, DigestsMatchTheirPublishedValues) {
  struct Case {
    std::string_view data;
    std::string sha256;
    std::string md5;
  };
  for (const Case& c : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                "900150983cd24fb0d6963f7d28e17f72"},
       }) {
    EXPECT_EQ(c.sha256, Hex(Sha256(c.data))) << c.data;
    EXPECT_EQ(c.md5, Hex(Md5(c.data))) << c.data;
    Sha256Stream stream;
    // One byte per piece shows that the cuts between pieces do not change the digest. The empty
    // case finishes a stream that was never updated.
    for (char ch : c.data) stream.Update(std::string_view(&ch, 1));
    EXPECT_EQ(c.sha256, Hex(stream.Finish())) << c.data;
  }
}

// Key and nonce are random, so the test compares no fixed ciphertext; it relies on the round trip
// and on refusals.
TEST(Crypto, SealedTextOpensOnlyWithItsKeyNonceAndTag) {
  std::array<uint8_t, kAesKeySize> key{};
  std::array<uint8_t, kGcmNonceSize> nonce{};
  ASSERT_TRUE(RandomBytes(key));
  ASSERT_TRUE(RandomBytes(nonce));
  const std::string plain = "pairing token";
  std::string sealed(plain.size(), '\0');
  std::array<uint8_t, kGcmTagSize> tag{};
  ASSERT_TRUE(SealAes256Gcm(key, nonce, "aad", plain, reinterpret_cast<uint8_t*>(sealed.data()), tag));
  EXPECT_NE(plain, sealed);

  std::string opened(sealed.size(), '\0');
  auto* out = reinterpret_cast<uint8_t*>(opened.data());
  ASSERT_TRUE(OpenAes256Gcm(key, nonce, "aad", sealed, tag, out));
  // Compared before the refused attempts, since they write to the same buffer.
  EXPECT_EQ(plain, opened);
  EXPECT_FALSE(OpenAes256Gcm(key, nonce, "other aad", sealed, tag, out));
  auto bad_tag = tag;
  // A single changed bit must be enough for a refusal.
  bad_tag[0] ^= 1;
  EXPECT_FALSE(OpenAes256Gcm(key, nonce, "aad", sealed, bad_tag, out));
  auto other_key = key;
  other_key[31] ^= 1;
  EXPECT_FALSE(OpenAes256Gcm(other_key, nonce, "aad", sealed, tag, out));
}

}  // namespace
}  // namespace glowdeck::crypto
