/*
 * Prepares the start-at-logon entry, judges the command line and checks the companion runtime.
 * Writing the entry reads the previous one first, carries its two user switches over and then
 * replaces the whole file, so other edits to it are lost. The command line is judged without side
 * effects: the verdict carries the text and exit code for the caller to use. The runtime check
 * first asks the companion for its version and then holds the runtime's health answer against it.
 */
#include "shell/core/startup.hpp"

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "shell/core/config.hpp"
#include "shell/core/deep_link.hpp"
#include "shell/core/update_markers.hpp"

namespace glowdeck::shell {
namespace {

// The Exec key's quoting: the path as one quoted argument, then the escapes
// of a desktop-entry string (applied to the quoted text).
std::string ExecValue(std::string_view exec) {
  // Two passes, in this order: the first escapes for the quoted argument, the second escapes the
  // result as a desktop-entry string. A dollar sign therefore becomes \$ and then \\$, and a
  // single backslash ends up as four.
  std::string quoted = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign starts a field code in Exec, so a literal one is doubled.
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

// An entry larger than this is not one the shell or a settings tool wrote.
constexpr size_t kEntryReadLimit = 64 << 10;

// The user's start-at-logon switches in an earlier entry: the desktop's
// settings turn the shell off there, and a rewrite must not turn it back on.
AutostartSwitches SwitchesOf(std::string_view entry) {
  AutostartSwitches switches;
  bool in_main_group = false;
  while (!entry.empty()) {
    const size_t nl = entry.find('\n');
    // On a last line without a line feed, nl is npos and substr takes all that remains.
    std::string_view line = entry.substr(0, nl);
    // The comparisons below are exact, so a carriage return left at the end would hide a switch.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Any other group header ends the main group, so a Hidden=true under a desktop action is not
      // taken for the user's switch.
      in_main_group = line == "[Desktop Entry]";
    } else if (in_main_group) {
      if (line == "Hidden=true") switches.hidden = true;
      if (line == "X-GNOME-Autostart-enabled=false") switches.gnome_disabled = true;
    }
    if (nl == std::string_view::npos) break;
    entry.remove_prefix(nl + 1);
  }
  return switches;
}

}  // namespace

std::string AutostartEntry(std::string_view exec, AutostartSwitches switches) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled={}\n{}",
      kProductName, ExecValue(exec), switches.gnome_disabled ? "false" : "true",
      switches.hidden ? "Hidden=true\n" : "");
}

Status WriteAutostartEntry(const std::string& config_dir, std::string_view exec) {
  // Joining an empty folder would otherwise give a path that does not belong to the user's
  // configuration.
  if (config_dir.empty()) return Fail(NewError("no user configuration folder"));
  const std::string dir = filepath::Join({config_dir, "autostart"});
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  const std::string path = filepath::Join({dir, kAutostartFileName});
  AutostartSwitches switches;
  // Must happen before the write below, which replaces the file. A missing, unreadable or
  // oversized entry leaves both switches off; exactly 64 KiB is still read.
  if (auto earlier = ReadFile(path); earlier && earlier->size() <= kEntryReadLimit) switches = SwitchesOf(*earlier);
  return WriteFileAtomic(path, AutostartEntry(exec, switches), WriteOptions{.mode = 0644});
}

std::string ShellUsageText() {
  return fmt::format(
      "Usage: GlowdeckControlCenter [{0}<theme id>]\n"
      "       GlowdeckControlCenter {1}\n"
      "       GlowdeckControlCenter --help\n"
      "\n"
      "{2}, the Glowdeck's desktop shell: keeps the companion runtime\n"
      "(tallymeter-display, installed beside it) running as a per-user service and\n"
      "shows its Control Center in a window and a tray menu. A second start hands\n"
      "its link to the shell already running.\n"
      "\n"
      "Options:\n"
      "  {0}<theme id>\n"
      "        install a theme from the catalogue\n"
      "  {1}\n"
      "        start without a window (the updater's restart after an update)\n"
      "  -h, --help\n"
      "        print this help and exit\n",
      kThemeLinkPrefix, kAfterIdleUpdateArg, kProductName);
}

CommandLineVerdict ReadCommandLine(const std::vector<std::string>& args) {
  // Help gets a pass of its own so that it wins wherever it stands: "--bogus --help" prints the
  // usage with status 0. Index 0 is the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return {.run = false, .exit_code = 0, .out = ShellUsageText()};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The match is exact, so "--after-idle-update=1" is refused. Arguments without a leading dash,
    // such as theme links, pass here unchecked.
    if (a.starts_with('-') && a != kAfterIdleUpdateArg) {
      return {.run = false, .exit_code = 2, .err = fmt::format("unknown option {}\n{}", a, ShellUsageText())};
    }
  }
  return {};
}

bool CheckRuntime(const CompanionRunner& runner, const Url& origin, httpclient::ClientPtr client) {
  auto version = runner.RunCompanionCli({"version", "--short"});
  if (!version) return false;
  // Reached after the companion has answered, so no client is built when it cannot run.
  if (!client) client = NewHealthClient();
  return CheckRuntimeHealth(*client, origin, HealthExpectation{*version, ShellVersion(), kShellBuild}).has_value();
}

}  // namespace glowdeck::shell
