#include "aitheme/secrets.hpp"

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::aitheme {
namespace {

bool ValidProviderId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const Error& ErrCredentialNotConfigured() {
  static const Error e = NewError("credential not configured");
  return e;
}

Status MemorySecrets::Delete(std::string_view provider) {
  if (provider != kProviderOpenAI) return Fail(ErrCredentialNotConfigured());
  std::lock_guard lock(mu_);
  key_.clear();
  return Ok();
}

Result<std::string> MemorySecrets::Get(std::string_view provider) {
  std::lock_guard lock(mu_);
  if (provider != kProviderOpenAI || key_.empty()) return Fail(ErrCredentialNotConfigured());
  return key_;
}

Status MemorySecrets::Set(std::string_view provider, std::string_view key) {
  if (provider != kProviderOpenAI) return Fail(ErrCredentialNotConfigured());
  std::lock_guard lock(mu_);
  key_ = std::string(key);
  return Ok();
}

Result<std::string> ProtectedFileSecrets::KeyPath(std::string_view provider) const {
  if (!ValidProviderId(provider)) return Fail(Errorf("invalid provider id {}", Quote(provider)));
  return dir_ + "/ai-theme-" + std::string(provider) + ".key";
}

Result<std::string> ProtectedFileSecrets::Get(std::string_view provider) {
  if (dir_.empty() || !protector_) return Fail(ErrCredentialNotConfigured());
  auto path = KeyPath(provider);
  if (!path) return Fail(ErrCredentialNotConfigured());
  auto blob = ReadFile(*path);
  if (!blob || blob->empty()) return Fail(ErrCredentialNotConfigured());
  auto opened = protector_->Unprotect(*blob);
  if (!opened || !opened->has_value() || (*opened)->empty()) return Fail(ErrCredentialNotConfigured());
  return std::move(**opened);
}

Status ProtectedFileSecrets::Set(std::string_view provider, std::string_view key) {
  if (dir_.empty() || key.empty() || !protector_) return Fail(ErrCredentialNotConfigured());
  auto path = KeyPath(provider);
  if (!path) return Fail(path.error());
  auto blob = protector_->Protect(key);
  if (!blob) return Fail(blob.error());
  if (auto st = MakeDirs(dir_, 0700); !st) return st;
  return WriteFileAtomic(*path, *blob, {.mode = 0600, .sync_dir = true});
}

Status ProtectedFileSecrets::Delete(std::string_view provider) {
  if (dir_.empty()) return Fail(ErrCredentialNotConfigured());
  auto path = KeyPath(provider);
  if (!path) return Fail(ErrCredentialNotConfigured());
  if (std::remove(path->c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(ErrCredentialNotConfigured());
    return Fail(PathError("remove", *path, err));
  }
  return Ok();
}

SecretStorePtr DurableSecretsForHome(std::string_view home) {
  std::string root = runtimepaths::Root(home);
  if (root.empty()) return nullptr;
  return std::make_shared<ProtectedFileSecrets>(std::move(root), dataprotect::ForHome(home));
}

}  // namespace glowdeck::aitheme
