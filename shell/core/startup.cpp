#include "shell/core/startup.hpp"

#include <nlohmann/json.hpp>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "shell/core/config.hpp"

namespace glowdeck::shell {
namespace {

// The Exec key's quoting: the path as one quoted argument, then the escapes
// of a desktop-entry string (applied to the quoted text).
std::string ExecValue(std::string_view exec) {
  std::string quoted = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string AutostartEntry(std::string_view exec) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kProductName, ExecValue(exec));
}

Status WriteAutostartEntry(const std::string& config_dir, std::string_view exec) {
  if (config_dir.empty()) return Fail(NewError("no user configuration folder"));
  const std::string dir = filepath::Join({config_dir, "autostart"});
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  return WriteFileAtomic(filepath::Join({dir, kAutostartFileName}), AutostartEntry(exec),
                         WriteOptions{.mode = 0644});
}

std::string ShellStatusScript(const std::optional<std::string>& error, const std::optional<std::string>& update) {
  nlohmann::json detail = nlohmann::json::object();
  if (update) {
    detail["update"] = *update;
  } else {
    detail["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  }
  // Replacement keeps invalid UTF-8 from making dump() throw.
  const std::string json = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent(\"glowdeck:shell-status\", {detail: " + json + "}));";
}

bool CheckRuntime(const CompanionRunner& runner, const Url& origin, httpclient::ClientPtr client) {
  auto version = runner.RunCompanionCli({"version", "--short"});
  if (!version) return false;
  if (!client) client = NewHealthClient();
  return CheckRuntimeHealth(*client, origin, HealthExpectation{*version, ShellVersion(), kShellBuild}).has_value();
}

Result<Url> StartupCheck::Run() const {
  auto emit = [&](const std::optional<std::string>& error) {
    if (run_script_in_window) run_script_in_window(ShellStatusScript(error));
  };
  emit(std::nullopt);
  auto version = runner.RunCompanionCli({"version", "--short"});
  if (!version) {
    log(version.error().Message());
    emit(version.error().Message());
    return Fail(version.error());
  }
  const HealthExpectation expected{*version, ShellVersion(), kShellBuild};
  auto origin = wait.WaitUntilReady(expected, std::chrono::seconds(8));
  if (!origin) {
    log(origin.error().Message());
    emit(origin.error().Message());
    return Fail(origin.error());
  }
  shell->SetCompanionOrigin(*origin);
  log("runtime ready at " + origin->Href());
  return origin;
}

}  // namespace glowdeck::shell
