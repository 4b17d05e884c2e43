// The theme install run, its start guard, the install jobs and their
// progress texts.
#include "companionapi/setup_log.hpp"
#include "companionapi/themes/theme_install.hpp"

#include <array>

#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_status.hpp"
#include "companionapi/subsystems.hpp"
#include "companionapi/themes/theme_render_pack.hpp"
#include "companionapi/themes/theme_routes.hpp"
#include "devicemgmt/target.hpp"
#include "errcode/errcode.hpp"
#include "protocol/hello.hpp"
#include "themeinstall/steps.hpp"
#include "transport/reply_status.hpp"
#include "usb/sender.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::companionapi {
namespace {

// Message and next step handed to the caller when a new install gives up waiting for the tail of
// the one before it.
constexpr std::string_view kInProgressMessage = "A theme or screensaver is already being installed.";
constexpr std::string_view kInProgressNext = "Wait for it to finish, then try again.";
// The next step for failures found after the installer itself succeeded, when the image never
// arrived, was not redrawn, or the cable stream turned out not to be ready.
constexpr std::string_view kRetryInstallNext = "Keep Glowdeck connected and try installing the theme again.";

// Maps the start of one installer output line to the text and percent the job shows. Output lines
// that match no prefix leave the job as it was, so changing the installer's wording silently stops
// the matching step from showing.
struct ProgressRow {
  std::string_view prefix;
  std::string_view text;  // "" for the uploaded-asset row, which counts
  // The highest value here is 98. A job reaches 100 only when it is completed or failed, so a
  // poller can't mistake a running install for a finished one.
  int percent;
};

// First match wins, so the order matters.
constexpr std::array<ProgressRow, 17> kProgressRows = {{
    {"Preparing theme:", "Preparing theme files.", 10},
    {"Checking device", "Checking Glowdeck.", 20},
    {"Install screen: showing", "Showing install screen on Glowdeck.", 30},
    {"Upload interrupted", "Upload interrupted. Retrying.", 40},
    {"Retrying upload:", "Retrying theme file upload.", 40},
    {"Uploading theme files", "Uploading theme files.", 40},
    {"Uploaded asset:", "", 40},
    {"Uploaded theme spec:", "Uploaded theme layout.", 76},
    {"Activating theme", "Activating theme.", 84},
    {"Theme activation interrupted", "Theme activation interrupted. Retrying.", 84},
    {"Theme activation retry", "Retrying theme activation.", 84},
    {"Theme activation did not settle", "Waiting for Glowdeck to apply theme.", 86},
    {"Live usage frame: refreshed", "Refreshing live usage.", 90},
    {"Live usage frame: skipped", "Waiting for live usage.", 90},
    {"Refreshing display stream", "Refreshing display stream.", 94},
    {"Display stream: waiting for AI provider", kThemeWaitsForUsageText, 98},
    {"Done:", "Theme installed.", 88},
}};

// Builds an error that already carries its HTTP status and customer texts.
// ThemeInstallErrorPayload passes such an error through and only rewords it for the slot, so the
// code given here is the code the API reports.
Error RunFailure(int status, std::string_view code, std::string_view message, std::string_view next) {
  return NewStatusAPIError(status, APIError{.Code = std::string(code),
                                            .Message = std::string(message),
                                            .NextAction = std::string(next)});
}

// The run's progress lines go to out; a missing out drops them.
void Say(const themeinstall::ProgressWriter& out, std::string_view line) {
  if (out) out(line);
}

}  // namespace

// ---- Texts ------------------------------------------------------------------------

std::string InstallText(std::string_view slot, std::string_view text) {
  // Any slot other than "screensaver", an empty one included, keeps the text as it is. The
  // replacement works on plain substrings without looking at word borders: "theme_install" becomes
  // "screensaver_install" and "themes" becomes "screensavers". Case is matched exactly, so "THEME"
  // stays.
  if (slot != "screensaver") return std::string(text);
  std::string out;
  // One replacement grows the text by 6 characters (5 become 11), so the spare 8 cover a single
  // one. Further replacements only cost a reallocation.
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("Theme")) {
      out += "Screensaver";
      i += 5;
    } else if (rest.starts_with("theme")) {
      out += "screensaver";
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Sets the current message and appends it to the log, worded for the job's slot, so Slot must be
// set before the first call. A text equal to the last log entry is dropped, which keeps repeated
// retries from filling the log; the same text after a different one is logged again. Beyond
// kThemeInstallJobLogs entries the oldest go first.
void ThemeInstallJob::say(std::string_view text) {
  std::string message = InstallText(Slot, text);
  if (!Logs.empty() && Logs.back() == message) return;
  Message = message;
  Logs.push_back(std::move(message));
  if (Logs.size() > kThemeInstallJobLogs) Logs.erase(Logs.begin(), Logs.end() - kThemeInstallJobLogs);
}

// Finds the row for one installer line, or nullopt when no prefix fits. It isn't a pure lookup: an
// uploaded-asset line also raises job.uploads, so each output line must be passed in once.
std::optional<InstallProgress> CustomerInstallProgress(std::string_view line, ThemeInstallJob& job) {
  for (const auto& row : kProgressRows) {
    if (!line.starts_with(row.prefix)) continue;
    if (!row.text.empty()) return InstallProgress{std::string(row.text), row.percent};
    ++job.uploads;
    // Each file adds 6 percent up to a ceiling of 70, which stays below the 76 of the theme
    // layout. File 1 gives 46, file 3 gives 58, file 5 gives 70, and file 6 would give 76 but is
    // held at 70.
    return InstallProgress{fmt::format("Uploaded theme file {}.", job.uploads), std::min(40 + 6 * job.uploads, 70)};
  }
  return std::nullopt;
}

// Applies one output line to the job and returns whether it changed anything. Lines that arrive
// after the job is complete or failed are ignored. This matters because a live install can be
// marked complete while its run is still printing stream and verification lines.
bool NoteInstallProgress(ThemeInstallJob& job, std::string_view line) {
  if (job.Phase != kThemeInstallPhaseInstalling) return false;
  auto row = CustomerInstallProgress(line, job);
  if (!row) return false;
  // Progress never moves back. After three uploaded files the job is at 58, and an "Upload
  // interrupted" line with 40 changes the text but leaves 58. Likewise "Done:" with 88 can't pull
  // down a job that already reached 94.
  job.Progress = std::max(job.Progress, row->percent);
  job.say(row->text);
  return true;
}

// Writes one timing line, rounded to whole milliseconds, and nothing when there is no writer or
// the start time is unset. No progress row begins like this line, so timings don't show up in a
// job's log.
void LogThemeInstallTiming(const themeinstall::ProgressWriter& out, std::string_view phase, Time start, Time now) {
  if (!out || IsZero(start)) return;
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(now - start);
  out(fmt::format("Theme install timing: phase={} duration={}", TrimSpace(phase), FormatDuration(elapsed)));
}

// Turns an install error into the status and texts for the API. An error with its own API payload
// wins at once. Otherwise a general answer is built from the error's code, recovery and detail,
// and the two checks at the end may replace it entirely; the later one wins if both apply.
ThemeInstallFailure ThemeInstallErrorPayload(std::string_view slot, const Error& err) {
  if (const auto* api = As<StatusAPIError>(err)) {
    APIError e = api->error();
    e.Message = InstallText(slot, e.Message);
    e.NextAction = InstallText(slot, e.NextAction);
    return {api->status(), std::move(e)};
  }
  ThemeInstallFailure out;
  APIError& e = out.error;
  e.Code = errcode::Of(err);
  if (e.Code.empty()) e.Code = "theme_install_failed";
  const std::string recovery = TrimSpace(errcode::Recovery(err));
  e.NextAction = recovery.empty() ? "Keep Glowdeck powered on and retry the install." : InstallText(slot, recovery);
  // The detail is appended after the slot rewording, not before, so "theme" inside a technical
  // detail such as a path or a code stays unchanged.
  const std::string detail = SanitizeErrorDetail(err);
  e.Message = detail.empty() ? InstallText(slot, "Theme install failed.")
                             : InstallText(slot, "Theme install failed: ") + detail;
  if (Is(err, themeinstall::ErrThemeRenderNotHealthy())) {
    e = APIError{.Code = "display_render_failed",
                 .Message = "Glowdeck can't show this theme.",
                 .NextAction = "Choose another theme."};
  }
  // A failed device check normally means that nothing answered. When a ReplyStatusError is in the
  // chain, the device did answer, only with a bad status, so the general answer built above is
  // kept instead of claiming it is unreachable.
  const auto* install = As<themeinstall::InstallError>(err);
  if (install && install->op() == "theme-pack/check-device" && As<transport::ReplyStatusError>(err) == nullptr) {
    e = APIError{.Code = "device_unreachable",
                 .Message = "Glowdeck didn't answer.",
                 .NextAction = "Check that Glowdeck is on and near your WiFi, then try again."};
  }
  return out;
}

ThemeInstallJob CloneThemeInstallJob(const ThemeInstallJob& job) {
  return job;  // every member is a value: the copy shares nothing
}

// ---- The subsystem ---------------------------------------------------------------------------

ThemeRoutes::ThemeRoutes(const CoreAccess& core)
    : installJobs(
          CloneThemeInstallJob, [](const ThemeInstallJob& j) { return j.StartedAt; }, core.host.clock()),
      configs_(core.configs),
      gate_(core.gate),
      host_(core.host),
      journal_(core.journal),
      stream_(core.stream),
      proof_(core.proof),
      guards_(core.guards) {
  // The hooks start out pointing at the real installer and the USB calls. They can be replaced or
  // emptied; RunThemeInstall and CableHooks test each hook before calling it and return an error
  // for an empty one.
  deps.installTheme = [](const Context& ctx, themeinstall::Options o) { return themeinstall::Install(ctx, std::move(o)); };
  deps.sendCableLine = [](const std::string& port, std::string_view line) { return usb::SendLine(port, line); };
  deps.prepareCableTheme = [](const Context& ctx, const std::string& port, const std::string& id,
                              const std::string& token, const std::string& slot) {
    return usb::PrepareThemeInstall(ctx, port, id, token, slot);
  };
  deps.transferCableAsset = [](const Context& ctx, const std::string& port, const std::string& id,
                               const std::string& token, const std::string& path, const std::string& activate,
                               std::string_view data) {
    return usb::TransferAsset(ctx, port, id, token, path, activate, data);
  };
}

// Gives the newest job as encoded JSON, or nullopt when no install job exists yet.
std::optional<RawJson> ThemeRoutes::LatestJobRecord() {
  auto job = installJobs.Latest();
  if (!job) return std::nullopt;
  return RawJson{EncodeRecord(*job)};
}

void ThemeRoutes::AddRoutes(RouteTable& table) {
  table.Add("/v1/themes/install", RouteTable::Bind(this, &ThemeRoutes::HandleThemeInstall), AdmitThemeInstall);
  table.Add("/v1/themes/install/status", RouteTable::Bind(this, &ThemeRoutes::HandleThemeInstallStatus));
}

std::unique_ptr<Subsystem> NewThemeRoutes(Server& server) {
  auto routes = std::make_unique<ThemeRoutes>(server.Access());
  // The lambda keeps a raw pointer to the routes object. Moving the returned unique_ptr doesn't
  // move the object, so the pointer stays good, but the hook must not be called once that object
  // is destroyed.
  server.deps().latestThemeInstallJob = [r = routes.get()] { return r->LatestJobRecord(); };
  return routes;
}

// The cast is unchecked: themes_ has to hold the object that NewThemeRoutes made, and must not be
// null.
ThemeRoutes& Server::themes() { return static_cast<ThemeRoutes&>(*themes_); }

// ---- The run ------------------------------------------------------------------------

Result<themeinstall::Result> ThemeRoutes::RunThemeInstall(const Context& ctx, const themeinstall::ProgressWriter& out,
                                                          const ThemeInstallRequest& request) {
  // A guard object logs the total time from its destructor, so early failure returns are timed
  // too. It is declared before the locks and the stream pause and is therefore destroyed after
  // them, which puts their release inside the total.
  const Time start = host_.CurrentTime();
  struct TotalLine {
    HostFacts& s;
    const themeinstall::ProgressWriter& out;
    Time start;
    ~TotalLine() { LogThemeInstallTiming(out, "total", start, s.CurrentTime()); }
  } total{host_, out, start};

  const Time t1 = host_.CurrentTime();
  // Both locks are held until the run returns, including the stream refresh and the render check
  // at the end. Other code that takes both must use this order, maintenance first and then repair,
  // or the two can deadlock. The display stream is paused only once they are held.
  std::lock_guard maintenance(guards_.devices().deviceMaintenanceMu);
  std::lock_guard repair(guards_.devices().repairMu);
  devicemgmt::StreamPause pause(host_.options().PauseDisplayStream);
  LogThemeInstallTiming(out, "device-maintenance", t1, host_.CurrentTime());

  const Time t2 = host_.CurrentTime();
  auto loaded = configs_.Read();
  if (!loaded) return Fail(loaded.error());
  // The token store replaces this copy when a re-pair saves a new token.
  auto cfg = std::make_shared<runtimeconfig::Config>(std::move(*loaded));
  const bool cable = runtimeconfig::NormalizeConnectionMode(cfg->ConnectionMode) == "cable";
  const std::string token = TrimSpace(cfg->DeviceToken);
  // Both modes need a token, but the device is named differently: cable mode by DeviceID, WiFi by
  // DeviceTarget. A WiFi address alone is thus not enough for a cable install.
  if (token.empty() || TrimSpace(cable ? cfg->DeviceID : cfg->DeviceTarget).empty()) {
    return Fail(RunFailure(403, "pairing_required", "Glowdeck pairing is required before installing a theme.",
                           "Finish Glowdeck setup, then retry the theme install."));
  }
  // An empty slot counts as live. Only live installs read a health baseline, refresh the stream
  // and verify the picture.
  const bool live = request.Slot != "screensaver";
  const std::string target = cable ? std::string(devicemgmt::kCableTarget) : cfg->DeviceTarget;

  devicemgmt::CableResolution resolved;
  if (cable) {
    auto found = guards_.devices().CableDevice(ctx, CableHelloMatchesConfig, *cfg);
    if (!found) return Fail(found.error());
    resolved = std::move(*found);
  }
  const std::string device_id = resolved.Hello.DeviceID;

  // The screen state is read before anything is installed, so the check at the end has something
  // to compare the new picture with. Without a baseline the run stops here, before the device has
  // been changed.
  DeviceHealth baseline;
  if (live) {
    proof_.ClearDisplayVerification(target);
    // Starts as a failure so that a cable run without a readCableHealth hook ends in the same 502
    // answer as a failed read.
    Result<DeviceHealth> read = Fail(NewError("no health read"));
    if (cable) {
      if (!protocol::HasFeature(resolved.Hello, "cable-health-v1")) {
        return Fail(RunFailure(409, "theme_render_verification_unsupported",
                               "This Glowdeck cannot verify a live theme over Cable yet.",
                               "Update Glowdeck firmware, then retry the theme install."));
      }
      if (host_.deps().readCableHealth) read = host_.deps().readCableHealth(ctx, resolved.Port, device_id);
    } else {
      read = proof_.CaptureDisplayRenderBaseline(ctx, target, token);
    }
    if (!read) {
      return Fail(RunFailure(502, "display_render_failed", "Mac App could not read the current Glowdeck screen state.",
                             "Keep Glowdeck powered on, then retry the theme install."));
    }
    baseline = std::move(*read);
  }
  LogThemeInstallTiming(out, "preflight", t2, host_.CurrentTime());

  bool paired_again = false;
  themeinstall::Options opts;
  opts.Slot = request.Slot;
  opts.PackURL = TrimSpace(request.PackURL);
  opts.PackSHA256 = TrimSpace(request.PackSHA256);
  opts.CatalogURL = TrimSpace(request.CatalogURL);
  opts.ThemeID = TrimSpace(request.ThemeID);
  opts.PackBytes = request.PackBytes;
  opts.PackSizeBytes = request.PackSizeBytes;
  opts.Target = {devicemgmt::NormalizeTarget(cfg->DeviceTarget), TrimSpace(cfg->DeviceToken)};
  // A request that doesn't say so skips the firmware update; it has to send false to get one.
  opts.SkipFirmwareUpdate = request.SkipFirmwareUpdate.value_or(true);
  opts.Verbose = true;
  opts.Out = out;
  opts.HTTPClient = host_.client();
  // Called when the installer has paired again and holds a new token. The token is saved to the
  // configuration first, then the shared copy is replaced, which is how the cable hooks and the
  // later render check see it. An empty target keeps the saved address. The lambda refers to the
  // local paired_again, so it must not be kept beyond this run.
  opts.TokenStore = [this, cfg, &paired_again](const std::string& to, const std::string& new_token) -> Status {
    paired_again = true;
    const std::string normalized = devicemgmt::NormalizeTarget(to);
    auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
      if (!normalized.empty()) c.DeviceTarget = normalized;
      c.DeviceToken = new_token;
      return Ok();
    });
    if (!saved) return Fail(saved.error());
    *cfg = std::move(*saved);
    return Ok();
  };
  if (cable) opts.Cable = CableHooks(resolved, cfg);

  const Time t3 = host_.CurrentTime();
  auto installed = deps.installTheme ? deps.installTheme(ctx, std::move(opts))
                                     : glowdeck::Result<themeinstall::Result>(Fail(NewError("theme installer unavailable")));
  LogThemeInstallTiming(out, "device-install", t3, host_.CurrentTime());
  if (!installed) return Fail(installed.error());
  themeinstall::Result result = std::move(*installed);

  // Keeping the pack for previews is a side task: a failure becomes a progress line and the
  // install still counts as successful.
  if (request.PackBytes) {
    if (auto kept = PersistThemeRenderPack(host_.home(), *request.PackBytes); !kept) {
      Say(out, fmt::format("Preview cache: unavailable ({})", kept.error().Message()));
    } else {
      Say(out, "Preview cache: ready");
    }
  }
  if (!live) return result;
  // Reports success as soon as the theme's first live frame is on the display, before the slower
  // stream refresh. In a job this completes it and lets the next install be requested while this
  // run goes on.
  if (request.shown && result.LiveFrameShown) request.shown(result);

  Say(out, "Refreshing display stream...");
  // The pause has to end before the stream is started, since the wait below needs new frames to be
  // sent.
  pause.Resume();
  const Time t4 = host_.CurrentTime();
  // Taken before the stream starts, so that frames from before this point don't pass as fresh.
  const Time since = t4;
  if (auto started = stream_.StartDisplayStream(ctx, target); !started) {
    LogThemeInstallTiming(out, "stream-refresh", t4, host_.CurrentTime());
    return Fail(RunFailure(502, "display_stream_refresh_failed",
                           "Theme installed, but Mac App could not refresh the Glowdeck display.",
                           "Run setup again or restart the Mac App, then retry."));
  }
  const DisplayStreamInfo stream =
      paired_again ? stream_.WaitForFreshDisplayStreamAfterPair(ctx, target, since, kThemeInstallStreamWait)
                   : stream_.WaitForFreshDisplayStreamUpTo(ctx, target, since, kThemeInstallStreamWait);
  LogThemeInstallTiming(out, "stream-refresh", t4, host_.CurrentTime());
  // Without a usable AI provider there is no live picture to verify, so the run ends successfully
  // here. The line printed gives a still running job its waiting text at 98 percent, and
  // CompleteThemeInstallJob then leaves that text in place.
  if (ProviderSetupStreamForTarget(&stream, target)) {
    Say(out, "Display stream: waiting for AI provider");
    return result;
  }

  const Time t5 = host_.CurrentTime();
  // Read again from the shared configuration because the installer may have paired anew; the token
  // read at the start could be outdated by now.
  const std::string current_token = TrimSpace(cfg->DeviceToken);
  RenderWaitResult verified =
      cable ? proof_.WaitForVerifiedCableDisplayRender(ctx, resolved.Port, device_id, baseline, &stream)
            : proof_.WaitForVerifiedDisplayRender(ctx, target, current_token, baseline, &stream);
  LogThemeInstallTiming(out, "render-verification", t5, host_.CurrentTime());
  if (verified.err) {
    // The stream info was handed to the wait by pointer, so this looks at it as the wait left it.
    // An unhealthy stream means no fresh image was sent; a healthy one puts the failure on the
    // redraw.
    if (!stream.Healthy) {
      return Fail(RunFailure(502, "display_stream_refresh_failed",
                             "Theme installed, but Mac App did not send a fresh image to Glowdeck.", kRetryInstallNext));
    }
    return Fail(RunFailure(502, "display_render_failed", "Theme installed, but Glowdeck could not redraw the image.",
                           kRetryInstallNext));
  }
  // Over cable a verified picture isn't enough. A device record is assembled from the stream state
  // and the verified health, and the run fails unless that combination counts as Ready.
  if (cable) {
    DeviceInfo device;
    device.Target = devicemgmt::PublicTarget(target);
    device.DeviceID = cfg->DeviceID;
    device.Connected = true;
    device.Paired = true;
    device = WithDisplayStreamInfo(std::move(device), stream);
    device = proof_.WithVerifiedDeviceHealth(target, current_token, true, std::move(device), verified.health);
    if (!device.Ready) {
      return Fail(RunFailure(502, "display_stream_refresh_failed",
                             "Theme installed, but the continuous Glowdeck display stream is not running.",
                             kRetryInstallNext));
    }
  }
  Say(out, "Theme render: verified");
  return result;
}

// Builds the calls the installer uses to reach the device over USB. Port and id are copied and the
// configuration is shared, so the hooks don't depend on resolved after this returns, but they do
// need this ThemeRoutes object to stay alive.
themeinstall::CableInstallOptions ThemeRoutes::CableHooks(const devicemgmt::CableResolution& resolved,
                                                          std::shared_ptr<runtimeconfig::Config> cfg) {
  themeinstall::CableInstallOptions hooks;
  hooks.Capabilities = protocol::CapabilitiesFromHello(resolved.Hello);
  const std::string port = resolved.Port;
  const std::string id = resolved.Hello.DeviceID;
  // The token is read at each call: a re-pair may have replaced it.
  hooks.SendLine = [this, port](std::string_view line) -> Status {
    if (!deps.sendCableLine) return Fail(NewError("cable line sender unavailable"));
    return deps.sendCableLine(port, line);
  };
  hooks.Prepare = [this, port, id, cfg](const Context& ctx, const std::string& slot) -> Status {
    if (!deps.prepareCableTheme) return Fail(NewError("cable theme preparation unavailable"));
    return deps.prepareCableTheme(ctx, port, id, cfg->DeviceToken, slot);
  };
  hooks.Upload = [this, port, id, cfg](const Context& ctx, const std::string& path, std::string_view data,
                                       const std::string& activate) -> Status {
    if (!deps.transferCableAsset) return Fail(NewError("cable transfer unavailable"));
    return deps.transferCableAsset(ctx, port, id, cfg->DeviceToken, path, activate, data);
  };
  return hooks;
}

// ---- Jobs -----------------------------------------------------------------------------

ThemeInstallJob ThemeRoutes::CreateThemeInstallJob(const ThemeInstallRequest& request) {
  std::string slot = TrimSpace(request.Slot);
  if (slot.empty()) slot = "live";
  return installJobs.Create("theme-install", [&](const std::string& id) {
    ThemeInstallJob job;
    job.ID = id;
    job.ThemeID = TrimSpace(request.ThemeID);
    job.ThemeName = TrimSpace(request.ThemeName);
    job.Slot = slot;
    job.Phase = kThemeInstallPhaseInstalling;
    job.Progress = 5;
    job.StartedAt = host_.CurrentTime();
    job.say("Preparing theme install.");
    return job;
  });
}

// Splits the text at newlines and applies each non-blank line as its own update, so "a\n\nb" gives
// two. The last piece needs no newline. Nothing is carried over between calls: a line cut across
// two calls is treated as two lines.
void ThemeRoutes::NoteThemeInstallLine(const std::string& job_id, std::string_view text) {
  for (std::string_view rest = text;;) {
    const size_t nl = rest.find('\n');
    const std::string line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      installJobs.Update(job_id, [&](ThemeInstallJob& job) { NoteInstallProgress(job, line); });
    }
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
  }
}

void ThemeRoutes::CompleteThemeInstallJob(const std::string& job_id, std::string_view stage, std::string_view slot,
                                          const themeinstall::Result& result) {
  const std::string message = slot == "screensaver" ? "Screensaver is ready on Glowdeck." : "Theme is active on Glowdeck.";
  journal_.RecordSetupEventAs(
      stage, SetupEvent{.Stage = std::string(stage), .Status = std::string(kSetupSucceeded), .Message = message});
  const Time now = host_.CurrentTime();
  installJobs.Update(job_id, [&](ThemeInstallJob& job) {
    job.Phase = kThemeInstallPhaseComplete;
    // The text about waiting for usage is kept as the final message, because "Theme is active"
    // would hide why no live picture is showing yet.
    if (job.Message != kThemeWaitsForUsageText) job.say(message);
    job.Progress = 100;
    job.FinishedAt = now;
    job.Result = result;
  });
}

void ThemeRoutes::FailThemeInstallJob(const std::string& job_id, std::string_view stage, APIError error) {
  const Time now = host_.CurrentTime();
  journal_.RecordSetupEventAs(stage, SetupEvent{.Stage = std::string(stage),
                                                .Status = std::string(kSetupFailed),
                                                .Message = error.Message,
                                                .Code = error.Code,
                                                .NextAction = error.NextAction});
  installJobs.Update(job_id, [&](ThemeInstallJob& job) {
    job.Phase = kThemeInstallPhaseError;
    // 100 here means finished, not successful; Phase and Error tell the two apart. The log gets
    // only the short failure text, while the cause is in Error.
    job.Progress = 100;
    job.FinishedAt = now;
    job.Error = error;
    job.say("Theme install failed.");
  });
}

// Runs an install in the background and sees to it that the job ends as complete or failed. The
// task uses this object throughout, so it must outlive the task.
void ThemeRoutes::StartThemeInstallJob(const std::string& job_id, ThemeInstallRequest request) {
  host_.RunInBackground([this, job_id, request = std::move(request)]() mutable {
    // Clears the running flag once: when the theme is shown or the task ends,
    // whichever comes first, so a newer install's flag is never cleared.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // Copies of this lambda share one flag through the pointer. The exchange lets only the first
    // call reach FinishThemeInstall, whether it comes from the shown callback or from Cleanup.
    auto release = [this, released] {
      if (!released->exchange(true)) gate_.FinishThemeInstall();
    };
    auto [ctx, cancel] = WithTimeout(host_.lifetime(), kThemeInstallJobLimit);
    struct Cleanup {
      CancelFunc cancel;
      std::function<void()> release;
      ~Cleanup() {
        cancel();
        release();
      }
    } cleanup{cancel, release};

    const std::string slot = request.Slot;
    const std::string stage = InstallText(slot, "theme_install");
    // An earlier install opens the gate as soon as its theme is shown, while its run still holds
    // the device locks. This waits for that rest to end and fails the job if it takes too long.
    if (!WaitForThemeInstallTail(ctx)) {
      FailThemeInstallJob(job_id, stage,
                          APIError{.Code = "theme_install_in_progress",
                                   .Message = std::string(kInProgressMessage),
                                   .NextAction = std::string(kInProgressNext)});
      return;
    }
    bool shown = false;
    request.shown = [&](const themeinstall::Result& result) {
      shown = true;
      CompleteThemeInstallJob(job_id, stage, slot, result);
      // The tail must exist before the gate opens. In the other order a new install could start in
      // between, find no tail, and go ahead while this run is still busy with the device.
      BeginThemeInstallTail();
      release();
    };
    auto out = [this, job_id](std::string_view line) { NoteThemeInstallLine(job_id, line); };
    auto ran = RunThemeInstall(ctx, out, request);
    // The job was already completed when the theme appeared, so a later failure goes only to the
    // timeline and the customer's result stays. The tail ends only now that RunThemeInstall has
    // returned and let go of its locks.
    if (shown) {
      EndThemeInstallTail();
      if (!ran) {
        const auto failure = ThemeInstallErrorPayload(slot, ran.error());
        journal_.RecordTimeline(
            timeline::Event{.Component = stage, .State = std::string(kSetupFailed), .Reason = failure.error.Code});
      }
      return;
    }
    if (!ran) {
      FailThemeInstallJob(job_id, stage, ThemeInstallErrorPayload(slot, ran.error()).error);
      return;
    }
    CompleteThemeInstallJob(job_id, stage, slot, *ran);
  });
}

// ---- The install tail -------------------------------------------------------------------

void ThemeRoutes::BeginThemeInstallTail() {
  // The tail hangs on a background context rather than the job's own, so a job timeout doesn't
  // signal its end; only EndThemeInstallTail does.
  std::lock_guard lock(themeInstallTailMu);
  themeInstallTail = WithCancel(Context::Background());
}

void ThemeRoutes::EndThemeInstallTail() {
  std::lock_guard lock(themeInstallTailMu);
  // Cancelling wakes a waiting install. Doing it and the reset under one lock means nobody can
  // pick up a tail that has already ended; without a tail the call does nothing.
  if (themeInstallTail) {
    themeInstallTail->second();
    themeInstallTail.reset();
  }
}

bool ThemeRoutes::WaitForThemeInstallTail(const Context& ctx) {
  std::optional<Context> tail;
  {
    // The context is copied under the lock and waited on without it. Holding the lock while
    // waiting would block EndThemeInstallTail, the very call that ends the wait.
    std::lock_guard lock(themeInstallTailMu);
    if (!themeInstallTail) return true;
    tail = themeInstallTail->first;
  }
  // The wait ends with the tail, with ctx, or after 30 s on the server clock.
  auto [wait, stop] = WithCancel(ctx);
  // When the tail ends it calls stop, which cancels the wait context and cuts the sleep short.
  auto registration = tail->OnDone(stop);
  const Status slept =
      host_.deps().sleep ? host_.deps().sleep(wait, kThemeInstallTailWait) : wait.Sleep(kThemeInstallTailWait);
  stop();
  // True only if the sleep was cut short, the tail is over and the caller's own context is still
  // live. A sleep that runs its full time returns false, and so does a cancelled job even if the
  // tail ended too.
  return !slept && tail->Done() && !ctx.Done();
}

}  // namespace glowdeck::companionapi
