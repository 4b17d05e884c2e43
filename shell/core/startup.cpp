#include "shell/core/startup.hpp"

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

bool CheckRuntime(const CompanionRunner& runner, const Url& origin, httpclient::ClientPtr client) {
  auto version = runner.RunCompanionCli({"version", "--short"});
  if (!version) return false;
  if (!client) client = NewHealthClient();
  return CheckRuntimeHealth(*client, origin, HealthExpectation{*version, ShellVersion(), kShellBuild}).has_value();
}

}  // namespace glowdeck::shell
