/*
 * Turns a command line into one call of a command's entry, and the outcome into an exit status.
 * One constant table ties each word to its entry and two flags, and the lookup through Find is
 * shared by Dispatch, RunCommandInProcess and BlockStopSignalsOf. Dispatch strips the word, runs
 * the entry and sends a failure through ErrorReport to the error stream. The usage text is a
 * separate list, so a new row in the table does not show up there by itself.
 */
#include "commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "command_error.hpp"
#include "daemon_command.hpp"
#include "doctor.hpp"
#include "health_report.hpp"
#include "install_update.hpp"
#include "net_probe.hpp"
#include "restore_known_good.hpp"
#include "rollback.hpp"
#include "service_command.hpp"
#include "setup_flow.hpp"
#include "theme_commands.hpp"
#include "upgrade.hpp"
#include "errcode/errcode.hpp"
#include "themeinstall/install.hpp"

namespace glowdeck::cli {

namespace {

// Looked up by exact, case-sensitive word.
constexpr Command kCommands[] = {
    {"api", RunAPI, false, true},
    {"daemon", RunDaemon, false, true},
    {"setup", RunSetup},
    {"doctor", RunDoctor, true},
    {"health", RunHealth, true},
    {"service", RunService},
    {"version", RunVersion},
    {"open-control-center", RunOpenControlCenter},
    {"net-probe", RunNetProbe},
    {"theme-validate", RunThemeValidate},
    {"theme-apply", RunThemeApply},
    {"theme-pack", RunThemePack},
    {"prepare-tallymeter", RunPrepareTallymeter},
    {"validate-tallymeter", RunValidateTallymeter},
    {"upgrade", RunUpgrade},
    {"install-update", RunInstallUpdate},
    {"rollback", RunRollback},
    {"restore-known-good", RunRestoreKnownGood},
};

// Returns a pointer into the constant table, which stays valid for the whole run, or null for an
// unknown word. The first match wins, so a second row with the same word would never be reached.
const Command* Find(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// The default catalog location of the theme commands, shown on the
// "theme-pack catalog" line; a placeholder while none is configured.
std::string DefaultThemeCatalog() {
  std::string url = themeinstall::DefaultCatalogURL();
  return url.empty() ? "<url>" : url;
}


}  // namespace

// Hands args to the entry as given, without the command word in front. The two flags of the table
// row are not read here, so blocking the stop signals stays a matter for the process start.
Status RunCommandInProcess(std::string_view word, const Args& args, Io& io) {
  const Command* command = Find(word);
  if (command == nullptr) return Fail(Errorf("unknown command {}", Quote(word)));
  return command->entry(args, io);
}

std::vector<std::string_view> CommandWords() {
  std::vector<std::string_view> words;
  for (const Command& c : kCommands) words.push_back(c.word);
  return words;
}

std::string UsageText() {
  constexpr std::string_view kForms[] = {
      "api [--addr 127.0.0.1:47832] [--dev-origin http://localhost:3000]",
      "daemon [--transport wifi|usb] [--target http://<device-ip>] [--port /dev/cu.usbserial-10] [--interval 30s] "
      "[--once] [--theme classic|crt|mini] [--api-addr 127.0.0.1:47832] [--native-shell --app-version x.y.z "
      "--app-build n --runtime-label <label>]",
      "doctor",
      "health",
      "open-control-center [--addr 127.0.0.1:47832] [--path /control-center] [--no-open]",
      "service <start|stop|status|install|uninstall> [--label <label>] [daemon args for install...]",
      "version [--short] [--json]",
      "upgrade [--port /dev/cu.usbserial-10] [--firmware-env env] [--target-firmware-version x.y.z] "
      "[--repo owner/name] [--skip-version-guard]",
      "install-update [--target http://<device-ip>] [--manifest-url url] [--confirm-live-update] [--force] "
      "[--verbose]",
      "net-probe --target http://<device-ip>",
      "rollback [--port /dev/cu.usbserial-10] [--skip-companion] [--skip-firmware] [--image path/to/backup.bin] "
      "[--manifest path/to/backup.manifest] [--backup-dir <dir>] [--script-path <path>] [--skip-verify]",
      "restore-known-good [--port /dev/cu.usbserial-10] [--image path/to/backup.bin] [--backup-dir <dir>] "
      "[--script-path <path>] [--manifest <path>] [--skip-verify]",
      "theme-validate --spec path/to/theme-spec.json [--transport wifi|usb] [--target http://<device-ip>] "
      "[--port /dev/cu.usbserial-10] [--allow-unknown-capabilities]",
      "theme-apply --spec path/to/theme-spec.json [--transport wifi|usb] [--target http://<device-ip>] "
      "[--port /dev/cu.usbserial-10] [--allow-unknown-capabilities]",
      "",  // theme-pack catalog, filled in below
      "theme-pack validate --pack path/to/theme-pack-dir-or.zip-or-url [--pack-sha256 hex --pack-size-bytes n]",
      "theme-pack install (--pack path/to/theme-pack-dir-or.zip-or-url [--pack-sha256 hex --pack-size-bytes n] | "
      "--catalog url --theme theme-id) [--target http://<device-ip>] [--firmware-manifest-url url] "
      "[--skip-firmware-update] [--allow-unknown-capabilities] [--verbose]",
      "setup [--transport wifi|usb] [--target http://<device-ip>] [--port /dev/cu.usbserial-10] [--yes] "
      "[--skip-flash] [--firmware-env env] [--theme classic|crt|mini|none] [--validate-only] [--dry-run]",
  };
  std::string out = "tallymeter-display commands:\n";
  for (std::string_view form : kForms) {
    // The empty form marks the one line whose text depends on a value known only at run time,
    // which a constexpr array cannot hold. Any other empty entry would print the catalog line a
    // second time.
    if (form.empty()) {
      out += fmt::format("  tallymeter-display theme-pack catalog [--catalog {}]\n", DefaultThemeCatalog());
    } else {
      out += fmt::format("  tallymeter-display {}\n", form);
    }
  }
  return out;
}

std::string ErrorReport(const Error& err) {
  std::string out;
  const std::string text = err.Message();
  // Code and recovery are looked up through errcode rather than taken from a CommandError, so a
  // plain error with neither prints just its "error:" line.
  if (errcode::Code code = errcode::Of(err); !code.empty()) out += fmt::format("error code={}\n", code);
  out += fmt::format("error: {}\n", text);
  const std::string recovery = TrimSpace(errcode::Recovery(err));
  // A message that already carries "recovery:" has its advice inside the error line, and a second
  // line would repeat or contradict it.
  if (!recovery.empty() && text.find("recovery:") == std::string::npos) {
    out += fmt::format("recovery: {}\n", recovery);
  }
  return out;
}

bool LaunchedFromAppBundle(std::string_view exe_path) {
  // Cleaning first lets a path such as "/A.app/Contents/x/../MacOS/t" match, since it becomes
  // "/A.app/Contents/MacOS/t" before the search.
  std::string path = filepath::Clean(exe_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path.find(".app/Contents/MacOS/") != std::string::npos;
}

std::string ExecutablePath(std::string_view argv0) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no zero byte and cuts a long path without reporting it. A result that fills all
  // 4096 bytes may therefore be cut and counts as unreadable; 4095 bytes is the longest path
  // accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::string(argv0);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void BlockStopSignalsOf(const Args& args) {
  // Empty args leave the mask alone. That fits Dispatch, which can only replace them with
  // open-control-center, a command without the stop flag.
  const Command* command = args.empty() ? nullptr : Find(args.front());
  if (command != nullptr && command->stops_on_signal) BlockStopSignals();
}

int Dispatch(const Args& args_in, Io& io, std::string_view argv0) {
  Args args = args_in;
  // Started from an app bundle without arguments, the program opens the Control Center instead of
  // printing usage. The path is looked up only in this case.
  if (args.empty() && LaunchedFromAppBundle(ExecutablePath(argv0))) args = {"open-control-center"};
  const Command* command = args.empty() ? nullptr : Find(args.front());
  if (command == nullptr) {
    io.out << UsageText();
    return 2;
  }
  // A command was found, so args holds at least its word and begin() + 1 is a valid position.
  // "version --json" passes on just "--json".
  const Args rest = command->ignores_args ? Args{} : Args(args.begin() + 1, args.end());
  Status result = command->entry(rest, io);
  if (!result) {
    io.err << ErrorReport(result.error());
    io.err.flush();
    return 1;
  }
  return 0;
}

}  // namespace glowdeck::cli
