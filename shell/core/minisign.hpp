// Checking a file against a minisign signature with an Ed25519 public key.
// Both the key and the signature arrive as base64 of the whole minisign
// file text (comment lines included), the way the update configuration and
// the update manifest carry them. Prehashed signatures ("ED": Ed25519 over
// the BLAKE2b-512 of the file) and legacy ones ("Ed": over the file itself)
// are accepted; the global signature over the trusted comment must verify
// too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::shell {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public key file ("untrusted comment: ..." then the key
// line), or the bare key line.
[[nodiscard]] Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text);
// The text of a .minisig file.
[[nodiscard]] Result<MinisignSignature> ParseMinisignSignature(std::string_view text);

[[nodiscard]] Status VerifyMinisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    std::string_view data);

// Decodes both base64 texts, reads them and verifies data.
[[nodiscard]] Status VerifyMinisignBase64(std::string_view key_base64, std::string_view signature_base64,
                                          std::string_view data);

}  // namespace glowdeck::shell
