/*
 * Runs the minisign reader and verifier against signatures made by a test key, in both forms, then
 * against inputs spoiled in one place each. Expected messages are compared as well as failure, so
 * a test shows which check refused the input. The suite shares two key pairs, one to sign with and
 * one to stand for the wrong key, and the tests only use them, so their order does not matter.
 */
#include "shell/core/minisign.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/update_signing/update_signing.hpp"

namespace glowdeck::shell {
namespace {

// Keys are made once for the program: minisign is a process start each.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new glowdeck::testing::TempDir("glowdeck-minisign");
    key_ = new glowdeck::testing::MinisignTestKey(dir_->path());
    other_dir_ = new glowdeck::testing::TempDir("glowdeck-minisign-other");
    other_ = new glowdeck::testing::MinisignTestKey(other_dir_->path());
  }
  // The keys go before the directories they were created in.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
    delete other_dir_;
  }
  static glowdeck::testing::TempDir* dir_;
  static glowdeck::testing::TempDir* other_dir_;
  static glowdeck::testing::MinisignTestKey* key_;
  static glowdeck::testing::MinisignTestKey* other_;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
glowdeck::testing::TempDir* MinisignTest::dir_ = nullptr;
glowdeck::testing::TempDir* MinisignTest::other_dir_ = nullptr;
glowdeck::testing::MinisignTestKey* MinisignTest::key_ = nullptr;
glowdeck::testing::MinisignTestKey* MinisignTest::other_ = nullptr;

// The script part is 26 bytes long, so a change at byte 50000 falls among the x characters.
const std::string kInstaller = "#!/bin/sh\necho installing\n" + std::string(100000, 'x');

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheExactBytes) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = key_->Sign(kInstaller, legacy);
    auto parsed = ParseMinisignSignature(sig);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(!legacy, parsed->prehashed);
    EXPECT_EQ("glowdeck test", parsed->trusted_comment);
    EXPECT_TRUE(VerifyMinisignBase64(key_->PublicKeyBase64(), Base64Encode(sig), kInstaller));

    std::string tampered = kInstaller;
    tampered[50000] = 'y';
    // One changed byte is enough, and the length stays the same, so only the signature check can
    // notice it.
    auto bad = VerifyMinisignBase64(key_->PublicKeyBase64(), Base64Encode(sig), tampered);
    ASSERT_FALSE(bad);
    // The file signature is checked before the global one, so this message is the one to expect.
    EXPECT_EQ("the signature does not match the file", bad.error().Message());
  }
}

TEST_F(MinisignTest, RefusesAnotherKeyBadBase64AndABrokenGlobalSignature) {
  const std::string sig = key_->Sign(kInstaller);
  // The signature is intact but its key id differs from that of the other key, so the id
  // comparison refuses it before any verification.
  auto wrong_key = VerifyMinisignBase64(other_->PublicKeyBase64(), Base64Encode(sig), kInstaller);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().Message().starts_with("the signature was made with key ")) << wrong_key.error().Message();

  auto bad_sig_b64 = VerifyMinisignBase64(key_->PublicKeyBase64(), "not*base64", kInstaller);
  ASSERT_FALSE(bad_sig_b64);
  EXPECT_TRUE(bad_sig_b64.error().Message().starts_with("decode the signature: illegal base64 data"));
  auto bad_key_b64 = VerifyMinisignBase64("%%%", Base64Encode(sig), kInstaller);
  ASSERT_FALSE(bad_key_b64);
  EXPECT_TRUE(bad_key_b64.error().Message().starts_with("decode the update key: illegal base64 data"));

  // The trusted comment is covered by the global signature.
  std::string edited = sig;
  const size_t at = edited.find("glowdeck test");
  ASSERT_NE(std::string::npos, at);
  // Both texts have 13 characters, and the file signature is untouched. The check therefore passes
  // the file and fails only at the comment.
  edited.replace(at, 13, "glowdeck TEST");
  auto comment = VerifyMinisignBase64(key_->PublicKeyBase64(), Base64Encode(edited), kInstaller);
  ASSERT_FALSE(comment);
  EXPECT_EQ("the global signature does not match the trusted comment", comment.error().Message());

  // A global signature line that is not base64, or not 64 bytes.
  const size_t last = sig.rfind('\n', sig.size() - 2);
  // The first line fails to decode; the second decodes to 5 bytes and fails the length check. Both
  // errors begin with the same words.
  for (const std::string& line : {std::string("####"), Base64Encode("short")}) {
    const std::string broken = sig.substr(0, last + 1) + line + "\n";
    auto r = VerifyMinisignBase64(key_->PublicKeyBase64(), Base64Encode(broken), kInstaller);
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().Message().starts_with("invalid minisign global signature")) << r.error().Message();
  }
}

TEST_F(MinisignTest, ReadsKeyFilesAndBareKeyLines) {
  auto file = ParseMinisignPublicKey(key_->PublicKeyText());
  ASSERT_TRUE(file) << file.error().Message();
  const std::string text = key_->PublicKeyText();
  // Everything after the first newline is the key line alone, its own line ending included, which
  // the parser must put up with.
  const std::string bare_line = text.substr(text.find('\n') + 1);
  auto bare = ParseMinisignPublicKey(bare_line);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(file->key, bare->key);
  EXPECT_EQ(file->key_id, bare->key_id);

  // The first three are no line at all, too many lines, and a key line that decodes to only 5
  // bytes.
  for (const std::string& bad : {std::string(""), std::string("a\nb\nc"), Base64Encode("short"),
                                 "RW" + Base64Encode(std::string(40, 'k'))}) {
    EXPECT_FALSE(ParseMinisignPublicKey(bad)) << bad;
  }
  // A correct first line is not enough, as a signature needs all four.
  EXPECT_FALSE(ParseMinisignSignature("untrusted comment: x\n"));
}

}  // namespace
}  // namespace glowdeck::shell
