// The API's access to the runtime configuration: every read and every
// read-modify-write goes through one ConfigStore, under its lock and (for a
// change) the configuration file lock, so two handlers never write over
// each other's change.
//
// Thread safety: all methods may be called from any thread. Lock order: the
// store's lock before the configuration file lock; a change function must
// not call back into the store.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::companionapi {

using LoadConfigFunc = std::function<Result<runtimeconfig::Config>(std::string_view home)>;
using SaveConfigFunc = std::function<Status(std::string_view home, const runtimeconfig::Config&)>;

class ConfigStore {
 public:
  // load and save are asked for at each use (the server binds them to its
  // swappable operations).
  ConfigStore(std::string home, LoadConfigFunc load, SaveConfigFunc save);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The runtime root the configuration lives in.
  const std::string& home() const { return home_; }
  // The normalised runtime configuration.
  [[nodiscard]] Result<runtimeconfig::Config> Read();
  // Load, change, normalise and save under the store's lock and the file
  // lock; returns the configuration as saved. A failing change or save
  // leaves the file as it was.
  [[nodiscard]] Result<runtimeconfig::Config> Update(const std::function<Status(runtimeconfig::Config&)>& change);
  // Runs fn under the store's lock and the file lock of config_home: for a
  // writer of the configuration that is not this store (setup run inside
  // the API).
  [[nodiscard]] Status WithLock(std::string_view config_home, const std::function<Status()>& fn);

 private:
  Result<runtimeconfig::Config> LoadNormalized();

  const std::string home_;
  const LoadConfigFunc load_;
  const SaveConfigFunc save_;
  std::mutex mu_;  // every read and change of the file by the API
};

}  // namespace glowdeck::companionapi
