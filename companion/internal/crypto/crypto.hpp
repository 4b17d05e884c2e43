// Digests, random bytes and AES-256-GCM from OpenSSL's libcrypto, which is
// opened on the first call instead of at program start: with some 20 000
// relocations it is the heaviest library the companion uses, and commands
// such as `version --short` (which the desktop shell runs at every start)
// never need it.
//
// libcrypto is a dependency of the package like any linked library. When it
// cannot be opened, the calls that return a Status report why; a digest,
// which has no way to fail, ends the program with the loader's message, as
// a missing linked library would at start. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

[[nodiscard]] Sha256Digest Sha256(std::string_view data);
[[nodiscard]] Md5Digest Md5(std::string_view data);
// Lower-case hex digits of bytes.
[[nodiscard]] std::string Hex(std::span<const uint8_t> bytes);

// SHA-256 of data given in pieces (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view piece);
  // The digest of every piece so far; call once.
  [[nodiscard]] Sha256Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Fills out from the secure random source; the error is OpenSSL's reason,
// or "random source failed" when it gives none.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-256-GCM with aad as additional data: writes the ciphertext of plain
// (plain.size() bytes) to out and the tag to tag. False when it fails.
[[nodiscard]] bool SealAes256Gcm(std::span<const uint8_t, kAesKeySize> key,
                                 std::span<const uint8_t, kGcmNonceSize> nonce, std::string_view aad,
                                 std::string_view plain, uint8_t* out, std::span<uint8_t, kGcmTagSize> tag);
// The reverse: writes the plain text of ciphertext to out (as many bytes);
// false when it does not open under key (wrong key, tampered text or tag).
[[nodiscard]] bool OpenAes256Gcm(std::span<const uint8_t, kAesKeySize> key,
                                 std::span<const uint8_t, kGcmNonceSize> nonce, std::string_view aad,
                                 std::string_view ciphertext, std::span<const uint8_t, kGcmTagSize> tag,
                                 uint8_t* out);

// Overwrites n bytes at p with zeros; the write is never optimised away.
void Cleanse(void* p, size_t n);

}  // namespace glowdeck::crypto
