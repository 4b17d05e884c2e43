// Per-user protection of secrets at rest (pairing tokens, the usage tool's
// protected settings, AI service keys). A secret is sealed with AES-256-GCM
// under a random 32-byte key that lives outside the runtime root, so a copy
// of config.json or of its backups carries ciphertext only.
//
// Blob layout: magic "GDPROT1\0" (8 bytes), 12-byte nonce, ciphertext,
// 16-byte tag; the magic is also the authenticated additional data.
//
// A blob that does not open (tampered, sealed under another user's key, key
// file gone) reads as absent: callers treat the secret as missing and ask
// the user again. Failures to read or create the key file are real errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace glowdeck::dataprotect {

// Seals and opens secrets. Abstract so callers can be tested with a
// protector that fails.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  [[nodiscard]] virtual Result<std::string> Protect(std::string_view plain) const = 0;
  // nullopt when blob is not a blob this protector can open.
  [[nodiscard]] virtual Result<std::optional<std::string>> Unprotect(std::string_view blob) const = 0;
};

// True when data starts with the blob magic (it may still fail to open).
bool HasProtectedMagic(std::string_view data);

// The real protector: the key is the file at key_path, created on first
// Protect (never by Unprotect). Safe for concurrent use from any thread and
// process; racing creators all end up with the one key that won.
class KeyFileProtector final : public DataProtector {
 public:
  explicit KeyFileProtector(std::string key_path) : key_path_(std::move(key_path)) {}

  [[nodiscard]] Result<std::string> Protect(std::string_view plain) const override;
  [[nodiscard]] Result<std::optional<std::string>> Unprotect(std::string_view blob) const override;

  const std::string& key_path() const { return key_path_; }

 private:
  std::string key_path_;
};

// The per-user key file: <data folder>/tallymeter-display/keys/data-protection.key,
// where the data folder is $XDG_DATA_HOME when absolute, else
// $HOME/.local/share (home from the password database when HOME is unset).
// A non-empty home other than the real one stands in for it: the data folder
// is re-rooted under it the same way the runtime root is. Empty when no home
// folder can be found.
std::string DefaultKeyPath(std::string_view home = {});

// A KeyFileProtector at DefaultKeyPath(home).
std::unique_ptr<DataProtector> ForHome(std::string_view home = {});

}  // namespace glowdeck::dataprotect
