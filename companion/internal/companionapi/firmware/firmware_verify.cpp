// After the install-update child: the proof on the device that the new
// firmware runs, the device is healthy, the display stream runs again and a
// picture is drawn. The firmware and identity checks fail the job; what
// follows them only asks for attention, since installing the same firmware
// again would not help.
#include <fmt/format.h>

#include <functional>

#include "base/text.hpp"
#include "companionapi/firmware/firmware_routes.hpp"
#include "companionapi/render_verify.hpp"
#include "companionapi/status.hpp"
#include "companionapi/stream_status.hpp"
#include "companionapi/subsystems.hpp"
#include "devicemgmt/device_client.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/target.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::companionapi {

namespace fw = firmwareupdate;

namespace {

// These sentences are used only after the device has reported the expected firmware, which is why
// each can say that the firmware is current.
constexpr char kAttentionStreamRestart[] = "Firmware is current, but the display stream could not restart.";
constexpr char kAttentionStream[] = "Firmware is current, but the display stream still needs attention.";
constexpr char kAttentionHealth[] = "Firmware is current, but Glowdeck health still needs attention.";
constexpr char kAttentionPicture[] = "Firmware is current, but the picture could not be verified.";
constexpr char kAttentionStoredTheme[] = "Firmware is current, but the stored theme could not be verified.";
constexpr char kAttentionCablePicture[] =
    "Firmware is current, but this Glowdeck cannot verify the picture over Cable yet.";

// Codes that go with the sentences above. The render code covers three of them: picture not
// verified, stored theme not verified, and Cable unable to verify.
constexpr char kOutcomeStreamRestartAttention[] = "firmware_current_stream_restart_attention";
constexpr char kOutcomeStreamAttention[] = "firmware_current_stream_attention";
constexpr char kOutcomeHealthAttention[] = "firmware_current_health_attention";
constexpr char kOutcomeRenderAttention[] = "firmware_current_render_attention";

void SetVerifyStage(FirmwareRoutes& s, const std::string& job_id, std::string_view stage) {
  s.updateJobs.Update(job_id, [&](fw::Job& job) { fw::SetStage(job, stage); });
}

// Writes to the live job, not to the snapshot the verifiers hold. Each proof is recorded as soon
// as it is made, so flags already set remain when a later step ends in attention or failure.
void UpdateVerification(FirmwareRoutes& s, const std::string& job_id,
                        const std::function<void(fw::JobResult&)>& change) {
  s.updateJobs.Update(job_id, [&](fw::Job& job) { change(fw::ResultOf(job)); });
}

// Keeps the already-current outcome and turns everything else, an empty one included, into
// updated.
std::string PlainOutcome(const fw::Job& job) {
  return TrimSpace(job.Outcome) == fw::kOutcomeAlreadyCurrent ? fw::kOutcomeAlreadyCurrent : fw::kOutcomeUpdated;
}

// Callers return this as a successful Result. That is what separates attention from a failed job,
// which needs Fail.
FirmwareVerification FirmwareAttention(std::string outcome, std::string sentence) {
  return FirmwareVerification{.outcome = std::move(outcome), .attention = std::move(sentence)};
}

// Ids are compared without regard to case, firmware versions exactly. With "1.0.37" expected, a
// reported "1.0.37 " passes because it is trimmed, while "1.0.38" fails. Only the device's side is
// trimmed here; the callers trim the expected values.
Status CheckUpdatedIdentity(std::string_view expected_id, std::string_view expected_firmware,
                     const protocol::DeviceHello& hello) {
  const std::string got_id = TrimSpace(hello.DeviceID);
  if (!EqualFold(got_id, expected_id)) {
    return Fail(Errorf("Glowdeck identity mismatch after update: expected={} got={}", Quote(expected_id),
                       Quote(got_id)));
  }
  const std::string got_firmware = TrimSpace(hello.Firmware);
  if (got_firmware != expected_firmware) {
    return Fail(Errorf("Glowdeck firmware mismatch after update: expected={} got={}", Quote(expected_firmware),
                       Quote(got_firmware)));
  }
  return Ok();
}

// Reads health once at once, then every second, until it answers ok or the
// window on the server clock has passed (nullopt).
Result<std::optional<devicemgmt::DeviceHealth>> WaitForHealthyDevice(
    FirmwareRoutes& s, const Context& ctx, const std::function<Result<devicemgmt::DeviceHealth>()>& read) {
  const Time deadline = s.host.CurrentTime() + kFirmwareHealthWindow;
  for (;;) {
    // A failed read counts like an unhealthy answer and is tried again, so read errors are not
    // passed on to the caller.
    if (auto health = read(); health && health->OK) return std::optional(std::move(*health));
    // Checked after the read, so at least one read is made and the last falls at or after the
    // deadline. Running out of time is a value, not an error; only a failed sleep, such as on
    // cancellation, gives an error.
    if (s.host.CurrentTime() >= deadline) return std::optional<devicemgmt::DeviceHealth>();
    if (auto slept = s.host.deps().sleep(ctx, kFirmwareHealthPause); !slept) return Fail(slept.error());
  }
}

// A set attention ends verification. Otherwise info goes on to the render proof, and
// provider_setup tells FirmwareUpdateRenderSkip that the stream is waiting for setup rather than
// healthy.
struct FirmwareStreamCheck {
  std::optional<FirmwareVerification> attention;
  DisplayStreamInfo info;
  bool provider_setup = false;
};

FirmwareStreamCheck RestartAndWatchStream(FirmwareRoutes& s, const Context& ctx, const std::string& job_id,
                                          const std::string& target) {
  SetVerifyStage(s, job_id, fw::kStageRestartingStream);
  // Taken before the start, so a frame sent while StartDisplayStream is still running counts as
  // fresh. Taken afterwards, it could shut out the very frame being waited for.
  const Time t0 = s.host.CurrentTime();
  if (auto started = s.stream.StartDisplayStream(ctx, target); !started) {
    return {FirmwareAttention(kOutcomeStreamRestartAttention, kAttentionStreamRestart), {}, false};
  }
  FirmwareStreamCheck check;
  check.info = s.stream.WaitForFreshDisplayStreamUpTo(ctx, target, t0, kFirmwareStreamWait);
  if (!DisplayStreamHealthyForTarget(&check.info, target)) {
    // A stream that waits for provider setup is no attention case here; whether the picture can
    // still be judged is decided later from the theme's state.
    check.provider_setup = ProviderSetupStreamForTarget(&check.info, target);
    if (!check.provider_setup) check.attention = FirmwareAttention(kOutcomeStreamAttention, kAttentionStream);
  }
  return check;
}

// Pauses the display writer around the theme reactivation.
Status ReactivateForFirmwareRepair(FirmwareRoutes& s, const Context& ctx, const std::string& target,
                                   const std::string& token, const devicemgmt::DeviceHealth& health,
                                   const DisplayStreamInfo& info) {
  // The guard needs its name: an unnamed temporary would be destroyed before the reactivation
  // began. It lasts until the function returns, on the error path too.
  devicemgmt::StreamPause pause(s.host.options().PauseDisplayStream);
  auto result = s.proof.ReactivateCurrentThemeAndWaitForFullRender(ctx, target, token, health, &info);
  if (result.err) return Fail(*result.err);
  return Ok();
}

// Reactivates the theme at once if the baseline health already calls for it. Otherwise it waits
// for a verified render first, and only if that fails does it read health again and reactivate
// from the new state. Each step goes to the diagnostic log, because the caller reduces the
// returned error to a plain no.
Status RepairParkedDisplay(FirmwareRoutes& s, const Context& ctx, const std::string& job_id, const std::string& target,
                           const std::string& token, const devicemgmt::DeviceHealth& health,
                           const DisplayStreamInfo& info) {
  auto note = [&](const std::string& text) { AppendFirmwareUpdateDiagnostic(s, job_id, text); };
  auto err_text = [](const Status& st) { return st ? std::string("<nil>") : st.error().Message(); };
  note("render-repair: baseline " + DescribeRepairRenderState(health));
  if (ActiveThemeNeedsFullRepairRender(health)) {
    Status st = ReactivateForFirmwareRepair(s, ctx, target, token, health, info);
    note("render-repair: reactivated from baseline err=" + err_text(st));
    return st;
  }
  auto waited = s.proof.WaitForVerifiedDisplayRender(ctx, target, token, health, &info);
  if (!waited.err) return Ok();
  note(fmt::format("render-repair: verify failed err={}, health {}", waited.err->Message(),
                   DescribeRepairRenderState(waited.health)));
  // The baseline may be out of date after the wait, so the decision to reactivate rests on a new
  // reading.
  auto fresh = s.guards.deviceClient()->GetHealth(ctx, target, token);
  // When the reading failed, the state shown is that of a default, empty health; the err field
  // tells the two apart.
  note(fmt::format("render-repair: refetched health err={}, {}", fresh ? "<nil>" : fresh.error().Message(),
                   fresh ? DescribeRepairRenderState(*fresh) : DescribeRepairRenderState({})));
  // Without an active theme and a path there is nothing to reactivate. The error returned is the
  // one from the render wait, even if it was the new reading that failed.
  if (!fresh || !fresh->Display.ThemeSpec.Active || TrimSpaceView(fresh->Display.ThemeSpec.Path).empty()) {
    return Fail(*waited.err);
  }
  // Passes the new reading, not the original baseline, as the state to start from.
  Status st = ReactivateForFirmwareRepair(s, ctx, target, token, *fresh, info);
  note("render-repair: reactivated after verify err=" + err_text(st));
  return st;
}

// Loads the configuration again, since it may have changed while the child ran. If loading fails,
// or no loader is set, the caller's copy is used without an error.
runtimeconfig::Config FreshFirmwareConfig(FirmwareRoutes& s, const runtimeconfig::Config& given) {
  if (s.host.deps().loadConfig) {
    if (auto cfg = s.host.deps().loadConfig(s.host.home())) return std::move(*cfg);
  }
  return given;
}

// After a healthy device: the stream restarted and watched, then the picture
// proven by render (true) unless the update's kind skips that proof.
FirmwareVerification VerifyStreamAndRender(
    FirmwareRoutes& s, const Context& ctx, const std::string& job_id, const fw::Job& job, const std::string& target,
    const devicemgmt::DeviceHealth& health,
    const std::function<bool(const devicemgmt::DeviceHealth&, const DisplayStreamInfo&)>& render) {
  // Both callers get here only with a reading that answered ok, so the flag can be set without
  // another check.
  UpdateVerification(s, job_id, [](fw::JobResult& r) { r.HealthVerified = true; });

  FirmwareStreamCheck stream = RestartAndWatchStream(s, ctx, job_id, target);
  // Returning here leaves StreamVerified unset while HealthVerified stays recorded.
  if (stream.attention) return *stream.attention;
  UpdateVerification(s, job_id, [](fw::JobResult& r) { r.StreamVerified = true; });

  // The job here is the snapshot from the start of verification; its theme fields hold the state
  // before the update, which is compared with the health just read.
  const RenderSkip skip = FirmwareUpdateRenderSkip(stream.provider_setup, job, health);
  // Attention is tested before skip, so a doubtful stored theme is not passed over as a harmless
  // skip.
  if (!skip.attention.empty()) {
    SetVerifyStage(s, job_id, fw::kStageVerifyingRender);
    return FirmwareAttention(kOutcomeRenderAttention, skip.attention);
  }
  if (!skip.skip.empty()) {
    // A skip still ends in the plain outcome without attention. RenderSkipped holds the reason and
    // RenderVerified stays unset.
    UpdateVerification(s, job_id, [&](fw::JobResult& r) { r.RenderSkipped = skip.skip; });
    return FirmwareVerification{.outcome = PlainOutcome(job), .attention = ""};
  }
  SetVerifyStage(s, job_id, fw::kStageVerifyingRender);
  if (!render(health, stream.info)) return FirmwareAttention(kOutcomeRenderAttention, kAttentionPicture);
  UpdateVerification(s, job_id, [](fw::JobResult& r) { r.RenderVerified = true; });
  return FirmwareVerification{.outcome = PlainOutcome(job), .attention = ""};
}

}  // namespace

// Standby takes precedence when it names a live theme or is active. A standby path
// "/themes/a.json" gives that path and true; active standby with no path gives an empty path and
// false. Otherwise, inactive standby without a path included, the display's own theme fields are
// used.
LiveThemeState FirmwareUpdateLiveThemeState(const devicemgmt::DeviceHealth& health) {
  if (health.Standby) {
    std::string path = TrimSpace(health.Standby->LiveThemePath);
    if (!path.empty() || health.Standby->Active) {
      // Worked out before the move below, which may leave path empty.
      const bool active = !path.empty();
      return {std::move(path), active};
    }
  }
  return {TrimSpace(health.Display.ThemeSpec.Path), health.Display.ThemeSpec.Active};
}

// True only when nothing hints at a theme: the device is healthy and reports "theme-missing",
// standby is absent or idle without a path, and no spec is active or has a path, hash or render
// error. One leftover value is enough to make it false.
bool FirmwareThemeSetupRequired(const devicemgmt::DeviceHealth& health) {
  const auto& spec = health.Display.ThemeSpec;
  const bool standby_idle =
      !health.Standby || (!health.Standby->Active && TrimSpaceView(health.Standby->LiveThemePath).empty());
  return health.OK && health.Display.ActiveTheme == "theme-missing" && standby_idle && !spec.Active &&
         TrimSpaceView(spec.Path).empty() && TrimSpaceView(spec.Hash).empty() &&
         TrimSpaceView(spec.RenderError).empty();
}

RenderSkip FirmwareUpdateRenderSkip(bool provider_setup_stream, const fw::Job& job,
                                    const devicemgmt::DeviceHealth& health) {
  const LiveThemeState live = FirmwareUpdateLiveThemeState(health);
  const auto& spec = health.Display.ThemeSpec;
  // Needs a missing theme both before the update and now. A theme lost during the update is thus
  // not excused as setup still to be done.
  const bool setup_required = job.themeSetupRequiredBeforeUpdate && FirmwareThemeSetupRequired(health);
  // Intact means the same non-empty path, the same active flag and no render error. An absent
  // RenderOk counts as fine; only an explicit false breaks it.
  const bool intact = !job.themePathBeforeUpdate.empty() && job.themePathBeforeUpdate == live.path &&
                      live.active == job.themeActiveBeforeUpdate && TrimSpaceView(spec.RenderError).empty() &&
                      spec.RenderOk.value_or(true);
  // With "/themes/a.json" before and no live path now, this asks for attention even if the stream
  // is healthy. When the stream waits for provider setup, the theme must be intact or setup must
  // have been due already; having had no path before the update does not count as intact.
  if ((!job.themePathBeforeUpdate.empty() && live.path.empty()) ||
      (provider_setup_stream && !setup_required && !intact)) {
    return {.skip = "", .attention = kAttentionStoredTheme};
  }
  // Comes before the provider case, so if both apply the reason given is theme setup.
  if (setup_required) return {.skip = "theme_setup_required", .attention = ""};
  if (provider_setup_stream) return {.skip = "provider_setup_required", .attention = ""};
  // Both fields empty means that the picture has to be proven by a render.
  return {};
}

// Tells whether the picture on screen is still the one from the baseline, with nothing drawn and
// nothing failed since. Full and partial counts of 3/0 in both readings can pass; 3/0 followed by
// 4/0 cannot. Missing counters give false, because they prove nothing.
bool UnchangedLivePicture(const devicemgmt::DeviceHealth& baseline, const devicemgmt::DeviceHealth& current) {
  if (!baseline.OK || !current.OK) return false;
  const auto& b = baseline.Render;
  const auto& c = current.Render;
  if (!b.FullCount || !b.PartialCount || !c.FullCount || !c.PartialCount) return false;
  if (*b.FullCount != *c.FullCount || *b.PartialCount != *c.PartialCount) return false;
  // Counters can be compared only within one boot: after a restart they might reach the old
  // numbers again by chance.
  if (TrimSpace(baseline.System.BootID) != TrimSpace(current.System.BootID)) return false;
  if (baseline.Display.ThemeSpec.RenderFailures != current.Display.ThemeSpec.RenderFailures) return false;
  const auto& spec = current.Display.ThemeSpec;
  // An active theme must report RenderOk as true, so an absent value is not enough. Without an
  // active theme there must be no render verdict at all.
  if (spec.Active ? spec.RenderOk != std::optional<bool>(true) : spec.RenderOk.has_value()) return false;
  return LiveScreenRenderKind(c.LastKind);
}

std::string DescribeRepairRenderState(const devicemgmt::DeviceHealth& health) {
  const auto& r = health.Render;
  // The counters field starts with whether both counts are present: "counters=true/3/0" is a real
  // reading, while "counters=false/0/0" shows zeros filled in for absent values.
  return fmt::format("ok={} specActive={} specPath={} lastKind={} counters={}/{}/{} needsRepair={}", health.OK,
                     health.Display.ThemeSpec.Active, Quote(TrimSpace(health.Display.ThemeSpec.Path)),
                     Quote(TrimSpace(r.LastKind)), r.FullCount.has_value() && r.PartialCount.has_value(),
                     r.FullCount.value_or(0), r.PartialCount.value_or(0), ActiveThemeNeedsFullRepairRender(health));
}

// The WiFi path, in fixed order: identity, saved target, health, stream, picture. Errors up to the
// saved target fail the job, as does an interrupted health wait; a device that stays unhealthy and
// all later doubts come back as attention.
Result<FirmwareVerification> VerifyFirmwareUpdateResult(FirmwareRoutes& s, const Context& parent,
                                                        const std::string& job_id, const runtimeconfig::Config& given) {
  // The job still runs: its own device requests pass the busy check.
  const Context ctx = devicemgmt::AsFirmwareUpdateRequest(parent);
  // Expected firmware, id and target come from the result already stored in the job, so that must
  // be filled in before this is called.
  const auto job = s.updateJobs.Snapshot(job_id);
  if (!job || !job->Result) return Fail(NewError("firmware update produced no verification result"));
  const std::string firmware = TrimSpace(job->Result->Firmware);
  const std::string device_id = TrimSpace(job->Result->DeviceID);
  const std::string target = TrimSpace(job->Result->Target);
  if (firmware.empty() || device_id.empty() || target.empty()) {
    return Fail(NewError("firmware update result is missing firmware, device id, or target"));
  }
  const runtimeconfig::Config cfg = FreshFirmwareConfig(s, given);
  const std::string token = TrimSpace(cfg.DeviceToken);
  SetVerifyStage(s, job_id, fw::kStageVerifyingFirmware);

  auto hello = s.guards.deviceClient()->GetHello(ctx, target, token);
  if (!hello) {
    // A hello that lacks only its capabilities still carries the id and firmware, which is all
    // that is compared here. Other errors fail the job.
    const auto* partial = As<protocol::HelloWithoutCapabilitiesError>(hello.error());
    if (!partial) return Fail(Wrap("verify installed firmware", hello.error()));
    hello = partial->Hello;
  }
  if (auto same = CheckUpdatedIdentity(device_id, firmware, *hello); !same) return Fail(same.error());
  const std::string observed = TrimSpace(hello->Firmware);
  // Recorded only after the identity check, so Firmware is now the version the device itself
  // reported.
  UpdateVerification(s, job_id, [&](fw::JobResult& r) {
    r.HelloVerified = true;
    r.Target = target;
    r.Firmware = observed;
    r.ObservedFirmware = observed;
  });
  // Saves only if the device answered at another target than the configured one. The update
  // changes that one field on the configuration it is handed, so other settings are not
  // overwritten from cfg.
  if (TrimSpace(cfg.DeviceTarget) != target) {
    auto saved = s.configs.Update([&](runtimeconfig::Config& c) {
      c.DeviceTarget = target;
      return Ok();
    });
    if (!saved) return Fail(Wrap("save rediscovered Glowdeck target", saved.error()));
  }

  SetVerifyStage(s, job_id, fw::kStageVerifyingHealth);
  auto healthy = WaitForHealthyDevice(s, ctx, [&] { return s.guards.deviceClient()->GetHealth(ctx, target, token); });
  if (!healthy) return Fail(healthy.error());
  // The outer Result is a success here; the empty optional means that the window passed without an
  // ok answer.
  if (!*healthy) return FirmwareAttention(kOutcomeHealthAttention, kAttentionHealth);
  return VerifyStreamAndRender(s, ctx, job_id, *job, target, **healthy,
                               [&](const devicemgmt::DeviceHealth& health, const DisplayStreamInfo& stream) {
                                 // Drops the error: a failed repair means attention, not a failed
                                 // job, and the details are already in the diagnostic log.
                                 return RepairParkedDisplay(s, ctx, job_id, target, token, health, stream).has_value();
                               });
}

// Same order as the WiFi path, but the device is found through its Cable hello and the picture is
// only waited for, with no theme reactivation.
Result<FirmwareVerification> VerifyCableFirmwareUpdateResult(FirmwareRoutes& s, const Context& parent,
                                                             const std::string& job_id,
                                                             const runtimeconfig::Config& given) {
  const Context ctx = devicemgmt::AsFirmwareUpdateRequest(parent);
  const auto job = s.updateJobs.Snapshot(job_id);
  if (!job || !job->Result) return Fail(NewError("firmware update produced no verification result"));
  const std::string firmware = TrimSpace(job->Result->Firmware);
  const std::string device_id = TrimSpace(job->Result->DeviceID);
  // The stored target must be the public Cable name; the actual port is looked up below and never
  // written to the job.
  if (firmware.empty() || device_id.empty() || !devicemgmt::SamePublicTarget(job->Result->Target, kCableFirmwareTarget)) {
    return Fail(NewError("cable firmware update result is missing firmware, device id, or target"));
  }
  const runtimeconfig::Config cfg = FreshFirmwareConfig(s, given);
  SetVerifyStage(s, job_id, fw::kStageVerifyingFirmware);
  auto found = s.guards.devices().CableDevice(ctx, CableHelloMatchesConfig, cfg);
  if (!found) return Fail(Wrap("verify installed Cable firmware", found.error()));
  if (auto same = CheckUpdatedIdentity(device_id, firmware, found->Hello); !same) return Fail(same.error());
  const std::string observed = TrimSpace(found->Hello.Firmware);
  UpdateVerification(s, job_id, [&](fw::JobResult& r) {
    r.HelloVerified = true;
    r.Target = kCableFirmwareTarget;
    r.Firmware = observed;
    r.ObservedFirmware = observed;
  });
  // Switches the saved connection to Cable only after the identity check, and not at all if the
  // mode is Cable already. A failed save fails the job.
  if (runtimeconfig::NormalizeConnectionMode(cfg.ConnectionMode) != "cable") {
    if (auto saved = s.guards.deviceAccess().SaveCableSelection(cfg.DeviceToken, found->Hello); !saved) {
      return Fail(Wrap("save verified Cable connection", saved.error()));
    }
  }
  // Ends before the health wait, so the stream is not restarted from here either, and only
  // HelloVerified is set.
  if (!protocol::HasFeature(found->Hello, "cable-health-v1")) {
    return FirmwareAttention(kOutcomeRenderAttention, kAttentionCablePicture);
  }

  SetVerifyStage(s, job_id, fw::kStageVerifyingHealth);
  const std::string port = found->Port;
  const std::string hello_id = found->Hello.DeviceID;
  auto healthy = WaitForHealthyDevice(s, ctx, [&]() -> Result<devicemgmt::DeviceHealth> {
    // A replaced reader, such as the one the test fixture sets, goes before the device manager's
    // own.
    if (s.host.deps().readCableHealth) return s.host.deps().readCableHealth(ctx, port, hello_id);
    return s.guards.devices().ReadCableDeviceHealth(ctx, port, hello_id);
  });
  if (!healthy) return Fail(healthy.error());
  if (!*healthy) return FirmwareAttention(kOutcomeHealthAttention, kAttentionHealth);
  return VerifyStreamAndRender(
      s, ctx, job_id, *job, kCableFirmwareTarget, **healthy,
      [&](const devicemgmt::DeviceHealth& health, const DisplayStreamInfo& stream) {
        auto waited = s.proof.WaitForVerifiedCableDisplayRender(ctx, port, hello_id, health, &stream);
        if (!waited.err) return true;
        // Unmoved counters alone are not held against the device: if it is still on the same boot
        // with the same live picture and no new render failure, the render counts as proven. Other
        // errors from the wait, and any difference from the baseline, give false.
        const bool unchanged =
            Is(*waited.err, ErrRenderCountersDidNotAdvance()) && UnchangedLivePicture(health, waited.health);
        if (!unchanged) return false;
        AppendFirmwareUpdateDiagnostic(s, job_id, "render: live picture unchanged since the stream restart");
        return true;
      });
}

}  // namespace glowdeck::companionapi
