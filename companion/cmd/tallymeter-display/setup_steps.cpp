/*
 * Turns the raw words of a setup run into normalised values, and a failed step into one printable
 * error. A step name leads to a code through kStepCodes, the code leads to a default recovery
 * sentence, and StepError::Message joins these with the cause and the output. Transport and target
 * texts are normalised before DaemonArguments uses them, and TaskConfigArguments extends the list
 * it returns. Splitting a token from a target and putting it back is left to the cli helpers. The
 * only shared data are two constant tables, so the functions need no order of calls.
 */
#include "setup_steps.hpp"

#include <array>

#include <fmt/format.h>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "device_targets.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::setup {

namespace {

// The size is written out and must follow the rows. A row too many does not compile, but a row too
// few leaves an entry with an empty name and code. Names are compared exactly, so they are kept in
// lower case without spaces.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kStepCodes{{
    {"list-ports", errcode::kSetupListPorts},
    {"select-port", errcode::kSetupSelectPort},
    {"resolve-home", errcode::kSetupResolveHome},
    {"serial-probe", errcode::kSetupSerialProbe},
    {"flash-firmware", errcode::kSetupFlashFirmware},
    {"flash-firmware-validate", errcode::kSetupFlashFirmware},
    {"install-binary", errcode::kSetupInstallBinary},
    {"tallymeter-install", errcode::kSetupTallymeterInstall},
    {"tallymeter-validate", errcode::kSetupTallymeterValidate},
    {"locate-repository", errcode::kSetupLocateRepository},
    {"write-launchagent", errcode::kSetupWriteLaunchAgent},
    {"launchagent-verify", errcode::kSetupLaunchAgentVerify},
    {"resolve-executable", errcode::kSetupResolveExecutable},
    {"dependency-preflight", errcode::kSetupDependencyPreflight},
    {"unsupported-hardware", errcode::kSetupUnsupportedHardware},
    {"write-runtime-config", errcode::kSetupWriteRuntimeConfig},
    {"launchagent-bootstrap", errcode::kSetupLaunchAgentBootstrap},
    {"launchagent-kickstart", errcode::kSetupLaunchAgentKickstart},
    {"install-recovery-assets", errcode::kSetupInstallRecoveryAssets},
}};

struct FirmwareTarget {
  std::string_view env;
  std::string_view expected_id;
};
// The board id can't be derived from the environment name: the second row adds "esp32-" in front,
// the first adds nothing. env must be lower case, because FindFirmwareTarget lower-cases only the
// name it is given.
constexpr FirmwareTarget kFirmwareTargets[] = {
    {"esp8266_smalltv_st7789", "esp8266-smalltv-st7789"},
    {"lilygo_t_display_s3", "esp32-lilygo-t-display-s3"},
};

// Matches the env column only, so a board id such as "esp8266-smalltv-st7789" is not found. The
// pointer refers to the constant table and stays valid; null means unknown.
const FirmwareTarget* FindFirmwareTarget(std::string_view name) {
  const std::string key = TrimLower(name);
  for (const FirmwareTarget& t : kFirmwareTargets) {
    if (t.env == key) return &t;
  }
  return nullptr;
}

std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

// ---- StepError ----------------------------------------------------------------

std::string StepError::Message() const {
  // A blank step is left out of the headline, but any other step is printed untrimmed.
  std::string out = TrimSpaceView(Step).empty() ? "setup failed" : "setup failed at " + Step;
  // Code and recovery come from the methods rather than the fields, so values derived from the
  // step name are printed as well.
  if (const errcode::Code code = ErrorCode(); !code.empty()) out += " [" + code + "]";
  if (Err) out += ": " + Err->Message();
  if (const std::string recovery = RecoveryAction(); !recovery.empty()) out += "\nrecovery: " + recovery;
  if (const std::string output = TrimSpace(Output); !output.empty()) out += "\noutput:\n" + output;
  return out;
}

// Handing out the cause lets a search of the error chain reach errors below this step.
std::vector<Error> StepError::Causes() const {
  if (!Err) return {};
  return {*Err};
}

errcode::Code StepError::ErrorCode() const {
  if (!Code.empty()) return Code;
  return StepCode(Step);
}

std::string StepError::RecoveryAction() const {
  // A blank hint counts as no hint. With neither hint nor code the result is empty, and Message
  // then prints no recovery line.
  if (std::string hint = TrimSpace(Hint); !hint.empty()) return hint;
  const errcode::Code code = ErrorCode();
  return code.empty() ? std::string() : errcode::DefaultRecovery(code);
}

Error NewStepError(std::string step, std::optional<Error> err, std::string hint, std::string output,
                   errcode::Code code) {
  return Error(std::make_shared<StepError>(std::move(step), std::move(err), std::move(hint), std::move(output),
                                           std::move(code)));
}

// A linear search is enough for a table this small. An unknown step is no error; its empty code
// makes Message drop the brackets.
errcode::Code StepCode(std::string_view step) {
  const std::string_view key = TrimSpaceView(step);
  for (const auto& [name, code] : kStepCodes) {
    if (name == key) return std::string(code);
  }
  return {};
}

// ---- Firmware targets -----------------------------------------------------------

std::optional<std::string> ResolveFirmwareEnvironment(std::string_view name) {
  const FirmwareTarget* t = FindFirmwareTarget(name);
  if (t == nullptr) return std::nullopt;
  return std::string(t->env);
}

std::vector<std::string> FirmwareTargetExpectedIDs(std::string_view name) {
  const FirmwareTarget* t = FindFirmwareTarget(name);
  if (t == nullptr) return {};
  return {std::string(t->expected_id)};
}

// ---- Transport and targets -------------------------------------------------------

std::string NormalizeSetupTransport(std::string_view transport) { return TrimLower(transport); }

std::string NormalizeSetupTarget(std::string_view target) {
  std::string t = TrimTrailingSlashes(TrimSpace(target));
  if (t.empty()) return t;
  if (!HasPrefixFold(t, "http://") && !HasPrefixFold(t, "https://")) t = "http://" + t;
  return t;
}

std::pair<std::string, std::string> SplitDeviceTargetToken(std::string_view target) {
  if (TrimSpaceView(target).empty()) return {};
  // Both parts are read from the original text, since the public target no longer holds the token.
  return {cli::PublicDeviceTargetForConfig(target), cli::DeviceTokenFromCommandTarget(target)};
}

std::string TargetWithSetupToken(std::string_view target, std::string_view token) {
  return cli::TargetWithRequiredQueryToken(target, token);
}

// Tokens play no part in the comparison, and two blank targets count as the same because both
// split to empty strings.
bool SameSetupTarget(std::string_view a, std::string_view b) {
  return EqualFold(SplitDeviceTargetToken(a).first, SplitDeviceTargetToken(b).first);
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (const std::string& item : list) {
    std::string trimmed = TrimSpace(item);
    if (trimmed.empty()) continue;
    std::string key = ToLower(TrimTrailingSlashes(trimmed));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string TailLines(std::string_view text, int n) {
  const std::string_view trimmed = TrimSpaceView(text);
  if (n <= 0) return std::string(trimmed);
  // Walk back over n line feeds; the text after the n-th is the tail.
  size_t start = trimmed.size();
  for (int seen = 0; seen < n; ++seen) {
    // Empty text ends here. Otherwise start - 1 would wrap around to the largest size_t.
    if (start == 0) return std::string(trimmed);
    const size_t nl = trimmed.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(trimmed);
    // For "a\nb\nc" and n = 2, start goes from 5 to 3 to 1, and the text after position 1 is
    // "b\nc".
    start = nl;
  }
  return std::string(trimmed.substr(start + 1));
}

// ---- Service files -----------------------------------------------------------------

std::vector<std::string> DaemonArguments(std::string_view transport, std::string_view target,
                                         std::string_view port) {
  // Anything that is not "wifi", a blank transport included, takes the cable branch with the 2s
  // interval. WiFi ignores the port and the cable ignores the target.
  const bool wifi = NormalizeSetupTransport(transport) == "wifi";
  std::vector<std::string> args{"daemon", "--interval", wifi ? "30s" : "2s", "--api-addr", kDefaultApiAddr};
  if (wifi) {
    args.insert(args.end(), {"--transport", "wifi"});
    if (std::string t = NormalizeSetupTarget(target); !t.empty()) args.insert(args.end(), {"--target", t});
  } else if (std::string p = TrimSpace(port); !p.empty()) {
    args.insert(args.end(), {"--port", p});
  }
  return args;
}

std::vector<std::string> TaskConfigArguments(std::string_view transport, std::string_view target,
                                             std::string_view port) {
  std::vector<std::string> args = DaemonArguments(transport, target, port);
  const std::string t = NormalizeSetupTransport(transport);
  // A blank transport means the cable, and the word is written out here because DaemonArguments
  // leaves it away. It therefore follows any --port pair.
  if (t.empty() || t == "usb") args.insert(args.end(), {"--transport", "usb"});
  args.insert(args.end(), {"--last-good-max-age", "168h"});
  return args;
}

}  // namespace glowdeck::setup
