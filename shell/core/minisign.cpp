/*
 * Reads minisign public keys and signatures and checks data against them with OpenSSL's Ed25519
 * and BLAKE2b-512. VerifyMinisignBase64 is the full path: it decodes the outer base64 of each
 * text, has the parsers split the lines and cut the inner base64 into fixed-size fields, and
 * passes the results to VerifyMinisign. Each step returns an error at the first thing that does
 * not fit, and success needs both the signature over the data and the one over the trusted
 * comment. No state is kept between calls.
 */
#include "shell/core/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace glowdeck::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The space at the end belongs to the prefix: it is cut off with it and is not part of the text
// the global signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Accepts both line endings and drops blank lines at the end only, so "a\r\nb\n" gives "a" and
// "b", and empty text gives no lines. The views point into text, which must outlive them.
std::vector<std::string_view> SplitLinesMs(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A final newline leaves an empty last line that means nothing.
  while (!lines.empty() && TrimSpaceView(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Reads N bytes without a check, so callers compare the decoded size first.
template <size_t N>
void CopyKeyBytes(std::array<uint8_t, N>& out, std::string_view from) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(from[i]);
}

std::string HexKeyId(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Counts down from the last byte: 01 02 03 04 05 06 07 08 is printed as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// sig must point at 64 readable bytes. Failing to load the key or set up the context counts as a
// mismatch, so false does not tell the two apart.
bool Ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes internally; OpenSSL rejects one here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results are both failures, so the value must not be used
  // as a plain truth value.
  return EVP_DigestVerify(md.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the 64 raw bytes, not hex, since these are what a prehashed signature signs.
Result<std::string> Blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    return Fail(NewError("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text) {
  auto lines = SplitLinesMs(text);
  std::string_view key_line;
  // A lone line is taken as the key itself; with two lines the first must be the comment, so two
  // arbitrary lines are refused.
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else {
    return Fail(NewError("invalid minisign public key: expected a comment line and a key line"));
  }
  auto raw = Base64Decode(TrimSpaceView(key_line));
  if (!raw) return Fail(Wrap("invalid minisign public key", raw.error()));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (raw->size() != 42) return Fail(NewError("invalid minisign public key: wrong length"));
  if (raw->substr(0, 2) != "Ed") return Fail(NewError("invalid minisign public key: unsupported algorithm"));
  MinisignPublicKey key;
  CopyKeyBytes(key.key_id, std::string_view(*raw).substr(2, 8));
  CopyKeyBytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> ParseMinisignSignature(std::string_view text) {
  auto lines = SplitLinesMs(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Fail(NewError("invalid minisign signature: expected four lines"));
  }
  auto raw = Base64Decode(TrimSpaceView(lines[1]));
  if (!raw) return Fail(Wrap("invalid minisign signature", raw.error()));
  // 2 + 8 + 64 bytes; the checked length is what makes the fixed offsets below valid.
  if (raw->size() != 74) return Fail(NewError("invalid minisign signature: wrong length"));
  MinisignSignature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // Only the case of the second letter differs, and it decides whether the digest or the file
  // itself is verified.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return Fail(NewError("invalid minisign signature: unsupported algorithm"));
  }
  CopyKeyBytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  CopyKeyBytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept without trimming, because the global signature covers these exact bytes and a lost space
  // would make it fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = Base64Decode(TrimSpaceView(lines[3]));
  if (!global) return Fail(Wrap("invalid minisign global signature", global.error()));
  if (global->size() != 64) return Fail(NewError("invalid minisign global signature: wrong length"));
  CopyKeyBytes(sig.global_signature, *global);
  return sig;
}

Status VerifyMinisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  // Comparing ids first gives a message that names both keys instead of a bare mismatch.
  if (key.key_id != sig.key_id) {
    return Fail(Errorf("the signature was made with key {}, not with the update key {}", HexKeyId(sig.key_id),
                       HexKeyId(key.key_id)));
  }
  // Declared outside the branch because message may point into it until the verification is done.
  std::string digest;
  std::string_view message = data;
  if (sig.prehashed) {
    auto d = Blake2b512(data);
    if (!d) return Fail(d.error());
    digest = std::move(*d);
    message = digest;
  }
  if (!Ed25519Verify(key.key, sig.signature.data(), message)) {
    return Fail(NewError("the signature does not match the file"));
  }
  // The signed bytes are the 64 of the file signature followed by the comment, so a 13-character
  // comment gives 77. This ties the comment to this one signature, and it cannot be moved to
  // another.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!Ed25519Verify(key.key, sig.global_signature.data(), global_message)) {
    return Fail(NewError("the global signature does not match the trusted comment"));
  }
  return Ok();
}

// There are two layers of base64: the outer one wraps the whole file text, the inner one each key
// or signature line. The key is read before the signature, so its errors are reported first.
Status VerifyMinisignBase64(std::string_view key_base64, std::string_view signature_base64, std::string_view data) {
  auto key_text = Base64Decode(TrimSpaceView(key_base64));
  if (!key_text) return Fail(Wrap("decode the update key", key_text.error()));
  auto key = ParseMinisignPublicKey(*key_text);
  if (!key) return Fail(key.error());
  auto sig_text = Base64Decode(TrimSpaceView(signature_base64));
  if (!sig_text) return Fail(Wrap("decode the signature", sig_text.error()));
  auto sig = ParseMinisignSignature(*sig_text);
  if (!sig) return Fail(sig.error());
  return VerifyMinisign(*key, *sig, data);
}

}  // namespace glowdeck::shell
