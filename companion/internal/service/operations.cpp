/*
 * Turns a label and a home into a manager through the given factory and runs one operation, or
 * Install followed by Start, on it. Restart and Start first look at the label's task
 * configuration, while Stop and the status query go straight to the manager. No manager is kept
 * between calls, and each call runs under a background context, so callers cannot cancel it.
 */
#include "service/operations.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"

namespace glowdeck::service {

const ManagerFactory& DefaultManagerFactory() {
  // Built once and kept until the program ends, so the returned reference can serve as a default
  // argument.
  static const ManagerFactory make = [](std::string label, std::string home, bool managed) {
    return New(std::move(label), std::move(home), managed);
  };
  return make;
}

bool ManagedLabel(std::string_view label) { return label != kDefaultLabel; }

glowdeck::Status RestartLaunchAgent(std::string_view home, const ManagerFactory& make) {
  const std::string label = runtimepaths::DisplayStreamLaunchAgentLabel();
  const std::string path = TaskConfigPath(home, label);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No configuration means the service was never set up, which counts as success here. Other
    // stat failures are reported.
    if (errno == ENOENT) return Ok();
    return Fail(PathError("stat", path, errno));
  }
  auto manager = make(label, std::string(home), ManagedLabel(label));
  const Context ctx = Context::Background();
  // Installing first rewrites the unit from the stored configuration; a failure here leaves Start
  // uncalled.
  if (auto ok = manager->Install(ctx); !ok) return ok;
  return manager->Start(ctx);
}

glowdeck::Status StartLaunchAgent(std::string_view home, const ManagerFactory& make) {
  const std::string label = runtimepaths::DisplayStreamLaunchAgentLabel();
  // Read only to turn a missing or undecodable file into an error, since the restart below accepts
  // a missing one silently.
  if (auto config = ReadTaskConfig(home, label); !config) {
    return Fail(Wrap("read installed task configuration (rerun setup)", config.error()));
  }
  return RestartLaunchAgent(home, make);
}

glowdeck::Status StopLaunchAgent(bool disable, const ManagerFactory& make) {
  const std::string label = runtimepaths::DisplayStreamLaunchAgentLabel();
  return make(label, "", ManagedLabel(label))->Stop(Context::Background(), disable);
}

StatusResult QueryLaunchAgentStatus(std::string_view label, const ManagerFactory& make) {
  StatusResult r = make(std::string(label), "", ManagedLabel(label))->Status(Context::Background());
  // That error names systemctl's words already.
  if (r.err && As<NoUserManagerError>(*r.err)) {
    r.err = Wrap("inspect background service", *r.err);
  } else if (r.err) {
    r.err = WrapWithMessage(
        fmt::format("inspect background service: {} ({})", r.err->Message(), TrimSpace(r.status.Raw)), *r.err);
  }
  return r;
}

}  // namespace glowdeck::service
