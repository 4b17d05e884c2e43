// The theme commands: `theme-validate` and `theme-apply` check a theme spec
// file against the device they reach over the cable or WiFi (and apply it in
// one display frame), `theme-pack` lists catalogs, verifies packs and
// installs a pack through the theme installer. None of them needs the local
// API; each runs on the caller's thread.
//
// Pairing tokens reach only the device they belong to: a stored token is
// attached to a target only when that target is the configured device or a
// remembered one, and only public targets are ever printed.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands.hpp"
#include "protocol/hello.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "themespec/spec.hpp"
#include "transport/device_transport.hpp"

namespace glowdeck::cli {

Status RunThemeValidate(const Args& args, Io& io);
Status RunThemeApply(const Args& args, Io& io);
Status RunThemePack(const Args& args, Io& io);

// "usb" when a port is given without an explicit --transport; otherwise the
// trimmed --transport.
[[nodiscard]] std::string ResolveThemeSpecTransportName(std::string_view transport, std::string_view port,
                                                        bool transport_given);

struct ThemeSpecTransport {
  std::shared_ptr<const transport::DeviceTransport> transport;
  std::string target;  // the port over the cable, the WiFi target otherwise
};

// name trimmed and lower-cased, "wifi" when blank; anything but "usb" and
// "wifi" fails with "unsupported transport %q".
[[nodiscard]] Result<ThemeSpecTransport> ResolveThemeSpecTransport(std::string_view name, std::string_view target,
                                                                   std::string_view port);

// The token a stored configuration holds for target: the configured
// device's when target is that device, else the first remembered device's
// whose target is the same; "" for any other device.
[[nodiscard]] std::string StoredTokenForTarget(const runtimeconfig::Config& config, std::string_view target);

// The WiFi target a command talks to, its token taken off the typed text.
// Without a given target the stored device target stands in. The stored
// token for that device goes with it (StoredTokenForTarget) unless the
// target carries a token of its own; a target of another device never gets
// one. loaded false: the typed target alone.
[[nodiscard]] transport::DeviceTarget ResolveStoredDeviceTarget(std::string_view target, bool target_given,
                                                                const runtimeconfig::Config& config, bool loaded);

// The capabilities the spec check assumes when the device's own cannot be
// read and unknown capabilities are allowed.
[[nodiscard]] protocol::DeviceCapabilities LocalFallbackProfile(std::string_view transport_name);

struct CheckedThemeSpec {
  std::string raw;       // the file's bytes as read; what the device gets
  transport::DeviceTarget resolved;  // the transport's resolved target
  themespec::Spec spec;
  protocol::DeviceCapabilities caps;
};

// Loads and checks the spec file, then checks it against the device at
// target (the fallback profile when allowed and the device's capabilities
// are unavailable; the warning goes to out). Coded failures are
// CommandErrors; transport failures come back unchanged.
[[nodiscard]] Result<CheckedThemeSpec> LoadAndValidateThemeSpec(std::string_view spec_path,
                                                                const transport::DeviceTransport* transport,
                                                                const transport::DeviceTarget& target,
                                                                bool allow_unknown, std::ostream& out);

struct ThemeApplyLine {
  std::string line;
  int64_t version = 0;  // the frame's "v"
};

// One frame that carries only the spec (and its fallback theme), encoded and
// held to the device's maxFrameBytes.
[[nodiscard]] Result<ThemeApplyLine> EncodeThemeApplyFrame(const CheckedThemeSpec& checked);

// Keeps a token the installer obtained by pairing, for the device at target
// only: the configured device's token when it is at target (or when none is
// configured, the public target and token become the configured device),
// else the token of the remembered device at target; a device neither
// configured nor remembered keeps none. A blank token does nothing.
[[nodiscard]] Status SaveThemeInstallPairingToken(std::string_view home, const std::string& target,
                                                  const std::string& token);

}  // namespace glowdeck::cli
