// Minisign keys and signatures made at test time with Debian's `minisign`,
// so no key is ever checked in: a key pair in a folder the test owns, and
// signatures (prehashed or legacy) of any bytes.
#pragma once

#include <string>
#include <string_view>

namespace glowdeck::testing {

class MinisignTestKey {
 public:
  // Makes an unencrypted key pair in dir (which must exist and outlive the
  // key). Throws std::runtime_error when minisign fails.
  explicit MinisignTestKey(std::string dir);

  // The public key file's text and its base64 form (as the shell's
  // configuration carries it).
  const std::string& PublicKeyText() const { return public_text_; }
  std::string PublicKeyBase64() const;

  // The .minisig text for data; legacy signs the bytes themselves ("Ed")
  // instead of their BLAKE2b-512 ("ED").
  std::string Sign(std::string_view data, bool legacy = false) const;
  std::string SignBase64(std::string_view data, bool legacy = false) const;

 private:
  std::string dir_;
  std::string public_text_;
};

}  // namespace glowdeck::testing
