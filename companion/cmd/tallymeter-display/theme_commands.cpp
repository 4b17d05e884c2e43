/*
 * Runs the theme commands: it parses options, picks a transport, checks a theme spec against the
 * device or a fallback profile and, for apply, sends it as one frame. RunThemeValidate and
 * RunThemeApply share RunThemeSpec, which finishes the checks in LoadAndValidateThemeSpec and
 * EncodeThemeApplyFrame before it sends. RunThemePack dispatches to catalog, validate and install;
 * install fills an options record with callbacks and leaves the work to themeinstall::Install. The
 * stored runtime configuration is the shared state: targets and tokens are read from it, and a
 * token gained by pairing is written back under its lock.
 */
#include "theme_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "command_error.hpp"
#include "device_targets.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/wifi_upload.hpp"
#include "options.hpp"
#include "protocol/frame.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/fetch.hpp"
#include "themeinstall/install.hpp"
#include "themepack/catalog.hpp"
#include "themepack/themepack.hpp"
#include "themespec/validate.hpp"
#include "transport/usb_transport.hpp"
#include "transport/wifi_transport.hpp"

namespace glowdeck::cli {

namespace {

constexpr char kTargetHelp[] = "WiFi target base URL, for example http://192.168.1.50";
constexpr char kAllowUnknownHelp[] = "allow local fallback profile when device capabilities are unavailable";
constexpr char kCatalogHelp[] = "path or HTTP(S) URL to Glowdeck theme catalog JSON";
// Set on the HTTP client that ResolveThemeSpecTransport builds; the cable transport does not use
// it.
constexpr auto kWiFiTimeout = std::chrono::seconds(5);
constexpr auto kUploadSettleDelay = std::chrono::milliseconds(750);

Error SpecError(std::string op, errcode::Code code, Error cause) {
  return NewCommandError(std::move(op), std::move(code), std::move(cause));
}

// The target as it may be printed: public over WiFi, the port over the cable.
std::string ShownTarget(const transport::DeviceTransport& t, const transport::DeviceTarget& resolved) {
  return t.Name() == "wifi" ? PublicDeviceTargetForConfig(resolved.base) : resolved.base;
}

// The two given flags keep what the strings lose: a transport of "wifi" may be typed or just the
// default, and a blank target may be typed or absent.
struct SpecOptions {
  std::string spec, port, transport, target;
  bool allow_unknown = false;
  bool transport_given = false;
  bool target_given = false;
};

Result<SpecOptions> ParseSpecOptions(const std::string& name, const Args& args, Io& io) {
  OptionSet set(name, io.err);
  SpecOptions o;
  set.String(&o.spec, "spec", "", "path to ThemeSpec v1 JSON");
  set.String(&o.port, "port", "", "optional serial candidate path (identity-resolved when empty)");
  set.String(&o.transport, "transport", "wifi", "device transport: wifi|usb");
  set.String(&o.target, "target", "", kTargetHelp);
  set.Bool(&o.allow_unknown, "allow-unknown-capabilities", false, kAllowUnknownHelp);
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  // WasSet is meaningful once Parse has run, so the flags are read here and not where the options
  // are declared.
  o.transport_given = set.WasSet("transport");
  o.target_given = set.WasSet("target");
  // Trimmed after parsing, so a value of blanks counts as empty in the later checks while its
  // given flag stays true.
  for (std::string* s : {&o.spec, &o.port, &o.transport, &o.target}) *s = TrimSpace(*s);
  return o;
}

// Two steps: settle the name, where a port can turn the default into "usb", then build the
// transport for it. With only --port /dev/ttyACM0 the name becomes "usb" and the port becomes the
// target.
Result<ThemeSpecTransport> ChooseTransport(const SpecOptions& o) {
  return ResolveThemeSpecTransport(ResolveThemeSpecTransportName(o.transport, o.port, o.transport_given), o.target,
                                   o.port);
}

// Whether a capability read failed because the device gave no hello.
bool HelloUnavailable(const Error& err) { return errcode::Of(err) == errcode::kProtocolDeviceHelloUnavailable; }

// Three outcomes: known capabilities pass through, a missing hello or an answer not marked Known
// becomes the fallback profile when allow_unknown is set, and anything else fails. Each fallback
// is announced on out, so a result based on assumed limits can be told from one based on the
// device's own.
Result<protocol::DeviceCapabilities> CapabilitiesOrFallback(const transport::DeviceTransport& t,
                                                            const transport::DeviceTarget& resolved, bool allow_unknown,
                                                            std::ostream& out) {
  auto caps = t.DeviceCapabilities(resolved);
  if (!caps) {
    // The flag covers a missing hello and nothing more. A read that failed for another reason,
    // such as an HTTP status 500, is returned as it is even with allow_unknown set.
    if (!allow_unknown || !HelloUnavailable(caps.error())) return Fail(caps.error());
    out << fmt::format("warning: device hello unavailable; using local fallback capabilities for validation on {}\n",
                       ShownTarget(t, resolved));
    return LocalFallbackProfile(t.Name());
  }
  // The read succeeded, but the answer may still say that the capabilities are not known; its
  // limits must not be used then.
  if (caps->Known) return caps;
  if (!allow_unknown) {
    return Fail(SpecError("theme-spec/capabilities", errcode::kProtocolThemeSpecIncompatible,
                          themespec::ErrDeviceCapabilitiesUnavailable()));
  }
  out << fmt::format("warning: capabilities unknown; using local fallback profile on {}\n", ShownTarget(t, resolved));
  return LocalFallbackProfile(t.Name());
}

// Shared body of theme-validate and theme-apply. Both take the same path through the device check;
// apply decides whether the stored configuration is consulted and whether a frame is sent at the
// end.
Status RunThemeSpec(const std::string& name, const Args& args, Io& io, bool apply) {
  auto o = ParseSpecOptions(name, args, io);
  if (!o) return Fail(o.error());
  auto chosen = ChooseTransport(*o);
  if (!chosen) return Fail(chosen.error());
  // Borrowed from the shared pointer inside chosen, which has to stay in scope for as long as t is
  // used.
  const transport::DeviceTransport& t = *chosen->transport;
  // The typed target becomes the record here; on WiFi a target without a
  // token of its own (or a stored one) takes the environment's.
  transport::DeviceTarget target{chosen->target};
  if (t.Name() == "wifi") {
    // Applying may fall back on the configured device and its token; validating takes the target
    // exactly from what was typed.
    if (apply) {
      auto [config, loaded] = LoadRuntimeConfigForCommand();
      target = ResolveStoredDeviceTarget(chosen->target, o->target_given, config, loaded);
    } else {
      target = transport::WiFiTargetFromInput(chosen->target);
    }
    // Comes last in the order of tokens: one typed in the target wins, then for apply the stored
    // one, then the environment's.
    if (target.token.empty()) target.token = DeviceTokenFromEnvironment();
  }
  auto checked = LoadAndValidateThemeSpec(o->spec, &t, target, o->allow_unknown, io.out);
  if (!checked) return Fail(checked.error());
  // Validation ends here, after the device has been asked for its capabilities but before a frame
  // is built. The frame size limit is therefore tested by theme-apply alone.
  if (!apply) {
    io.out << fmt::format("theme-spec valid: transport={} protocol={} board={} target={} maxBytes={} maxPrimitives={}\n",
                          t.Name(), checked->caps.NegotiatedProtocolVersion, checked->caps.Board,
                          ShownTarget(t, checked->resolved), checked->caps.MaxThemeSpecBytes,
                          checked->caps.MaxThemePrimitives);
    return Ok();
  }
  // Encoded in full before sending, so a frame over the device's limit is refused without a byte
  // of it going out.
  auto line = EncodeThemeApplyFrame(*checked);
  if (!line) return Fail(line.error());
  if (auto st = t.SendLine(checked->resolved, line->line); !st) return st;
  // Prints the version written in the frame, not the negotiated one that theme-validate shows; a
  // negotiated 0, for instance, goes out as version 1.
  io.out << fmt::format("theme-spec applied: id={} rev={} transport={} protocol={} board={} target={}\n",
                        checked->spec.ThemeID, checked->spec.ThemeRev, t.Name(), line->version, checked->caps.Board,
                        PublicDeviceTargetForConfig(checked->resolved.base));
  return Ok();
}

// ---- theme-pack ---------------------------------------------------------------

Status RunThemePackCatalog(const Args& args, Io& io) {
  OptionSet set("theme-pack catalog", io.err);
  std::string source;
  set.String(&source, "catalog", themeinstall::DefaultCatalogURL(), kCatalogHelp);
  if (auto st = set.Parse(args); !st) return st;
  // The default URL applies when --catalog is absent. A value of blanks becomes empty here and is
  // left for LoadCatalog to refuse.
  source = TrimSpace(source);
  auto catalog = themepack::LoadCatalog(source);
  if (!catalog) return Fail(catalog.error());
  io.out << fmt::format("theme catalog: themes={} source={}\n", catalog->Themes.size(), source);
  for (const themepack::CatalogTheme& theme : catalog->Themes) {
    std::string title = TrimSpace(theme.Title);
    // A blank title falls back to the id, so an entry "plain-saver" with title "  " prints as "-
    // plain-saver: plain-saver".
    std::string line = fmt::format("- {}: {}", theme.ID, title.empty() ? theme.ID : title);
    if (std::string usage = TrimSpace(theme.Usage); !usage.empty()) line += " usage=" + usage;
    // Zero means the catalog gave no number, so the field is left out instead of being printed as
    // rev=0; the byte count below follows the same rule.
    if (theme.ThemeRev > 0) line += fmt::format(" rev={}", theme.ThemeRev);
    if (theme.Bytes > 0) line += fmt::format(" bytes={}", theme.Bytes);
    io.out << line << "\n";
    if (std::string description = TrimSpace(theme.Description); !description.empty()) {
      io.out << "  " << description << "\n";
    }
  }
  return Ok();
}

// Where a pack comes from and what it is expected to be; theme-pack validate and install both fill
// it through DefinePackSource.
struct PackSource {
  std::string pack, sha256;
  int64_t size = 0;
};

// Hands the addresses of p's fields to the option set, so p must outlive the call to Parse.
void DefinePackSource(OptionSet& set, PackSource& p) {
  set.String(&p.pack, "pack", "", "path or HTTP(S) URL to Glowdeck theme pack directory or zip");
  set.String(&p.sha256, "pack-sha256", "", "expected SHA-256 for a remote theme pack");
  set.Int(&p.size, "pack-size-bytes", 0, "expected byte size for a remote theme pack");
}

Status RunThemePackValidate(const Args& args, Io& io) {
  OptionSet set("theme-pack validate", io.err);
  PackSource p;
  DefinePackSource(set, p);
  if (auto st = set.Parse(args); !st) return st;
  // The digest and size go along with the source, so the pack is held to them during loading; left
  // out, they arrive as "" and 0.
  auto pack = themepack::LoadVerified(TrimSpace(p.pack), TrimSpace(p.sha256), p.size);
  if (!pack) return Fail(pack.error());
  const themepack::Manifest& m = pack->manifest;
  // The name is free text and gets quoted, which keeps the line parseable when it holds blanks or
  // quotes. themeSpecBytes counts the raw document, not a re-encoded one.
  io.out << fmt::format("theme-pack valid: id={} name={} usage={} themeId={} rev={} assets={} themeSpecBytes={}\n",
                        m.ID, Quote(m.Name), m.PackUsage(), pack->ThemeSpec.ThemeID, pack->ThemeSpec.ThemeRev,
                        pack->Assets.size(), pack->ThemeSpecRaw.size());
  return Ok();
}

// install-update's failure as it is, also matching the theme installer's
// cable-only sentinel when the device takes firmware only over the cable.
class ThemePackCableOnlyUpdateError final : public ErrorNode {
 public:
  explicit ThemePackCableOnlyUpdateError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  // Listing both causes lets a caller match either the original failure or the installer's
  // sentinel with Is, while Message still shows the original text alone.
  std::vector<Error> Causes() const override { return {err_, themeinstall::ErrCableOnlyUpdates()}; }

 private:
  Error err_;
};

// The install-update command of this program, run in this process. Answers
// the target the install goes on with: the update pairs a device that had
// no token and stores it, so the stored token of the device's address
// replaces any the target carried.
Result<transport::DeviceTarget> RunThemePackInstallFirmwareUpdate(const transport::DeviceTarget& target,
                                                                  const std::string& manifest_url, Io& io) {
  // The update finds the device's token itself.
  std::string public_target = PublicDeviceTargetForConfig(target.base);
  // Without a public form the base is passed on as it is, since install-update is still given an
  // explicit --target.
  if (public_target.empty()) public_target = target.base;
  Args args{"--target", public_target, "--confirm-live-update"};
  // A blank URL adds no option at all, which leaves the choice of manifest to install-update.
  if (std::string url = TrimSpace(manifest_url); !url.empty()) {
    args.push_back("--manifest-url");
    args.push_back(url);
  }
  auto st = RunCommandInProcess("install-update", args, io);
  // Tested before the general failure below, which would otherwise pass the error on without the
  // sentinel that the theme installer looks for.
  if (!st && Is(st.error(), firmwareupdate::ErrFirmwareUpdateCableOnly())) {
    return Fail(Error(std::make_shared<ThemePackCableOnlyUpdateError>(st.error())));
  }
  if (!st) return Fail(st.error());
  // Read again because the update may have stored a new token; the configuration that
  // RunThemePackInstall loaded earlier would not show it.
  auto [config, loaded] = LoadRuntimeConfigForCommand();
  // With nothing stored for this device the target goes back unchanged, so a token it already
  // carried is not lost.
  if (!loaded || StoredTokenForTarget(config, public_target).empty()) return target;
  // Resolved from the public form, which carries no token, so the stored one is attached; passing
  // true keeps the configured device from standing in for this one.
  return ResolveStoredDeviceTarget(public_target, true, config, loaded);
}

Status RunThemePackInstall(const Args& args, Io& io) {
  OptionSet set("theme-pack install", io.err);
  std::string slot, catalog, theme, target, manifest;
  PackSource p;
  bool skip_firmware = false, verbose = false, allow_unknown = false;
  set.String(&slot, "slot", "live", "device slot to install into: live or screensaver");
  DefinePackSource(set, p);
  set.String(&catalog, "catalog", "", kCatalogHelp);
  set.String(&theme, "theme", "", "theme id from catalog");
  set.String(&target, "target", "", kTargetHelp);
  set.String(&manifest, "firmware-manifest-url", themeinstall::DefaultFirmwareManifestURL(),
             "firmware manifest URL checked before installing the theme pack");
  set.Bool(&skip_firmware, "skip-firmware-update", false,
           "skip the firmware update preflight before installing the theme pack");
  set.Bool(&verbose, "verbose", false, "show detailed theme install paths and byte counts");
  set.Bool(&allow_unknown, "allow-unknown-capabilities", false, kAllowUnknownHelp);
  if (auto st = set.Parse(args); !st) return st;

  slot = TrimSpace(slot);
  // Compared exactly: "Live" is refused. The check comes before the configuration is loaded or the
  // installer started, so a typing mistake has no effect on either.
  if (slot != "live" && slot != "screensaver") {
    return Fail(Errorf("unknown slot {} (expected {} or {})", Quote(slot), Quote("live"), Quote("screensaver")));
  }
  target = TrimSpace(target);
  auto [config, loaded] = LoadRuntimeConfigForCommand();
  themeinstall::Options o;
  o.Slot = slot;
  o.PackURL = TrimSpace(p.pack);
  o.PackSHA256 = TrimSpace(p.sha256);
  o.PackSizeBytes = p.size;
  o.CatalogURL = TrimSpace(catalog);
  o.ThemeID = TrimSpace(theme);
  // Here a target counts as given when text remains after trimming, so --target "" selects the
  // configured device. theme-apply goes by whether the option was present, and there the same
  // input stays blank.
  o.Target = ResolveStoredDeviceTarget(target, !target.empty(), config, loaded);
  o.FirmwareManifestURL = TrimSpace(manifest);
  o.SkipFirmwareUpdate = skip_firmware;
  o.AllowUnknown = allow_unknown;
  o.Verbose = verbose;
  // This callback and Updater hold io by reference, so they are valid only while the caller's io
  // lives; Install is called within that span.
  o.Out = [&io](std::string_view line) { io.out << line << "\n"; };
  o.UploadSettleDelay = kUploadSettleDelay;
  // Looks up the home directory when a token has to be stored, not before, so an install that does
  // not pair never depends on it here.
  o.TokenStore = [](const std::string& device, const std::string& token) -> Status {
    auto home = runtimepaths::UserHomeDir();
    if (!home) return Fail(home.error());
    return SaveThemeInstallPairingToken(*home, device, token);
  };
  o.FetchLiveFrame = tallymeter::FetchFirstFrame;
  // The returned target replaces the one passed in, which is how a token stored by the update
  // reaches the rest of the install.
  o.Updater = [&io](const Context&, const transport::DeviceTarget& device, const std::string& manifest_url) {
    return RunThemePackInstallFirmwareUpdate(device, manifest_url, io);
  };
  // The options are moved away, so o must not be read after this call. Progress has gone out
  // through Out, and only success or failure is taken from the result.
  auto result = themeinstall::Install(Context::Background(), std::move(o));
  if (!result) return Fail(result.error());
  return Ok();
}

}  // namespace

std::string ResolveThemeSpecTransportName(std::string_view transport, std::string_view port, bool transport_given) {
  // An explicit transport beats the port: "wifi" with /dev/ttyACM0 stays "wifi" when it was typed
  // and becomes "usb" when it is the default.
  if (transport_given || TrimSpaceView(port).empty()) return TrimSpace(transport);
  return "usb";
}

Result<ThemeSpecTransport> ResolveThemeSpecTransport(std::string_view name, std::string_view target,
                                                     std::string_view port) {
  // The comparison uses the trimmed, lower-cased copy, while the error at the end quotes the name
  // as it was passed.
  std::string kind = TrimLower(name);
  if (kind.empty()) kind = "wifi";
  // Each kind takes the one address that suits it and ignores the other: a WiFi target has no
  // effect over the cable, nor a port over WiFi.
  if (kind == "usb") return ThemeSpecTransport{std::make_shared<transport::USBTransport>(), TrimSpace(port)};
  if (kind == "wifi") {
    // The transport wraps its client in the per-device gate itself.
    auto client = std::make_shared<httpclient::Client>();
    client->timeout = kWiFiTimeout;
    return ThemeSpecTransport{std::make_shared<transport::WiFiTransport>(client), TrimSpace(target)};
  }
  return Fail(Errorf("unsupported transport {}", Quote(name)));
}

std::string StoredTokenForTarget(const runtimeconfig::Config& config, std::string_view target) {
  // The first match decides, even if its token is blank. The configured device comes first, so an
  // older token remembered for the same address is not used.
  if (SameCommandDeviceTarget(config.DeviceTarget, target)) return TrimSpace(config.DeviceToken);
  for (const runtimeconfig::KnownDevice& device : config.KnownDevices) {
    if (SameCommandDeviceTarget(device.Target, target)) return TrimSpace(device.DeviceToken);
  }
  return "";
}

transport::DeviceTarget ResolveStoredDeviceTarget(std::string_view target_in, bool target_given,
                                                  const runtimeconfig::Config& config, bool loaded) {
  std::string target = TrimSpace(target_in);
  // A target that was given but blank does not reach this; it stays blank and gets no token.
  if (loaded && !target_given && !TrimSpaceView(config.DeviceTarget).empty()) target = TrimSpace(config.DeviceTarget);
  transport::DeviceTarget out = transport::WiFiTargetFromInput(target);
  // Without a loaded configuration there is nothing to add, and a token typed in the target takes
  // precedence over a stored one.
  if (!loaded || !out.token.empty()) return out;
  const std::string public_target = PublicDeviceTargetForConfig(target);
  // Looked up by the public form; a target that has none, such as a blank one, is not matched
  // against the configuration at all.
  if (!public_target.empty()) out.token = StoredTokenForTarget(config, public_target);
  return out;
}

protocol::DeviceCapabilities LocalFallbackProfile(std::string_view transport_name) {
  protocol::DeviceCapabilities caps = themeinstall::LocalFallbackCapabilities();
  // The shared profile does not know which transport is in use, so the name is filled in for each
  // call.
  caps.ActiveTransport = std::string(transport_name);
  return caps;
}

Result<CheckedThemeSpec> LoadAndValidateThemeSpec(std::string_view spec_path, const transport::DeviceTransport* t,
                                                  const transport::DeviceTarget& target, bool allow_unknown,
                                                  std::ostream& out) {
  // The path, the file and the spec's own rules are checked before the device is asked, so a
  // broken file is reported without any contact with it.
  if (TrimSpaceView(spec_path).empty()) {
    return Fail(SpecError("theme-spec/load", errcode::kProtocolThemeSpecInvalid,
                          NewError("missing required --spec path")));
  }
  if (t == nullptr) return Fail(NewError("device transport is required"));
  auto parsed = themespec::Load(std::string(spec_path));
  if (!parsed) return Fail(SpecError("theme-spec/load", errcode::kProtocolThemeSpecInvalid, parsed.error()));
  if (auto st = themespec::Validate(parsed->spec); !st) {
    return Fail(SpecError("theme-spec/validate", errcode::kProtocolThemeSpecInvalid, st.error()));
  }
  // Capabilities are read from the resolved target, and the same one is returned, so a later send
  // goes to the device that was checked.
  auto resolved = t->ResolvePort(target);
  if (!resolved) return Fail(resolved.error());
  auto caps = CapabilitiesOrFallback(*t, *resolved, allow_unknown, out);
  if (!caps) return Fail(caps.error());
  // The raw text goes in beside the parsed spec because the byte limit applies to the file as
  // read, blanks included: 1025 bytes against a limit of 1024 fails, even if the last one is a
  // space.
  if (auto st = themespec::ValidateAgainstCapabilities(parsed->spec, *caps, parsed->raw, caps->MaxThemeSpecBytes);
      !st) {
    return Fail(SpecError("theme-spec/capabilities", errcode::kProtocolThemeSpecIncompatible, st.error()));
  }
  // Filled by position, so this order has to match the fields of CheckedThemeSpec. The moves come
  // last because the checks above still read these values.
  return CheckedThemeSpec{std::move(parsed->raw), std::move(*resolved), std::move(parsed->spec), std::move(*caps)};
}

Result<ThemeApplyLine> EncodeThemeApplyFrame(const CheckedThemeSpec& checked) {
  protocol::Frame frame;
  const int64_t negotiated = checked.caps.NegotiatedProtocolVersion;
  // Only versions 1 and 2 are written as negotiated; others fall back to 1, so both 0 and 3 give a
  // frame with version 1.
  frame.V = negotiated == 1 || negotiated == 2 ? negotiated : 1;
  // Sends the text that was validated instead of encoding the parsed spec again, so the size and
  // content checked are those the device receives.
  frame.ThemeSpec = checked.raw;
  frame.Theme = checked.spec.FallbackTheme;
  auto line = protocol::MarshalLine(frame);
  if (!line) return Fail(SpecError("theme-apply/marshal-frame", errcode::kProtocolFrameEncode, line.error()));
  const auto size = static_cast<int64_t>(line->size());
  const int64_t limit = checked.caps.MaxFrameBytes;
  // Zero means the device stated no limit. The size is that of the whole encoded line, its line
  // end included, and a line exactly at the limit passes.
  if (limit > 0 && size > limit) {
    return Fail(SpecError("theme-apply/frame-size", errcode::kProtocolThemeSpecIncompatible,
                          Errorf("encoded frame exceeds maxFrameBytes: frame={} limit={}", size, limit)));
  }
  return ThemeApplyLine{std::move(*line), frame.V};
}

Status SaveThemeInstallPairingToken(std::string_view home_in, const std::string& target, const std::string& token) {
  const std::string trimmed = TrimSpace(token);
  // Returns before the lock is taken, so a blank token neither creates nor rewrites the
  // configuration.
  if (trimmed.empty()) return Ok();
  const std::string home(home_in);
  // Loading, changing and saving all happen under one lock, so an update made by another holder
  // between the load and the save cannot be overwritten.
  return runtimeconfig::WithConfigLock(home, [&]() -> Status {
    auto config = runtimeconfig::Load(home);
    if (!config) return Fail(config.error());
    // The token belongs to the device that paired at target: the configured
    // device only when it is the one at that address, a remembered device
    // when one is; the configured device's target and token stay its own.
    const std::string public_target = PublicDeviceTargetForConfig(target);
    // Either an id or a target makes a device configured. A configuration that holds a token but
    // neither of these counts as having none, and the device that paired takes its place.
    const bool configured = !TrimSpaceView(config->DeviceID).empty() || !TrimSpaceView(config->DeviceTarget).empty();
    if (!configured || SameCommandDeviceTarget(config->DeviceTarget, public_target)) {
      // An empty public form must not wipe a stored address.
      if (!public_target.empty()) config->DeviceTarget = public_target;
      config->DeviceToken = trimmed;
      // Keeps the remembered entry in step with the configured device, so the two do not hold
      // different tokens. Without an id there is no entry to file it under.
      if (!TrimSpaceView(config->DeviceID).empty()) config->RememberDevice(config->DeviceID, public_target, trimmed);
      return runtimeconfig::Save(home, *config);
    }
    // Iterates by reference so the new token lands in the loaded configuration; the first entry at
    // this address takes it, and the save ends the search.
    for (runtimeconfig::KnownDevice& device : config->KnownDevices) {
      if (!SameCommandDeviceTarget(device.Target, public_target)) continue;
      device.DeviceToken = trimmed;
      return runtimeconfig::Save(home, *config);
    }
    // A device nobody chose: its token is not kept, and the next install
    // pairs again.
    return Ok();
  });
}

Status RunThemeValidate(const Args& args, Io& io) { return RunThemeSpec("theme-validate", args, io, false); }
Status RunThemeApply(const Args& args, Io& io) { return RunThemeSpec("theme-apply", args, io, true); }

Status RunThemePack(const Args& args, Io& io) {
  // Must come first: the lines below take the first argument and step past it, which an empty list
  // does not allow.
  if (args.empty()) return Fail(NewError("theme-pack subcommand required: catalog, validate or install"));
  const Args rest(args.begin() + 1, args.end());
  const std::string& word = args.front();
  // Subcommand names match exactly, case included, and each handler gets the arguments that follow
  // the name.
  if (word == "catalog") return RunThemePackCatalog(rest, io);
  if (word == "validate") return RunThemePackValidate(rest, io);
  if (word == "install") return RunThemePackInstall(rest, io);
  return Fail(Errorf("unknown theme-pack subcommand {}: expected catalog, validate, or install", Quote(word)));
}

}  // namespace glowdeck::cli
