// POST /v1/themes/install (a JSON request or an uploaded pack archive; a job
// or an install while the request waits) and GET /v1/themes/install/status.

#include "base/text.hpp"
#include "companionapi/control_center.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/setup_step.hpp"
#include "companionapi/status.hpp"
#include "companionapi/themes/theme_routes.hpp"
#include "devicemgmt/target.hpp"
#include "httpclient/url.hpp"
#include "protocol/hello.hpp"
#include "themeinstall/steps.hpp"
#include "themepack/themepack.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr size_t kMaxThemePackBytes = 32u << 20;

using FailFunc = std::function<void(int status, std::string_view code, std::string_view message,
                                    std::string_view next_action)>;

// Go's strconv.ParseBool.
std::optional<bool> ParseBoolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool IsZipUpload(const Request& req) {
  std::string type = req.header("Content-Type");
  type = TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return EqualFold(type, "application/zip");
}

// The install log of a synchronous answer: trimmed non-empty lines, web
// addresses without user info, query or fragment.
std::vector<std::string> SplitInstallLog(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& text : lines) {
    for (std::string_view rest = text;;) {
      const size_t nl = rest.find('\n');
      std::string line = TrimSpace(rest.substr(0, nl));
      if (!line.empty()) out.push_back(SanitizeLogLine(line, true));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

// Blank, or an https URL with a host and no user info.
bool ValidRemoteThemePackURL(std::string_view text) {
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return true;
  auto u = httpclient::ParseURL(trimmed);
  return u && !u->has_userinfo && !TrimSpace(u->host).empty() && EqualFold(u->scheme, "https");
}

// What the setup log keeps to tell attempts apart: the pack's digest, or
// the theme id and the pack URL without credentials, query or fragment.
std::string InstallSubject(const ThemeInstallRequest& r) {
  if (r.PackBytes) return themepack::SHA256Hex(*r.PackBytes);
  const std::string url = r.PackURL.empty() ? "" : themeinstall::StripTargetCredentials(r.PackURL);
  return r.ThemeID + " " + url;
}

void WriteThemeInstallError(Response& res, std::string_view slot, const Error& err) {
  const ThemeInstallFailure failure = ThemeInstallErrorPayload(slot, err);
  WriteAPIError(res, failure.status, failure.error);
}

}  // namespace

// ---- Reading the request ---------------------------------------------------------------

namespace {

// The body of an upload within the size limit and the serve loop's body
// deadline; nullopt with the answer written.
std::optional<std::string> ReadThemePackUpload(Request& req, Response& res, const FailFunc& fail) {
  auto body = req.ReadBody(kMaxThemePackBytes + 1);
  if (body && body->expired) {
    res.set_header("Connection", "close");
    fail(408, "theme_pack_upload_timeout", "Theme upload took too long.", "Export the theme again, then retry.");
    return std::nullopt;
  }
  if (!body) {
    res.set_header("Connection", "close");
    fail(400, "invalid_theme_pack", "Theme file could not be read.", "Export the theme again, then retry.");
    return std::nullopt;
  }
  return std::move(body->data);
}

std::optional<ThemeInstallRequest> DecodeZipUpload(Request& req, Response& res) {
  ThemeInstallRequest out;
  out.Slot = TrimSpace(req.query("slot"));
  const FailFunc fail = [&](int status, std::string_view code, std::string_view message, std::string_view next) {
    WriteError(res, status, code, InstallText(out.Slot, message), InstallText(out.Slot, next));
  };
  const std::string async = TrimSpace(req.query("async"));
  if (!async.empty()) {
    auto parsed = ParseBoolWord(async);
    if (!parsed) {
      fail(400, "invalid_theme_install_request", "Theme install request is invalid.", "Try the theme install again.");
      return std::nullopt;
    }
    out.Async = *parsed;
  }
  auto too_large = [&] {
    fail(413, "theme_pack_too_large", "Theme file is too large.", "Export a smaller theme, then try again.");
  };
  if (auto declared = req.declared_length(); declared && *declared > kMaxThemePackBytes) {
    res.set_header("Connection", "close");
    too_large();
    return std::nullopt;
  }
  auto body = ReadThemePackUpload(req, res, fail);
  if (!body) return std::nullopt;
  if (body->empty()) {
    fail(400, "empty_theme_pack", "Theme file is empty.", "Export the theme again, then retry.");
    return std::nullopt;
  }
  if (body->size() > kMaxThemePackBytes) {
    res.set_header("Connection", "close");
    too_large();
    return std::nullopt;
  }
  if (!themepack::LoadZipBytes("memory", *body)) {
    fail(400, "invalid_theme_pack", "Theme file is invalid.", "Export the theme again, then retry.");
    return std::nullopt;
  }
  out.ThemeID = TrimSpace(req.query("themeId"));
  out.ThemeName = TrimSpace(req.query("themeName"));
  out.PackBytes = std::move(*body);
  return out;
}

}  // namespace

Admission AdmitThemeInstall(const Request& head) {
  if (head.method() != "POST") return {};
  if (!IsZipUpload(head)) return {.body_limit = kMaxJSONBodyBytes};
  if (auto declared = head.declared_length(); declared && *declared > kMaxThemePackBytes) return {};
  return {.body_limit = kMaxThemePackBytes + 1, .handler_answers_timeout = true};
}

namespace {

std::optional<ThemeInstallRequest> DecodeThemeInstallRequest(Request& req, Response& res) {
  if (IsZipUpload(req)) return DecodeZipUpload(req, res);
  ThemeInstallRequest out;
  if (!DecodeJSON(req, res, out)) return std::nullopt;
  return out;
}

// A pack URL naming this companion's own embedded pack is answered from the
// Control Center files, without a network request.
Result<ThemeInstallRequest> ResolveEmbeddedThemePack(const StaticFiles* files, const Request& req,
                                                     ThemeInstallRequest request) {
  const std::string raw = TrimSpace(request.PackURL);
  if (raw.empty()) return request;
  auto u = httpclient::ParseURL(raw);
  if (!u || u->has_userinfo || !u->raw_query.empty() || u->force_query || u->has_fragment ||
      !EqualFold(u->scheme, "http") || !EqualFold(u->host, req.header("Host"))) {
    return request;
  }
  // Pack names are plain; an escaped path names nothing we ship.
  auto rel = u->path.find('%') == std::string::npos ? NormalizeControlCenterAssetPath(u->path) : std::nullopt;
  if (!rel || !rel->starts_with("theme-packs/") || !ToLower(*rel).ends_with(".zip")) {
    return Fail(NewError("invalid embedded theme pack path"));
  }
  std::optional<std::string> data = files ? files->Read(*rel) : std::nullopt;
  if (!data || data->empty() || data->size() > kMaxThemePackBytes) {
    return Fail(NewError("embedded theme pack unavailable"));
  }
  request.PackBytes = std::move(*data);
  request.PackURL.clear();
  request.CatalogURL.clear();
  return request;
}

}  // namespace

// ---- Device checks of a synchronous install ----------------------------------------------

namespace {

bool RequireThemeInstallPreflight(DeviceGuards& guards, const Context& ctx, Response& res,
                                  const runtimeconfig::Config& config, const protocol::DeviceHello& hello) {
  const std::string token = TrimSpace(config.DeviceToken);
  if (token.empty()) {
    WriteError(res, 403, "pairing_required", "Glowdeck pairing is required before installing themes.",
               "Pair Glowdeck, then retry install.");
    return false;
  }
  const protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
  if (!caps.Known || !caps.SupportsThemeSpecV1) {
    WriteError(res, 400, "theme_install_unsupported", "This Glowdeck does not advertise theme install support.",
               "Update Glowdeck firmware or use a device that supports ThemeSpec v1.");
    return false;
  }
  if (runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) != "cable") {
    if (!guards.deviceClient()->GetHealth(ctx, config.DeviceTarget, token)) {
      WriteError(res, 502, "device_health_failed", "Glowdeck health check failed before theme install.",
                 "Keep Glowdeck powered on, confirm it is on the same WiFi, then retry discovery before installing.");
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- The routes --------------------------------------------------------------------------

void ThemeRoutes::HandleThemeInstall(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  if (const std::string refused = gate_.TryStartThemeInstall(); !refused.empty()) {
    if (refused == "mac_app_restarting") {
      WriteError(res, 409, refused, "Mac App is restarting.", "Wait a moment, then try again.");
    } else if (refused == "firmware_update_in_progress") {
      WriteError(res, 409, refused, "Glowdeck update is still running.", "Wait for the update to finish, then try again.");
    } else {
      WriteError(res, 409, refused, "A theme or screensaver is already being installed.",
                 "Wait for it to finish, then try again.");
    }
    return;
  }
  // The running flag is this request's until a job takes it over.
  struct Release {
    DeviceBusyGate& gate;
    bool handed = false;
    ~Release() {
      if (!handed) gate.FinishThemeInstall();
    }
  } release{gate_};

  SetSetupStage(req, InstallText(TrimSpace(req.query("slot")), "theme_install"));
  auto decoded = DecodeThemeInstallRequest(req, res);
  if (!decoded) return;
  auto resolved = ResolveEmbeddedThemePack(host_.deps().controlCenterFiles.get(), req, std::move(*decoded));
  if (!resolved) {
    WriteError(res, 400, "invalid_theme_pack_url", "Theme pack URL is invalid.", "Reload the theme catalog, then try again.");
    return;
  }
  ThemeInstallRequest request = std::move(*resolved);
  if (TrimSpace(request.ThemeID).empty() && TrimSpace(request.PackURL).empty() && !request.PackBytes) {
    WriteError(res, 400, "missing_theme_source", "themeId or packUrl is required.", "Select a theme and retry.");
    return;
  }
  const std::string slot = TrimSpace(request.Slot);
  if (!slot.empty() && slot != "live" && slot != "screensaver") {
    WriteError(res, 400, "invalid_install_slot", "This theme cannot be installed here.",
               "Reload Control Center, then try again.");
    return;
  }
  request.Slot = slot.empty() ? "live" : slot;
  const std::string stage = InstallText(request.Slot, "theme_install");
  SetSetupStage(req, stage);

  const std::string name = TrimSpace(request.ThemeName);
  journal_.RecordSetupEventAs(stage, SetupEvent{.Stage = stage,
                                                .Status = std::string(kSetupStarted),
                                                .Message = name.empty() ? InstallText(request.Slot, "Installing theme.")
                                                                        : "Installing " + name + ".",
                                                .Subject = InstallSubject(request)});
  if (!ValidRemoteThemePackURL(request.PackURL) || !ValidRemoteThemePackURL(request.CatalogURL)) {
    WriteError(res, 400, "invalid_theme_pack_url", "Theme pack URL is invalid.",
               "Fix the theme pack URL to an http(s) download URL, then reload the catalog.");
    return;
  }
  if (!host_.ThemeInstallEnabled()) {
    WriteError(res, 403, "theme_install_disabled", "Theme install is disabled for this Companion build.",
               "Unset GLOWDECK_DISABLE_WIFI_THEME_INSTALL, then restart the Mac App.");
    return;
  }
  auto cfg = configs_.Read();
  if (!cfg) {
    WriteInternalError(res);
    return;
  }

  if (request.Async) {
    ThemeInstallJob job = CreateThemeInstallJob(request);
    release.handed = true;
    StartThemeInstallJob(job.ID, std::move(request));
    WriteJSON(res, 202, ThemeInstallJobResponse{.OK = true, .Job = std::move(job)});
    return;
  }

  runtimeconfig::Config checked = std::move(*cfg);
  protocol::DeviceHello hello;
  if (runtimeconfig::NormalizeConnectionMode(checked.ConnectionMode) == "cable") {
    auto found = guards_.RequireCableDevice(req.context(), res, CableHelloMatchesConfig, checked);
    if (!found) return;
    hello = std::move(found->Hello);
  } else {
    auto identity = guards_.RequireDeviceIdentity(req.context(), res, false);
    if (!identity) return;
    checked = std::move(identity->Config);
    hello = std::move(identity->Hello);
  }
  if (!RequireThemeInstallPreflight(guards_, req.context(), res, checked, hello)) return;

  std::vector<std::string> lines;
  auto out = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto ran = RunThemeInstall(req.context(), out, request);
  if (!ran) {
    WriteThemeInstallError(res, request.Slot, ran.error());
    return;
  }
  journal_.RecordSetupEventAs(stage, SetupEvent{.Stage = stage,
                                                .Status = std::string(kSetupSucceeded),
                                                .Message = InstallText(request.Slot, "Theme installed.")});
  WriteJSON(res, 200, ThemeInstallResponse{.OK = true, .Result = std::move(*ran), .Logs = SplitInstallLog(lines)});
}

void ThemeRoutes::HandleThemeInstallStatus(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  const std::string id = TrimSpace(req.query("jobId"));
  if (id.empty()) {
    WriteError(res, 400, "missing_install_job", "Theme install status is missing.", "Start theme install again.");
    return;
  }
  auto job = installJobs.Snapshot(id);
  if (!job) {
    WriteError(res, 404, "install_job_not_found", "Theme install status was not found.", "Start theme install again.");
    return;
  }
  WriteJSON(res, 200, ThemeInstallJobResponse{.OK = true, .Job = std::move(*job)});
}

}  // namespace glowdeck::companionapi
