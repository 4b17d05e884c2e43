// POST /v1/updates/install and GET /v1/updates/install/status, the job task
// and its install-update child.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "companionapi/firmware/firmware_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/setup_log.hpp"
#include "companionapi/status.hpp"
#include "companionapi/subsystems.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "firmwareupdate/diagnostic_log.hpp"
#include "httpclient/url.hpp"
#include "protocol/hello.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "transport/device_gate.hpp"

namespace glowdeck::companionapi {

namespace fw = firmwareupdate;

namespace {

constexpr char kFirmwareUpdateStage[] = "firmware_update";
constexpr char kFirmwareAttentionNext[] = "Use connection or picture repair. Do not install the same firmware again.";

// The environment entry's name ("A" of "A=b").
std::string_view FirmwareEnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Whether the child has ended, leaving it for Wait to reap.
bool FirmwareChildEnded(pid_t pid) {
  // The zeroed info matters: with WNOHANG, waitid also returns 0 while the child still runs, and
  // si_pid then stays 0, so only the comparison with pid tells the two apart. WNOWAIT keeps the
  // ended child a zombie, which keeps its pid and group number from being reused until Wait.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Feeds the child's standard output and error to sink as one stream until
// both close or ctx ends. Pipes a leftover of the child holds open are read
// for a short grace after the child ended, not until the job's limit.
void PumpChildOutput(const Context& ctx, childproc::Process& child, fw::ChildOutputSink& sink) {
  // Counted from the moment the loop first sees the child ended, not from its last output. With a
  // leftover holding a pipe open and silent, the 250 ms poll steps end the loop somewhere between
  // 500 and about 750 ms later.
  constexpr auto kAfterExitGrace = std::chrono::milliseconds(500);
  // A descriptor set to -1 here has reached its end; the loop stops once both are -1. This
  // function only stops reading them and does not close them.
  std::array<int, 2> fds{child.stdout_fd(), child.stderr_fd()};
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  char buf[4096];
  while (!ctx.Done() && (fds[0] >= 0 || fds[1] >= 0)) {
    // Set once, so the grace period is not extended by a leftover that keeps writing.
    if (!ended_at && FirmwareChildEnded(child.pid())) ended_at = std::chrono::steady_clock::now();
    if (ended_at && std::chrono::steady_clock::now() - *ended_at > kAfterExitGrace) return;
    std::array<pollfd, 2> polled{};
    // poll ignores a negative descriptor and reports revents 0 for it, so a closed stream can keep
    // its slot and the indexes of fds and polled stay aligned.
    for (size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{.fd = fds[i], .events = POLLIN, .revents = 0};
    // The timeout bounds how long a silent child can delay the checks of ctx and of the child's
    // end at the top of the loop.
    const int ready = ::poll(polled.data(), polled.size(), 250);
    // After an interrupted poll the revents are still the zeros set above, so the read loop below
    // does nothing and the outer loop goes round again.
    if (ready < 0 && errno != EINTR) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up shows up as POLLHUP, and it is the
      // read returning 0 that marks the stream as ended.
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      // One read per ready stream and round, at most 4096 bytes, so a busy output cannot starve
      // the other. Chunks may split a line anywhere; the sink gets them in the order read, with no
      // mark of which stream they came from.
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sink.Write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i] = -1;
      }
    }
  }
}

// Ends the job as failed in three places: stderr gets the sanitized detail, the setup journal and
// the job record get the same user-facing payload. The raw error text goes into neither record
// directly, only through ErrorPayload.
void FailFirmwareJob(FirmwareRoutes& s, const std::string& job_id, const Error& err) {
  if (std::string detail = SanitizeErrorDetail(err); !detail.empty()) {
    fmt::print(stderr, "Glowdeck firmware update failed: {}\n", detail);
  }
  // The retry policy is taken from the job as it stands now, so one set while the child ran still
  // shapes the payload. It stays empty when the job is not found.
  std::string policy;
  if (auto job = s.updateJobs.Snapshot(job_id)) policy = job->RetryPolicy;
  const fw::JobError payload = fw::ErrorPayload(err, policy);
  s.journal.RecordSetupEventAs(kFirmwareUpdateStage, SetupEvent{.Stage = kFirmwareUpdateStage,
                                                                .Status = std::string(kSetupFailed),
                                                                .Message = payload.Message,
                                                                .Code = payload.Code,
                                                                .NextAction = payload.NextAction});
  // The time is taken before Update, so the change callback only assigns fields.
  const Time now = s.host.CurrentTime();
  s.updateJobs.Update(job_id, [&](fw::Job& job) {
    job.Phase = fw::kPhaseError;
    job.Message = "Update failed.";
    // Progress reaches 100 on failure too: it says the job is over, and Phase says how it ended.
    job.Progress = 100;
    job.FinishedAt = now;
    job.Error = payload;
    fw::AppendJobLog(job, "Update failed.");
  });
}

// Ends a job whose verification returned a result. That result may still carry an attention text:
// the firmware outcome is then kept on the job, but the phase becomes attention instead of
// complete, and the journal records a failed step with the advice not to install again.
void SucceedFirmwareJob(FirmwareRoutes& s, const std::string& job_id, const FirmwareVerification& verified) {
  const Time now = s.host.CurrentTime();
  if (!verified.attention.empty()) {
    s.journal.RecordSetupEventAs(kFirmwareUpdateStage, SetupEvent{.Stage = kFirmwareUpdateStage,
                                                                  .Status = std::string(kSetupFailed),
                                                                  .Message = verified.attention,
                                                                  .Code = "firmware_update_attention",
                                                                  .NextAction = kFirmwareAttentionNext});
    s.updateJobs.Update(job_id, [&](fw::Job& job) {
      job.Progress = 100;
      job.FinishedAt = now;
      job.Outcome = verified.outcome;
      job.Phase = fw::kPhaseAttention;
      job.Message = verified.attention;
      // The text goes into Message and Warnings as well as the log, so it is still in Warnings if
      // Message is read for something else.
      job.Warnings.push_back(verified.attention);
      fw::AppendJobLog(job, verified.attention);
    });
    // Without this return the attention phase would be overwritten by the complete phase below.
    return;
  }
  s.journal.RecordSetupEventAs(kFirmwareUpdateStage, SetupEvent{.Stage = kFirmwareUpdateStage,
                                                                .Status = std::string(kSetupSucceeded),
                                                                .Message = "Glowdeck update complete."});
  s.updateJobs.Update(job_id, [&](fw::Job& job) {
    job.Progress = 100;
    job.FinishedAt = now;
    job.Outcome = verified.outcome;
    job.Phase = fw::kPhaseComplete;
    job.Message = "Update complete.";
    fw::AppendJobLog(job, "Update complete.");
  });
}

}  // namespace

std::vector<std::string> FirmwareUpdateCommandArgs(std::string_view target, std::string_view manifest_url,
                                                   bool force) {
  std::vector<std::string> args{"install-update", "--target", std::string(target), "--confirm-live-update",
                                "--skip-launchagent-pause"};
  // A url of only spaces counts as unset, and then the flag goes too; --manifest-url without a
  // value would take the next argument as its value.
  if (std::string url = TrimSpace(manifest_url); !url.empty()) {
    args.emplace_back("--manifest-url");
    args.push_back(std::move(url));
  }
  if (force) args.emplace_back("--force");
  return args;
}

// With inherited HOME=/a and PATH=/bin, parent_paused on and home "/b", the result is PATH=/bin,
// GLOWDECK_UPDATE_PARENT_PAUSED=1, HOME=/b. A blank home adds nothing, so the inherited HOME then
// stays.
std::vector<std::string> FirmwareUpdateCommandEnv(std::vector<std::string> inherited, bool parent_paused,
                                                  std::string_view home) {
  std::vector<std::string> added;
  if (parent_paused) added.push_back(std::string(kFirmwareParentPausedEnv) + "=1");
  if (!TrimSpaceView(home).empty()) added.push_back("HOME=" + std::string(home));
  // A later duplicate would lose to the first in getenv, so the inherited
  // entry goes.
  std::erase_if(inherited, [&](const std::string& entry) {
    for (const auto& a : added) {
      // Whole names are compared, not prefixes, so adding HOME leaves an entry such as HOMEPAGE=x
      // in place.
      if (FirmwareEnvName(a) == FirmwareEnvName(entry)) return true;
    }
    return false;
  });
  inherited.insert(inherited.end(), added.begin(), added.end());
  return inherited;
}

std::optional<fw::Job> ActiveFirmwareUpdateJob(FirmwareRoutes& s) { return s.updateJobs.Find(fw::JobInstalling); }

// Builds a log object for this one append. Its callbacks refer to s, which is fine only because
// the object does not outlive the call.
void AppendFirmwareUpdateDiagnostic(FirmwareRoutes& s, std::string_view job_id, std::string_view text) {
  fw::DiagnosticLog log{.path = runtimepaths::FirmwareUpdateLog(s.host.home()),
                        .deviceToken = [&s]() -> std::string {
                          // A missing loader or a failed load gives an empty token instead of an
                          // error, so the diagnostic is still appended.
                          if (!s.host.deps().loadConfig) return "";
                          auto cfg = s.host.deps().loadConfig(s.host.home());
                          return cfg ? cfg->DeviceToken : std::string();
                        },
                        .now = [&s] { return s.host.CurrentTime(); }};
  log.Append(job_id, text);
}

// Runs the update in a child process of this same executable and blocks until it has been reaped.
// What the child reports reaches the job through sink while it runs; the returned status covers
// only start, exit and ctx.
Status RunFirmwareUpdateCommand(FirmwareRoutes& s, const Context& ctx, const runtimeconfig::Config& config,
                                const FirmwareUpdateRequest& request, fw::ChildOutputSink& sink, bool parent_paused) {
  const std::string exe = s.host.deps().executablePath ? s.host.deps().executablePath() : "";
  if (exe.empty()) return Fail(NewError("companion executable path is unknown"));
  // Rescue wins over the configured connection, then cable mode, and only then is the stored
  // device target used. The two cable targets are fixed texts, so the empty check below can only
  // stop the WiFi case.
  std::string target;
  if (request.Rescue) {
    target = kCableRescueTarget;
  } else if (runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) == "cable") {
    target = kCableFirmwareTarget;
  } else {
    target = devicemgmt::PublicTarget(config.DeviceTarget);
  }
  if (target.empty()) return Fail(NewError("device target is empty"));
  childproc::Command cmd{
      .path = exe,
      .args = FirmwareUpdateCommandArgs(target, s.host.deps().getenv(kFirmwareManifestURLEnv), request.Force),
      .env = FirmwareUpdateCommandEnv(childproc::Environ(), parent_paused, s.host.home())};
  // Both streams are piped because PumpChildOutput reads both. It must run before Wait, since a
  // child that fills an unread pipe would block and never exit.
  auto child = childproc::Process::Start(ctx, cmd, {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return Fail(Wrap("firmware update command failed", child.error()));
  PumpChildOutput(ctx, **child, sink);
  // Whatever the child left in its group goes with it; the group cannot be
  // another's yet, since the ended child is reaped only by Wait below.
  if (FirmwareChildEnded((*child)->pid())) ::kill(-(*child)->pid(), SIGKILL);
  std::optional<Error> exit = (*child)->Wait();
  // A child that exits cleanly after ctx has ended still counts as failed, so an update cut off by
  // the time limit or by shutdown is not reported as done.
  if (!exit && ctx.Err()) exit = *ctx.Err();
  if (!exit) return Ok();
  // The error code the sink picked up from the child's output is attached to the exit error, which
  // by itself says only how the process ended.
  return Fail(fw::WithChildErrorCode(Wrap("firmware update command failed", *exit), sink.ChildErrorCode()));
}

// Takes its shared parts from core and wires two callbacks that hold this: one lets the gate ask
// whether an install runs, the other is the update step the job calls. The object must therefore
// stay at one address for as long as either can be called.
FirmwareRoutes::FirmwareRoutes(const CoreAccess& core)
    : configs(core.configs),
      gate(core.gate),
      host(core.host),
      journal(core.journal),
      stream(core.stream),
      proof(core.proof),
      guards(core.guards),
      updateJobs(
          fw::CloneJob, [](const fw::Job& j) { return j.StartedAt; }, core.host.clock()) {
  gate.firmwareUpdateInstalling = [this] { return ActiveFirmwareUpdateJob(*this).has_value(); };
  // The parent-paused flag: this runtime hosts the display writer.
  const bool parent_paused = host.displayWriter();
  // RunFirmwareUpdateJob calls the update through this hook and not directly, so replacing the
  // hook swaps the child process for something else without touching the job.
  deps.updateFirmware = [this, parent_paused](const Context& ctx, const runtimeconfig::Config& config,
                                              const FirmwareUpdateRequest& request, fw::ChildOutputSink& sink) {
    return RunFirmwareUpdateCommand(*this, ctx, config, request, sink, parent_paused);
  };
}

std::optional<RawJson> FirmwareRoutes::LatestJobRecord() {
  auto job = updateJobs.Latest();
  if (!job) return std::nullopt;
  return RawJson{EncodeRecord(*job)};
}

void FirmwareRoutes::AddRoutes(RouteTable& table) {
  // Binds a free handler function to this object, so the table can keep it as a plain request and
  // response callback.
  auto route = [this](void (*handle)(FirmwareRoutes&, Request&, Response&)) {
    return [this, handle](Request& req, Response& res) { handle(*this, req, res); };
  };
  table.Add("/v1/updates/latest", route(&HandleFirmwareLatest));
  table.Add("/v1/updates/install", route(&HandleFirmwareUpdateInstall), JSONBody({"POST"}));
  table.Add("/v1/updates/install/status", route(&HandleFirmwareUpdateStatus));
}

std::unique_ptr<Subsystem> NewFirmwareRoutes(Server& server) {
  auto routes = std::make_unique<FirmwareRoutes>(server.Access());
  // The callback holds a bare pointer while ownership goes to the caller, so it must not be called
  // after the returned subsystem is destroyed.
  server.deps().latestFirmwareUpdateJob = [r = routes.get()] { return r->LatestJobRecord(); };
  return routes;
}

// The cast is unchecked: firmware_ must hold what NewFirmwareRoutes made.
FirmwareRoutes& Server::firmware() { return static_cast<FirmwareRoutes&>(*firmware_); }

void HandleFirmwareUpdateStatus(FirmwareRoutes& s, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  const std::string id = TrimSpace(req.query("jobId"));
  // A blank jobId is a malformed request (400), whereas an id the job store does not have is 404.
  if (id.empty()) {
    WriteError(res, 400, "missing_update_job", "Update status is missing.", "Start the update again.");
    return;
  }
  auto job = s.updateJobs.Snapshot(id);
  if (!job) {
    WriteError(res, 404, "update_job_not_found", "Update status was not found.", "Start the update again.");
    return;
  }
  WriteJSON(res, 200, fw::JobResponse{.OK = true, .JobRecord = std::move(*job)});
}

// Checks everything that can be checked before an update, then creates the job, hands it to a
// background task and answers 202 at once. Progress is read through the status route. No job
// exists until all checks have passed, so a refused request leaves no failed job behind.
void HandleFirmwareUpdateInstall(FirmwareRoutes& s, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  FirmwareUpdateRequest request;
  if (!DecodeOptionalJSON(req, res, request)) return;
  // Lives to the end of the handler, so the look for a running job and the creation of a new one
  // fall within the same session. Ending it earlier would split that check from the step it
  // protects.
  DeviceBusyGate::Session start = s.gate.Enter();
  // A repeated request gets the running job back with 202, so a client can pick up its progress.
  // The Force and Rescue flags of the repeated request have no effect.
  if (auto running = ActiveFirmwareUpdateJob(s)) {
    WriteJSON(res, 202, fw::JobResponse{.OK = true, .JobRecord = std::move(*running)});
    return;
  }
  if (!start.ClaimFirmwareStart()) {
    WriteError(res, 409, "mac_app_restarting", "Mac App is restarting.", "Wait a moment, then start the update again.");
    return;
  }
  if (s.gate.RejectActiveThemeInstall(res)) return;
  auto loaded = s.configs.Read();
  if (!loaded) {
    WriteInternalError(res);
    return;
  }
  runtimeconfig::Config cfg = std::move(*loaded);
  // Rescue skips all of the checks below: a half-written board cannot answer a hello with its id,
  // board or firmware.
  if (!request.Rescue) {
    protocol::DeviceHello hello;
    bool legacy = false;
    bool cable_only = false;
    if (runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) == "cable") {
      // The guard is given res and writes the refusal itself, so an empty result just returns
      // here; a second reply must not be written.
      auto cable = s.guards.RequireCableDevice(req.context(), res, CableHelloMatchesConfig, cfg);
      if (!cable) return;
      hello = std::move(cable->Hello);
    } else {
      auto identity = s.guards.RequireDeviceIdentity(req.context(), res, /*allow_hello_without_capabilities=*/true);
      if (!identity) return;
      // The config that came with the identity replaces the one read above, so token, target and
      // hello below belong together.
      cfg = std::move(identity->Config);
      hello = std::move(identity->Hello);
      legacy = identity->HelloLacksCapabilities;
      cable_only = hello.Capabilities.Transport.CableOnlyUpdates.value_or(false);
      // A device found over WiFi that takes updates by cable only: find its cable port, switch the
      // stored connection mode to cable, then read config and hello again. Each step can end the
      // request, and the mode is switched only once a port with this DeviceID was found.
      if (cable_only) {
        auto& d = s.guards.devices();
        auto port = d.resolveCablePort ? d.resolveCablePort(req.context(), "", hello.DeviceID)
                                       : Result<std::string>(Fail(NewError("cable link is unavailable")));
        if (!port) {
          const fw::JobError payload = fw::ErrorPayload(port.error(), fw::kRetryCableRequired);
          WriteError(res, 409, payload.Code, payload.Message, payload.NextAction);
          return;
        }
        if (!s.guards.deviceAccess().SelectConnectionMode(req.context(), res, "cable", hello.DeviceID)) return;
        // The local cfg predates the switch. cable_mode below and the job both decide by cfg, so
        // with the old copy the job would still take the WiFi path.
        auto again = s.configs.Read();
        if (!again) {
          WriteInternalError(res);
          return;
        }
        cfg = std::move(*again);
        auto cable = s.guards.RequireCableDevice(req.context(), res, CableHelloMatchesConfig, cfg);
        if (!cable) return;
        hello = std::move(cable->Hello);
      }
    }
    // Computed after the branches above, because a cable-only device may have been switched in
    // between.
    const bool cable_mode = runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) == "cable";
    // The hello must name this feature before a cable install starts; over WiFi it is not asked
    // for.
    if (cable_mode && !protocol::HasFeature(hello, "cable-transfer-v1")) {
      WriteError(res, 409, "firmware_update_unsupported",
                 "Firmware updates are not supported for this Glowdeck over Cable.",
                 "Switch to WiFi to update this Glowdeck.");
      return;
    }
    if (TrimSpaceView(cfg.DeviceToken).empty()) {
      WriteError(res, 403, "pairing_required", "Glowdeck pairing is required before updating.",
                 "Pair Glowdeck, then retry.");
      return;
    }
    if (!legacy && !cable_mode && !cable_only) s.guards.deviceAccess().RememberLegacyWiFiDevice(cfg.DeviceID);
    const protocol::DeviceCapabilities caps = protocol::CapabilitiesFromHello(hello);
    // Answered as 502 and not 400, because the gap is in the device's hello and not in the
    // client's request.
    if (TrimSpaceView(caps.Board).empty() || TrimSpaceView(caps.Firmware).empty()) {
      WriteError(res, 502, "update_device_info_missing", "Could not read Glowdeck update info.",
                 "Keep Glowdeck powered on, then retry.");
      return;
    }
  }
  const Time now = s.host.CurrentTime();
  fw::Job job = s.updateJobs.Create(fw::kJobIDPrefix, [&](const std::string& id) { return fw::NewJob(id, now); });
  // The task outlives this handler, so id, request and cfg are copied into it; s is held by
  // reference and must outlive the task. Copying job.ID here also leaves job whole for the reply
  // below.
  s.host.RunInBackground(
      [&s, id = job.ID, request, cfg]() mutable { RunFirmwareUpdateJob(s, id, request, std::move(cfg)); });
  WriteJSON(res, 202, fw::JobResponse{.OK = true, .JobRecord = std::move(job)});
}

// The job itself, in order: take the maintenance lock, pause the display, note the device's state,
// run the child, resume the display, verify. Every path ends in FailFirmwareJob or
// SucceedFirmwareJob exactly once, since each such call is followed by a return or the end.
void RunFirmwareUpdateJob(FirmwareRoutes& s, const std::string& job_id, FirmwareUpdateRequest request,
                          runtimeconfig::Config config) {
  // Held until the job ends. Locals are destroyed in reverse order, so the guard below cancels and
  // resumes before this lock is released.
  std::lock_guard maintenance(s.guards.devices().deviceMaintenanceMu);
  s.gate.BeginFirmwareUpdate();
  bool paused = false;
  if (s.host.options().PauseDisplayStream) {
    s.host.options().PauseDisplayStream(true);
    paused = true;
  }
  // Runs twice on a full pass, once before verification and once from the guard. The exchange lets
  // the display be resumed only the first time; FinishFirmwareUpdate is called both times.
  auto resume = [&] {
    s.gate.FinishFirmwareUpdate();
    if (std::exchange(paused, false)) s.host.options().PauseDisplayStream(false);
  };
  // One limit for the whole job: the health read, the child and the verification share what is
  // left of it.
  auto [limited, cancel] = WithTimeout(s.host.lifetime(), kFirmwareJobLimit);
  // The job's own device requests pass the busy check its running phase sets.
  const Context ctx = devicemgmt::AsFirmwareUpdateRequest(limited);
  // Covers the early returns. It stores a copy of resume, but that copy refers to the same paused
  // variable, so the explicit call and this one see each other's effect.
  struct Guard {
    std::function<void()> cancel;
    std::function<void()> resume;
    ~Guard() {
      cancel();
      resume();
    }
  } guard{cancel, resume};

  // Rescue counts as cable whatever the config says, which keeps it off the HTTP gate and the WiFi
  // verification.
  const bool cable = request.Rescue || runtimeconfig::NormalizeConnectionMode(config.ConnectionMode) == "cable";
  std::optional<devicemgmt::DeviceHealth> before;
  std::optional<Error> request_error;  // WiFi: the health request could not be formed
  std::string health_url;
  if (request.Rescue) {
    // A half-written board has no health to read.
  } else if (cable) {
    // The health read is best effort: no device, no cable-health feature or a failed read leaves
    // before empty, and the update goes on.
    if (auto found = s.guards.devices().CableDevice(ctx, CableHelloMatchesConfig, config);
        found && protocol::HasFeature(found->Hello, "cable-health-v1")) {
      auto read = s.host.deps().readCableHealth
                      ? s.host.deps().readCableHealth(ctx, found->Port, found->Hello.DeviceID)
                      : s.guards.devices().ReadCableDeviceHealth(ctx, found->Port, found->Hello.DeviceID);
      if (read) before = std::move(*read);
    }
  } else {
    health_url = devicemgmt::Endpoint(config.DeviceTarget, "/health");
    // The error is kept and not reported yet, so that it takes the same path through resume and
    // FailFirmwareJob as a failed update.
    if (auto parsed = httpclient::ParseURL(health_url); !parsed || parsed->host.empty()) {
      request_error = parsed ? NewError("device target is empty") : parsed.error();
    } else {
      // Its own shorter limit inside ctx, so a device that does not answer cannot use up the job's
      // time.
      auto [read_ctx, read_cancel] = WithTimeout(ctx, kFirmwareHealthPreReadLimit);
      auto read = s.guards.deviceClient()->GetHealth(read_ctx, config.DeviceTarget, TrimSpace(config.DeviceToken));
      read_cancel();
      if (read) before = std::move(*read);
    }
  }
  // The theme state has to be saved now, since a read after the update shows only the new state.
  // Without a good reading the job's before-fields keep the values they were created with.
  if (before && before->OK) {
    const bool setup_required = FirmwareThemeSetupRequired(*before);
    const LiveThemeState live = FirmwareUpdateLiveThemeState(*before);
    s.updateJobs.Update(job_id, [&](fw::Job& job) {
      job.themeSetupRequiredBeforeUpdate = setup_required;
      job.themePathBeforeUpdate = live.path;
      job.themeActiveBeforeUpdate = live.active;
    });
  }

  // Connects the child's output to the job: hooks for the diagnostic file, the job record, the
  // legacy WiFi note and the timeline. They refer to locals of this function, so sink must not be
  // used after it returns.
  fw::ChildOutputSink sink(fw::ChildSinkHooks{
      .diagnostic = [&](std::string_view line) { AppendFirmwareUpdateDiagnostic(s, job_id, line); },
      .update = [&](const std::function<void(fw::Job&)>& change) { s.updateJobs.Update(job_id, change); },
      .rememberLegacyWiFi =
          [&](std::string_view device_id) { s.guards.deviceAccess().RememberLegacyWiFiDevice(device_id); },
      .timeline =
          [&](const fw::Event& e) {
            s.journal.RecordTimeline(timeline::Event{
                .Component = kFirmwareUpdateStage, .DeviceID = e.DeviceID, .State = e.Stage, .Reason = e.Outcome});
          },
  });
  std::optional<Error> update_error;
  auto run = [&]() -> Status {
    if (!s.deps.updateFirmware) return Fail(NewError("firmware update command is not available"));
    return s.deps.updateFirmware(ctx, config, request, sink);
  };
  // Exactly one of four things happens: the cable run, the kept address error, a failed wait for
  // the device's HTTP gate, or the WiFi run under that gate. Just the two runs start a child.
  if (cable) {
    if (s.guards.devices().resetCableSender) s.guards.devices().resetCableSender();
    if (auto ran = run(); !ran) update_error = ran.error();
  } else if (request_error) {
    update_error = request_error;
  } else if (auto gate = transport::AcquireDeviceHTTPGate(ctx, health_url); !gate) {
    update_error = gate.error();
  } else {
    // The gate is released right after the run and before its error is looked at, so it is free on
    // failure as well and during verification.
    auto ran = run();
    (*gate)();
    if (!ran) update_error = ran.error();
  }
  resume();  // the display writer runs again before verification, which needs the stream

  // Taken after the run, because Result is filled in through the sink's update hook while the
  // child runs.
  const auto job = s.updateJobs.Snapshot(job_id);
  const bool accepted = job && job->Result && job->Result->UploadAccepted;
  // A child error is final only if the upload was not accepted. With an accepted upload the device
  // may hold the new firmware although the child failed, for instance on a lost connection, so
  // verification decides. Rescue has no such second check: its child error is final.
  if (update_error && (request.Rescue || !accepted)) {
    FailFirmwareJob(s, job_id, *update_error);
    return;
  }
  // A rescue that ended without an error is taken as updated on the child's word, with no
  // verification.
  if (request.Rescue) {
    SucceedFirmwareJob(s, job_id, FirmwareVerification{.outcome = fw::kOutcomeUpdated});
    return;
  }
  // An update that began on WiFi may have finished over cable; the target in the job's result
  // shows that, and verification then goes the same way.
  const bool cable_result =
      cable || (job && job->Result && devicemgmt::SamePublicTarget(job->Result->Target, kCableFirmwareTarget));
  auto verified = cable_result ? VerifyCableFirmwareUpdateResult(s, ctx, job_id, config)
                               : VerifyFirmwareUpdateResult(s, ctx, job_id, config);
  if (verified) {
    SucceedFirmwareJob(s, job_id, *verified);
    return;
  }
  // Both errors matter here: with "A" from the child and "B" from verification the message reads
  // "A; final verification: B". The verification error is the one wrapped, so it is the cause that
  // FailFirmwareJob works from.
  if (update_error) {
    FailFirmwareJob(s, job_id,
                    WrapWithMessage(fmt::format("{}; final verification: {}", update_error->Message(),
                                                verified.error().Message()),
                                    verified.error()));
    return;
  }
  FailFirmwareJob(s, job_id, verified.error());
}

}  // namespace glowdeck::companionapi
