/*
 * Picks the device address for one cycle, reads that device's capabilities and writes what was
 * learned back to the saved configuration. ResolveCycleDevice drives this: it stops if the saved
 * connection mode has moved away from the running transport, chooses a target, resolves it to a
 * port and asks for capabilities, and on WiFi it turns to discovery when that fails. Between
 * cycles the working address lives in RuntimeState's deviceTarget, which EffectiveCycleTarget
 * weighs against the configured address. The functions that save an identity or address look at
 * the pass's copy first, then decide again on a fresh load under the config lock.
 * SendTargetWithRuntimeAuth attaches the saved token only for the device it belongs to.
 */
#include "daemon/device_target.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "daemon/runtime_error.hpp"
#include "errcode/errcode.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "streamlog/redact.hpp"
#include "transport/device_token.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::daemon {

namespace {

// Used by ResolvePortWithFallback on WiFi in place of the error code's default recovery text.
constexpr char kWiFiResolveHint[] = "Wait for automatic discovery, or rerun setup with the IP shown on Glowdeck.";

// Error texts may quote request URLs; every line goes through redaction.
template <class... Args>
void LogRedacted(const RuntimeDeps& deps, fmt::format_string<Args...> f, Args&&... args) {
  // Formatting comes first, so the redaction sees the finished line, including whatever the
  // arguments brought in.
  deps.LogMessage(streamlog::SanitizeDisplayStreamLogMessage(fmt::format(f, std::forward<Args>(args)...)));
}

bool OnWiFi(const RuntimeDeps& deps) { return NormalizeTransportName(deps.transportName) == "wifi"; }

// Blanks go first, then all trailing slashes, so " desk// " becomes "desk". IsSameTarget relies on
// this to treat both spellings as one address.
std::string TrimTargetEnd(std::string_view s) {
  std::string t = TrimSpace(s);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// Gives nothing when there is no home lookup, when it fails or when the path is blank; the persist
// functions then leave without saving.
std::optional<std::string> HomeFolder(const RuntimeDeps& deps) {
  if (!deps.homeDir) return std::nullopt;
  auto home = deps.homeDir();
  if (!home || TrimSpace(*home).empty()) return std::nullopt;
  return *home;
}

// Pairs the discovered address with capabilities taken from the same hello, so adopting it needs
// no second read.
struct FoundDevice {
  std::string target;
  protocol::DeviceCapabilities caps;
};

// Finds a stale WiFi device again through discovery; only a device that
// is out of setup mode, carries the configured id (or, when found by a
// candidate address, any id) and answers with known capabilities counts.
std::optional<FoundDevice> RecoverStaleWiFiTarget(std::string_view stale, const Error& cause,
                                                  const RuntimeDeps& deps) {
  // On cable this returns at once, which lets ResolveCycleDevice call it after any failed read
  // without checking the transport itself.
  if (!OnWiFi(deps) || !deps.discoverWiFi) return std::nullopt;
  std::vector<std::string> candidates;
  // The legacy name is the address being replaced, so it is not offered as a candidate. Discovery
  // still runs with an empty list.
  if (!IsLegacyMDNSTarget(stale) && !TrimSpace(stale).empty()) candidates.push_back(std::string(stale));
  auto found = deps.discoverWiFi(candidates);
  if (!found) return std::nullopt;
  // The public form is for log lines; the address returned at the end is the one discovery gave.
  std::string found_target = PublicDeviceTarget(found->Target);
  protocol::DeviceHello hello = protocol::Normalize(found->Hello);
  auto reject = [&](std::string_view reason) {
    LogRedacted(deps, "runtime event=wifi-target-rejected target={} reason={}\n", found_target, reason);
    deps.RecordEvent("device_address", "rejected", reason);
    return std::nullopt;
  };
  if (hello.NetworkMode == "setup") return reject("setup-mode");
  auto config = LoadRuntimeConfig(deps);
  // A configuration that can't be loaded counts as having no id. The mismatch check is then
  // skipped, but a network scan result is still refused below.
  std::string configured_id = config ? TrimSpace(config->DeviceID) : std::string();
  // The comparison ignores case, so "AB12" matches "ab12". A hello without an id fails against a
  // configured one.
  if (!configured_id.empty() && !EqualFold(configured_id, TrimSpace(hello.DeviceID))) {
    return reject("device-id-mismatch");
  }
  // A scan can turn up any device on the network, so without a configured id nothing ties the
  // result to this installation.
  if (found->Source == "network-scan" && configured_id.empty()) return reject("legacy-device-unidentified");
  protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
  if (!caps.Known) return std::nullopt;
  LogRedacted(deps, "runtime event=wifi-target-discovered from={} to={} source={} staleErr={}\n", PublicDeviceTarget(stale),
           found_target, found->Source, cause.Message());
  deps.RecordEvent("device_address", "rediscovered", found->Source, caps.DeviceID);
  return FoundDevice{found->Target, std::move(caps)};
}

// Changes only the in-memory state. A blank target is ignored, so it can't wipe an address
// remembered earlier.
void RememberRecoveredWiFiTarget(RuntimeState& state, std::string_view target, const RuntimeDeps& deps) {
  std::string t = TrimSpace(target);
  if (t.empty()) return;
  state.deviceTarget = t;
  LogRedacted(deps, "runtime event=wifi-target-selected target={}\n", PublicDeviceTarget(t));
}

// The saved token's device as seen from target: the configured id, and
// whether target is the configured address (a configuration that names no
// address leaves it to the target the worker was given).
transport::TokenOwner TokenOwnerAt(const runtimeconfig::Config& config, std::string_view target) {
  // Both sides are reduced to their public form first, so a token written into one address doesn't
  // make the two look different.
  const bool at_address = TrimSpaceView(config.DeviceTarget).empty() ||
                          IsSameTarget(PublicDeviceTarget(config.DeviceTarget), PublicDeviceTarget(target));
  return {.DeviceID = TrimSpace(config.DeviceID), .AtOwnerAddress = at_address};
}

// What a hello asked without the saved token carries: the token of the
// worker's own target at that address, else the environment's.
std::string UnsavedHelloToken(std::string_view port, const transport::DeviceTarget& requested,
                              const RuntimeDeps& deps) {
  // The worker's own token goes out only while the port is still the address it came with. Once
  // another address was chosen, the environment's token is used, or none.
  if (!requested.token.empty() && IsSameTarget(port, requested.base)) return requested.token;
  auto env = deps.env ? deps.env(transport::kDeviceTokenEnv) : std::nullopt;
  return env ? TrimSpace(*env) : std::string();
}

// The cycle's device capabilities. On WiFi the hello goes by the device
// token rule: without the token; a device that asks for it at the
// configured address is asked once with it and must show the configured id.
// Otherwise the token goes with the frame, to a device that showed itself
// (SendTargetWithRuntimeAuth).
Result<protocol::DeviceCapabilities> ReadCycleCaps(const std::string& port, const transport::DeviceTarget& requested,
                                                   const RuntimeDeps& deps) {
  if (!deps.deviceCaps) return protocol::DeviceCapabilities{};
  // Cable reads pass the port alone; no token is looked up for them.
  if (!OnWiFi(deps)) return deps.deviceCaps({port});
  const std::string unsaved = UnsavedHelloToken(port, requested, deps);
  auto config = LoadRuntimeConfig(deps);
  // Without a configuration there is no saved token and no owner to check it against, so a single
  // hello with the unsaved token decides.
  if (!config) return deps.deviceCaps({port, unsaved});
  const transport::TokenAsk ask{
      .Token = config->DeviceToken, .Owner = TokenOwnerAt(*config, port), .ReadAgainWithToken = false};
  protocol::DeviceCapabilities caps;
  // Adapts the capability read to the hello that the token rule expects. The full capabilities
  // stay in the outer variable, where a second successful read replaces the first, and only the
  // device id is handed on.
  auto read = [&](std::string_view token) -> Result<protocol::DeviceHello> {
    // An empty token marks the ask without the saved token; that request can still carry the
    // worker's or the environment's token.
    auto got = deps.deviceCaps({port, token.empty() ? unsaved : TrimSpace(token)});
    if (!got) return Fail(got.error());
    caps = std::move(*got);
    protocol::DeviceHello named;
    named.DeviceID = caps.DeviceID;
    return named;
  };
  auto got = transport::HelloForDeviceToken(ask, read, transport::ReplyStatus);
  if (!got) return Fail(got.error());
  return caps;
}

CycleDevice Adopt(RuntimeState& state, FoundDevice found, const RuntimeDeps& deps) {
  RememberRecoveredWiFiTarget(state, found.target, deps);
  CycleDevice d;
  d.target = TrimSpace(found.target);
  // Must be read before the next line moves the capabilities away.
  d.maxFrameBytes = MaxFrameBytesForCaps(found.caps);
  d.caps = std::move(found.caps);
  return d;
}

// On cable the request is used as it is. On WiFi, with request A and remembered B: configured A
// gives B, configured C gives C, and no configured address gives B. With nothing remembered, the
// configured address wins over the request.
std::string EffectiveCycleTarget(std::string_view requested, const RuntimeState& state, const RuntimeDeps& deps) {
  std::string req = TrimSpace(requested);
  if (!OnWiFi(deps)) return req;
  std::string remembered = TrimSpace(state.deviceTarget);
  if (auto config = LoadRuntimeConfig(deps)) {
    std::string configured = TrimSpace(config->DeviceTarget);
    // The remembered address stands in for the configured one only while the configuration still
    // names what the worker was started with. A configuration that names something else takes
    // precedence.
    if (!remembered.empty() && !configured.empty() && IsSameTarget(configured, req)) return remembered;
    if (!configured.empty()) return configured;
  }
  return remembered.empty() ? req : remembered;
}

// Cable prefers the USB resolver, which also gets the configured id, blank if no configuration
// loads. Otherwise the general resolver is used, and with neither the target itself serves as the
// port.
Result<std::string> ResolvePortWithFallback(const std::string& target, const RuntimeDeps& deps) {
  Result<std::string> port;
  if (!OnWiFi(deps) && deps.resolveUSBDevice) {
    auto config = LoadRuntimeConfig(deps);
    port = deps.resolveUSBDevice(target, config ? TrimSpace(config->DeviceID) : std::string());
  } else if (deps.resolvePort) {
    port = deps.resolvePort(target);
  } else {
    port = target;
  }
  if (port) return port;
  std::string hint = OnWiFi(deps) ? std::string(kWiFiResolveHint) : errcode::DefaultRecovery(errcode::kRuntimeSerialResolve);
  return Fail(ToError(NewRuntimeError(errcode::kRuntimeSerialResolve, "resolve-target",
                                      Wrap("detect display target", port.error()), hint)));
}

// Binds the first cable device of a fresh installation (or re-binds it
// after a WiFi switch was rolled back) without ever taking over another
// device's configuration.
void PersistActiveCableIdentity(const protocol::DeviceCapabilities& caps, const RuntimeDeps& deps) {
  if (OnWiFi(deps) || !caps.Known) return;
  std::string observed = TrimSpace(caps.DeviceID);
  // The device itself must report both USB as its active transport and cable as its mode; being
  // reachable over a port is not enough to bind it.
  if (observed.empty() || !EqualFold(TrimSpace(caps.ActiveTransport), "usb") ||
      !EqualFold(TrimSpace(caps.ConnectionMode), "cable")) {
    return;
  }
  // Nearly every cycle finds the device bound already; the pass's copy of
  // the configuration shows that without taking the file lock. Anything
  // else is decided again under the lock, on the file itself.
  if (auto seen = LoadRuntimeConfig(deps)) {
    const std::string mode = runtimeconfig::NormalizeConnectionMode(seen->ConnectionMode);
    const bool same_id = EqualFold(TrimSpace(seen->DeviceID), observed);
    if (mode == "wifi") return;
    // The transport lists are compared element by element, so a changed order also counts as a
    // difference and goes on to the next check.
    if (mode == "cable" && same_id && seen->DeviceTransports == caps.SupportedTransportChannels) return;
    // With automatic binding disabled, one case still passes: the same device showing up on cable
    // while a WiFi transition is pending.
    if (seen->CableAutoBindDisabled && !(seen->WiFiTransitionPending() && same_id)) return;
  }
  auto home = HomeFolder(deps);
  if (!home) return;
  // Set inside the lock and read after it is released, so logging and event recording don't
  // prolong the time the lock is held.
  bool saved = false, rolled_back = false, mismatch = false;
  std::string expected;
  Status st = runtimeconfig::WithConfigLock(*home, [&]() -> Status {
    auto loaded = deps.loadConfig(*home);
    if (!loaded) return Fail(loaded.error());
    runtimeconfig::Config config = *loaded;
    if (runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) == "wifi") return Ok();
    std::string configured_id = TrimSpace(config.DeviceID);
    // The observed id is never blank here, so a configuration without an id can't count as a
    // rollback.
    rolled_back = config.WiFiTransitionPending() && EqualFold(configured_id, observed);
    if (config.CableAutoBindDisabled && !rolled_back) return Ok();
    // Returns success without saving; the mismatch flag, not the status, leads to the rejection
    // being reported below.
    if (!configured_id.empty() && !EqualFold(configured_id, observed)) {
      mismatch = true;
      expected = configured_id;
      return Ok();
    }
    std::vector<std::string> transports = caps.SupportedTransportChannels;
    if (runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) == "cable" && EqualFold(configured_id, observed) &&
        config.DeviceTransports == transports) {
      return Ok();
    }
    // Has to be worked out before the assignments below, which fill in the very fields it tests
    // for being empty.
    bool fresh = TrimSpace(config.ConnectionMode).empty() && configured_id.empty() &&
                 TrimSpace(config.DeviceTarget).empty() && config.KnownDevices.empty();
    config.ConnectionMode = "cable";
    config.DeviceID = observed;
    config.DeviceTransports = std::move(transports);
    // The first device claims the installation: automatic binding is then switched off, so later
    // cycles stop at the checks above unless a WiFi transition is pending for this same device.
    if (fresh) {
      config.ProviderSelectionSetupComplete = false;
      config.CableAutoBindDisabled = true;
      config.ConnectionModeChoiceRequired = true;
    }
    // Can't coincide with a fresh installation, since a rollback needs a matching configured id
    // and a fresh one has none.
    if (rolled_back) {
      config.CableAutoBindDisabled = false;
      config.ConnectionModeChoiceRequired = true;
    }
    // A failed save leaves before the new configuration is noted, so the pass doesn't take over
    // settings that never reached the file.
    if (auto s = deps.saveConfig(*home, config); !s) return s;
    NoteSavedRuntimeConfig(deps, config);
    saved = true;
    return Ok();
  });
  if (mismatch) {
    LogRedacted(deps, "runtime event=cable-identity-persist-rejected expected={} observed={}\n", expected, observed);
    deps.RecordEvent("device_identity", "rejected", "device-id-mismatch", observed);
  }
  if (!st) {
    LogRedacted(deps, "runtime event=cable-identity-persist-failed deviceId={} err={}\n", observed, st.error().Message());
    return;
  }
  if (!saved) return;
  if (rolled_back) {
    LogRedacted(deps, "runtime event=wifi-transition-rolled-back deviceId={}\n", observed);
    deps.RecordEvent("device_identity", "saved", "wifi-transition-rolled-back", observed);
  } else {
    LogRedacted(deps, "runtime event=cable-identity-persisted deviceId={}\n", observed);
    deps.RecordEvent("device_identity", "saved", "cable", observed);
  }
}

}  // namespace

// Makes " WiFi " and "wifi" the same name, so transport checks can compare with plain equality.
std::string NormalizeTransportName(std::string_view name) { return TrimSpace(ToLower(name)); }

// Expects a mode that is already normalized. Anything else gives an empty string, which callers
// read as no mode chosen.
std::string TransportForConnectionMode(std::string_view mode) {
  if (mode == "wifi") return "wifi";
  if (mode == "cable") return "usb";
  return {};
}

// A saved mode wins; after it, a pending WiFi transition means USB and a saved device address
// means WiFi. For example, a request for "usb" with no saved mode but a saved address gives
// "wifi". If the home folder or configuration can't be read, the normalized request stands.
std::string ConfiguredConnectionMode(std::string_view requested, const std::function<Result<std::string>()>& home) {
  std::string req = NormalizeTransportName(requested);
  auto folder = home ? home() : runtimepaths::UserHomeDir();
  if (!folder || TrimSpace(*folder).empty()) return req;
  auto config = runtimeconfig::Load(*folder);
  if (!config) return req;
  if (auto t = TransportForConnectionMode(runtimeconfig::NormalizeConnectionMode(config->ConnectionMode)); !t.empty()) {
    return t;
  }
  if (config->WiFiTransitionPending()) return "usb";
  if (!TrimSpace(config->DeviceTarget).empty()) return "wifi";
  return req;
}

// Here a pending WiFi transition outranks the saved mode. A missing configuration or an unset mode
// counts as unchanged, so the worker carries on with its present transport.
bool ConnectionModeChanged(const RuntimeDeps& deps) {
  auto config = LoadRuntimeConfig(deps);
  if (!config) return false;
  std::string wanted = config->WiFiTransitionPending()
                           ? std::string("usb")
                           : TransportForConnectionMode(runtimeconfig::NormalizeConnectionMode(config->ConnectionMode));
  if (wanted.empty()) return false;
  return wanted != NormalizeTransportName(deps.transportName);
}

// On WiFi the target option comes first and the port option fills in when it is blank; on cable
// the target option is ignored.
transport::DeviceTarget RequestedDeviceTarget(const Options& options) {
  const bool wifi = NormalizeTransportName(options.Transport) == "wifi";
  std::string target = wifi ? TrimSpace(options.Target) : std::string();
  if (target.empty()) target = TrimSpace(options.Port);
  // Only a WiFi address with a token in it is split into address and token; the rest keep their
  // trimmed text.
  if (!wifi || transport::DeviceAuthTokenFromTarget(target).empty()) return {target};
  return transport::WiFiTargetFromInput(target);
}

Result<CycleDevice> ResolveCycleDevice(const Context& ctx, const transport::DeviceTarget& requested,
                                       RuntimeState& state, const RuntimeDeps& deps) {
  // Checked before any device is contacted, so a cycle doesn't talk over a transport the
  // configuration has left.
  if (ConnectionModeChanged(deps)) return Fail(ErrConnectionModeChanged());
  const bool wifi = OnWiFi(deps);
  std::string target = EffectiveCycleTarget(requested.base, state, deps);
  // An abandoned cycle learns nothing: what it found may already be stale
  // for the cycle that replaced it.
  auto adopt = [&](FoundDevice found) -> Result<CycleDevice> {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Adopt(state, std::move(found), deps);
  };

  // Discovery gets the first try for a legacy name. If it finds nothing acceptable, the name still
  // goes through normal resolution below.
  if (wifi && IsLegacyMDNSTarget(target)) {
    if (auto found = RecoverStaleWiFiTarget(target, NewError("legacy mDNS target requires IP migration"), deps)) {
      return adopt(std::move(*found));
    }
  }

  auto resolved = ResolvePortWithFallback(target, deps);
  if (!resolved) return Fail(resolved.error());
  std::string port = *resolved;
  if (ctx.Done()) return Fail(*ctx.Err());

  protocol::DeviceCapabilities caps;
  auto read = ReadCycleCaps(port, requested, deps);
  // Comes before the read error is looked at, so a cancelled cycle doesn't start a discovery
  // because of its own interrupted read.
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!read) {
    if (auto found = RecoverStaleWiFiTarget(port, read.error(), deps)) return adopt(std::move(*found));
    LogRedacted(deps, "runtime event=device-caps-read-failed target={} transport={} err={}\n", PublicDeviceTarget(port),
             deps.transportName, read.error().Message());
    // WiFi gives up on the cycle here, while cable goes on with empty capabilities, protocol
    // version 1 and the frame limit that MaxFrameBytesForCaps derives from them.
    if (wifi) return Fail(ToError(WiFiDeviceHelloRuntimeError(port, read.error())));
    caps = protocol::DeviceCapabilities{};
    caps.NegotiatedProtocolVersion = 1;
  } else {
    caps = *read;
    // An answer without known capabilities is treated like a failed read on WiFi; on cable it
    // passes through unchanged.
    if (!caps.Known) {
      Error cause = NewError("device capabilities unknown");
      if (auto found = RecoverStaleWiFiTarget(port, cause, deps)) return adopt(std::move(*found));
      if (wifi) {
        LogRedacted(deps, "runtime event=device-caps-unknown target={} transport={} action=skip-frame\n",
                 PublicDeviceTarget(port), deps.transportName);
        return Fail(ToError(WiFiDeviceHelloRuntimeError(port, cause)));
      }
    }
  }

  PersistActiveCableIdentity(caps, deps);
  // Only an address whose device gave known capabilities is remembered, so the cable fallback
  // above doesn't overwrite a proven one.
  if (caps.Known) {
    if (std::string t = TrimSpace(port); !t.empty()) state.deviceTarget = t;
  }
  CycleDevice d;
  d.target = port;
  d.maxFrameBytes = MaxFrameBytesForCaps(caps);
  d.caps = std::move(caps);
  return d;
}

void PersistActiveWiFiTarget(std::string_view target, const RuntimeDeps& deps) {
  if (!OnWiFi(deps)) return;
  // Only the public form is stored: a token belongs in the token field,
  // which the configuration keeps sealed.
  std::string t = PublicDeviceTarget(TrimSpace(target));
  if (t.empty()) return;
  // Unchanged in the pass's copy: nothing to lock or save.
  if (auto seen = LoadRuntimeConfig(deps)) {
    // An address is stored only alongside a device id; without one there is no device for it to
    // belong to.
    if (TrimSpace(seen->DeviceID).empty() || IsSameTarget(seen->DeviceTarget, t)) return;
  }
  auto home = HomeFolder(deps);
  if (!home) return;
  bool saved = false;
  std::string device_id;
  Status st = runtimeconfig::WithConfigLock(*home, [&]() -> Status {
    auto loaded = deps.loadConfig(*home);
    if (!loaded) return Fail(loaded.error());
    // Starts from the file's current content and changes the address alone, so settings saved
    // since the pass's copy was loaded are kept.
    runtimeconfig::Config config = *loaded;
    if (TrimSpace(config.DeviceID).empty()) return Ok();
    if (IsSameTarget(config.DeviceTarget, t)) return Ok();
    config.DeviceTarget = t;
    if (auto s = deps.saveConfig(*home, config); !s) return s;
    NoteSavedRuntimeConfig(deps, config);
    saved = true;
    device_id = config.DeviceID;
    return Ok();
  });
  if (!st) {
    LogRedacted(deps, "runtime event=wifi-target-persist-failed target={} err={}\n", t, st.error().Message());
    return;
  }
  if (!saved) return;
  LogRedacted(deps, "runtime event=wifi-target-persisted target={} deviceId={}\n", t, device_id);
  deps.RecordEvent("device_address", "saved", "", device_id);
}

// On WiFi each missing condition is an error rather than a target without a token: a loaded
// configuration, a saved token, an owner matching the given device id and address, and a full URL.
// The token travels in its own field, not in the address.
Result<transport::DeviceTarget> SendTargetWithRuntimeAuth(std::string_view target, const RuntimeDeps& deps,
                                                          std::string_view device_id) {
  if (!OnWiFi(deps)) return transport::DeviceTarget{std::string(target)};
  auto config = LoadRuntimeConfig(deps);
  if (!config) return Fail(NewError("pairing token required: runtime config unavailable"));
  std::string token = TrimSpace(config->DeviceToken);
  if (token.empty()) return Fail(NewError("pairing token required: no saved token"));
  if (!transport::TokenBelongsTo(TokenOwnerAt(*config, target), device_id)) {
    return Fail(NewError("pairing token required: the saved token belongs to another Glowdeck"));
  }
  if (!ParseDeviceTarget(target)) return Fail(NewError("pairing token required: could not authenticate WiFi target"));
  return transport::DeviceTarget{TrimSpace(target), std::move(token)};
}

// The separator is required before parsing, so a bare host name gives nothing, as does a URL with
// a blank scheme or host.
std::optional<httpclient::Url> ParseDeviceTarget(std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.find("://") == std::string::npos) return std::nullopt;
  auto url = httpclient::ParseURL(t);
  if (!url || TrimSpace(url->scheme).empty() || TrimSpace(url->host).empty()) return std::nullopt;
  return *url;
}

// Ignores case, outer blanks and trailing slashes, so "Desk/" equals "desk". Two blank targets
// also count as the same.
bool IsSameTarget(std::string_view a, std::string_view b) { return EqualFold(TrimTargetEnd(a), TrimTargetEnd(b)); }

bool IsLegacyMDNSTarget(std::string_view target) {
  auto url = httpclient::ParseURL(TrimSpace(target));
  if (!url) return false;
  std::string host = url->Hostname();
  // A fully qualified host name may end in a dot; dropping it lets both spellings match the legacy
  // name.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return !host.empty() && EqualFold(host, kLegacyMDNSHostName);
}

// Zero or a negative limit means the device named none and selects the default; a positive one,
// such as 4096, is used as given.
int64_t MaxFrameBytesForCaps(const protocol::DeviceCapabilities& caps) {
  return caps.MaxFrameBytes > 0 ? caps.MaxFrameBytes : kDefaultMaxFrameBytes;
}

}  // namespace glowdeck::daemon
