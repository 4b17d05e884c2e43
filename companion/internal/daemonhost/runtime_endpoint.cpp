/*
 * Publishes the daemon's listening origin and pid as a small JSON file, withdraws it, and turns it
 * into the list of origins a client should try. Failures surface only when writing; the reading
 * side treats any unusable file as absent, so callers get at least the default origin.
 */
#include "daemonhost/runtime_endpoint.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/filepath.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::daemonhost {

std::string RuntimeEndpointPath(std::string_view home) {
  return runtimepaths::RuntimeEndpointFile(home);
}

Status WriteRuntimeEndpoint(const std::string& path, std::string_view origin, pid_t pid) {
  const std::string dir = filepath::Dir(path);
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  // Sets the mode even when the folder already existed with a wider one.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(PathError("chmod", dir, errno));
  auto data = record::Marshal(RuntimeEndpoint{std::string(origin), pid});
  if (!data) return Fail(data.error());
  return WriteFileAtomic(path, *data, WriteOptions{.mode = 0600});
}

namespace {

Result<RuntimeEndpoint> ReadRuntimeEndpoint(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return record::Unmarshal<RuntimeEndpoint>(*data);
}

}  // namespace

void RemoveRuntimeEndpoint(const std::string& path, pid_t pid) {
  auto endpoint = ReadRuntimeEndpoint(path);
  // After another daemon has replaced the file the pid differs, and its entry must survive this
  // one's exit.
  if (!endpoint || endpoint->pid != pid) return;
  ::unlink(path.c_str());
}

std::vector<std::string> RuntimeHealthOrigins(std::string_view home) {
  std::vector<std::string> origins;
  if (std::string path = RuntimeEndpointPath(home); !path.empty()) {
    if (auto endpoint = ReadRuntimeEndpoint(path)) {
      std::string origin(TrimSpace(endpoint->origin));
      // The default is appended below in any case, so keeping it here would make clients ask it
      // twice.
      if (!origin.empty() && origin != kDefaultOrigin) origins.push_back(origin);
    }
  }
  origins.emplace_back(kDefaultOrigin);
  return origins;
}

std::vector<std::string> DoctorCompanionOrigins() {
  auto home = runtimepaths::UserHomeDir();
  if (!home) return {kDefaultOrigin};
  return RuntimeHealthOrigins(*home);
}

}  // namespace glowdeck::daemonhost
