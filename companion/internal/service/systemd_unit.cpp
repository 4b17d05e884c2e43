#include "service/systemd_unit.hpp"

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::service {

namespace {

// One word for a systemd command line.
std::string UnitWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
        else out += c;
    }
  }
  return out + "\"";
}

// A plain path value: specifiers escaped; nothing when the path cannot be
// written on one line as it is.
std::string PathValue(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "";
    if (c == '%') out += '%';
    out += c;
  }
  if (out.ends_with('\\')) return "";
  return out;
}

}  // namespace

std::string UnitPath(std::string_view home, std::string_view label) {
  const std::string root = runtimepaths::Root(home);
  if (root.empty()) return "";
  return filepath::Join({filepath::Dir(root), "systemd", "user", UnitName(label)});
}

std::string UnitName(std::string_view label) { return std::string(label) + ".service"; }

std::string ExecStartLine(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string line = UnitWord(executable);
  for (const std::string& a : arguments) line += " " + UnitWord(a);
  return line;
}

std::string UnitFileText(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string text =
      "[Unit]\n"
      "Description=Glowdeck per-user companion\n"
      // Restarted a minute after a failure, up to 999 times.
      "StartLimitIntervalSec=1000min\n"
      "StartLimitBurst=999\n"
      "\n"
      "[Service]\n"
      "Type=simple\n";
  text += "ExecStart=" + ExecStartLine(executable, arguments) + "\n";
  if (std::string dir = PathValue(filepath::Dir(executable)); !dir.empty()) {
    text += "WorkingDirectory=" + dir + "\n";
  }
  text +=
      "Restart=on-failure\n"
      "RestartSec=60\n"
      // Stopping ends the daemon and every child it started.
      "KillMode=control-group\n"
      "TimeoutStopSec=20\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

}  // namespace glowdeck::service
