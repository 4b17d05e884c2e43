// Where the user's AI service key lives: a session store that lasts as long
// as the process, and a durable store, one sealed file per provider in the
// runtime root, that carries a verified key across restarts.
//
// Every store reports "no key" with ErrCredentialNotConfigured(), found
// through any wrapping with Is().
//
// Thread safety: the session store locks itself; the file store has no lock
// of its own (its one caller, the AI theme state, calls it under its lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dataprotect/dataprotect.hpp"

namespace glowdeck::aitheme {

// The one provider the builder draws with.
inline constexpr std::string_view kProviderOpenAI = "openai";

// "credential not configured".
const Error& ErrCredentialNotConfigured();

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual Status Delete(std::string_view provider) = 0;
  [[nodiscard]] virtual Result<std::string> Get(std::string_view provider) = 0;
  [[nodiscard]] virtual Status Set(std::string_view provider, std::string_view key) = 0;
};
using SecretStorePtr = std::shared_ptr<SecretStore>;

// At most one key, for "openai" only; an empty key reads back as none.
class MemorySecrets final : public SecretStore {
 public:
  Status Delete(std::string_view provider) override;
  Result<std::string> Get(std::string_view provider) override;
  Status Set(std::string_view provider, std::string_view key) override;

 private:
  std::mutex mu_;
  std::string key_;  // guarded by mu_
};

// One file per provider, "<dir>/ai-theme-<provider>.key", holding only the
// sealed blob of the key. The folder is made 0700; the file is replaced
// atomically (temporary 0600 file, fsync, rename, folder fsync), so a crash
// or a full disk leaves the old key, and an older file's wider mode never
// survives a save. A file that does not open (altered, another user's)
// reads as no key. Provider ids outside [a-z0-9_-]+ never name a file.
class ProtectedFileSecrets final : public SecretStore {
 public:
  ProtectedFileSecrets(std::string dir, std::shared_ptr<const dataprotect::DataProtector> protector)
      : dir_(std::move(dir)), protector_(std::move(protector)) {}

  Status Delete(std::string_view provider) override;
  Result<std::string> Get(std::string_view provider) override;
  Status Set(std::string_view provider, std::string_view key) override;

  const std::string& dir() const { return dir_; }
  // The key file of provider; fails for an id outside [a-z0-9_-]+.
  [[nodiscard]] Result<std::string> KeyPath(std::string_view provider) const;

 private:
  std::string dir_;
  std::shared_ptr<const dataprotect::DataProtector> protector_;
};

// The durable store of a user: in the runtime root of home (blank: the real
// home), sealed with the per-user data protector. Null when no home folder
// can be found.
SecretStorePtr DurableSecretsForHome(std::string_view home = {});

}  // namespace glowdeck::aitheme
