/*
 * Flashes a released firmware image onto the device at a given serial port and records what is
 * needed to roll back. RunUpgradeWith fills in absent dependencies, checks options, environment
 * and home directory, and only then opens the service recovery step around
 * UpgradeWithServiceStopped. That function saves the known-good state first, then downloads, runs
 * the guards, flashes, reads the device again and saves the finished upgrade. The order matters: a
 * failure before the flash step leaves the firmware as it was, and a failure during it still finds
 * the known-good state on disk. Outside access mostly goes through UpgradeDeps, so callers can
 * replace it.
 */
#include "upgrade.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "command_error.hpp"
#include "errcode/errcode.hpp"
#include "firmwareupdate/flash_tools.hpp"
#include "options.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "setup_steps.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::cli {
namespace {

// Protocol assumed for the check before flashing, when the new firmware cannot yet be asked. After
// the flash the check uses the protocol the device reports.
constexpr int64_t kUpgradeGuardProtocol = 1;

// Values as the user typed them. The port, environment and version are trimmed or normalized where
// they are used, and the resolved environment travels separately from firmware_env.
struct UpgradeOptions {
  std::string port;
  std::string firmware_env;
  std::string target_version;
  std::string repo;
  bool skip_version_guard = false;
};

// The repository default is passed in because it comes from the dependencies. An absent --port is
// not rejected here: it stays empty and goes on to resolvePort.
Result<UpgradeOptions> ParseUpgradeOptions(const Args& args, Io& io, const std::string& default_repo) {
  UpgradeOptions o;
  OptionSet set("upgrade", io.err);
  set.String(&o.port, "port", "", "required explicit serial recovery port");
  set.String(&o.firmware_env, "firmware-env", setup::kDefaultFirmwareEnv, "PlatformIO environment to flash");
  set.String(&o.target_version, "target-firmware-version", "",
             "target firmware semver/release version (default: latest firmware manifest)");
  set.String(&o.repo, "repo", default_repo, "GitHub repository for release firmware assets");
  set.Bool(&o.skip_version_guard, "skip-version-guard", false, "skip companion/firmware compatibility guard");
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  return o;
}

// Fills only the hooks the caller left empty, so a caller may replace a single one and keep the
// rest. The service member is not touched here; it goes to the launch agent step as given.
void FillUpgradeDeps(UpgradeDeps& d) {
  if (!d.homeDir) d.homeDir = runtimepaths::UserHomeDir;
  if (!d.resolvePort) d.resolvePort = [](const std::string& port) { return usb::ResolvePort(port); };
  if (!d.closeSender) d.closeSender = usb::CloseDefaultSender;
  if (!d.readHello) d.readHello = [](const std::string& port) { return usb::ReadDeviceHello(port); };
  if (!d.ensurePortFree) {
    d.ensurePortFree = [](const Context& ctx, const std::string& port) {
      return firmwareupdate::EnsureSerialPortNotBusy(ctx, port);
    };
  }
  if (!d.fetchLatestRelease || !d.downloadRelease) {
    // One client serves both release hooks. Each lambda holds a shared pointer to it, so it lives
    // as long as either hook, and none is made when the caller supplied both.
    auto client = std::make_shared<firmwareupdate::ReleaseClient>();
    if (!d.fetchLatestRelease) {
      d.fetchLatestRelease = [client](const Context& ctx, std::string_view repo) {
        return client->FetchLatestReleaseVersion(ctx, repo);
      };
    }
    if (!d.downloadRelease) {
      d.downloadRelease = [client](const Context& ctx, std::string_view home, std::string_view repo,
                                   std::string_view tag, std::string_view version, std::string_view env) {
        return client->DownloadReleaseFirmware(ctx, home, repo, tag, version, env);
      };
    }
  }
  if (!d.loadReleaseState) d.loadReleaseState = [](std::string_view home) { return firmwareupdate::LoadReleaseState(home); };
  if (!d.saveReleaseState) {
    d.saveReleaseState = [](std::string_view home, const firmwareupdate::ReleaseState& state) {
      return firmwareupdate::SaveReleaseState(home, state);
    };
  }
  if (!d.snapshotCompanion) {
    d.snapshotCompanion = [](std::string_view home) { return firmwareupdate::SnapshotInstalledCompanionBinary(home); };
  }
  if (!d.pruneCompanionSnapshots) {
    d.pruneCompanionSnapshots = [](std::string_view home, std::string_view known_good) {
      return firmwareupdate::PruneCompanionSnapshots(home, known_good);
    };
  }
  if (!d.flash) {
    d.flash = [](const Context& ctx, const std::string& port, const std::string& image, const std::string& env) {
      return firmwareupdate::FlashReleaseFirmwareImage(ctx, port, image, env);
    };
  }
  if (!d.places) d.places = firmwareupdate::CurrentKnownGoodPlaces;
  if (!d.companionVersion) d.companionVersion = [] { return buildinfo::ShownVersion(); };
  if (!d.defaultRepo) d.defaultRepo = [] { return firmwareupdate::ReleaseSettingsFromEnvironment().maker_repo; };
  if (d.clock == nullptr) d.clock = &SystemClock();
}

// Gives failures one shape: the step's name, a code, the cause and, where there is one, a hint for
// the user.
Error UpgradeError(std::string op, errcode::Code code, Error err, std::string hint = {}) {
  return NewCommandError(std::move(op), std::move(code), std::move(err), std::move(hint));
}

// The work between the service stop and its restart.
Status UpgradeWithServiceStopped(const UpgradeOptions& o, const std::string& env, const std::string& home,
                                 UpgradeDeps& d, Io& io) {
  const Context ctx = Context::Background();
  // The result is checked only after the sender is closed, so the sender is released on the
  // failure path too and does not hold the port during the busy check.
  auto port = d.resolvePort(TrimSpace(o.port));
  d.closeSender();
  if (!port) return Fail(UpgradeError("resolve-port", errcode::kUpgradeResolvePort, port.error()));
  if (auto free = d.ensurePortFree(ctx, *port); !free) {
    return Fail(UpgradeError("preflight-port-busy", errcode::kUpgradePortBusy, free.error(),
                             fmt::format("stop daemons/monitors using {} and retry", *port)));
  }
  auto repo = firmwareupdate::NormalizeReleaseRepo(o.repo);
  if (!repo) {
    return Fail(UpgradeError("resolve-release-repo", errcode::kUpgradeFlashFirmware, repo.error(),
                             "pass --repo owner/name"));
  }

  // With no requested version, version stays empty and only tag is set from the latest release.
  // The real version is then read from the downloaded artifact. A request that normalizes to 1.4.0
  // gives the tag v1.4.0.
  std::string version;
  std::string tag;
  if (!TrimSpaceView(o.target_version).empty()) {
    version = firmwareupdate::NormalizeReleaseVersion(o.target_version);
    tag = "v" + version;
  } else {
    auto latest = d.fetchLatestRelease(ctx, *repo);
    if (!latest) {
      return Fail(UpgradeError("resolve-target-firmware-version", errcode::kUpgradeFlashFirmware, latest.error(),
                               "check network access or pass --target-firmware-version for a known release"));
    }
    tag = latest->first;
    io.out << fmt::format("latest release: {}\n", latest->second);
  }

  std::string companion = TrimSpace(d.companionVersion());
  // A build without a version still needs something the guard can compare, so it counts as 0.0.0.
  if (companion.empty()) companion = "0.0.0";

  // A device that does not answer may be the very one that needs new firmware, so a failed hello
  // is printed and the upgrade goes on. The cost is that the hardware guard below has no board to
  // compare.
  auto hello = d.readHello(*port);
  d.closeSender();
  if (hello) {
    io.out << fmt::format("device hello: board={} firmware={} protocol={}\n", hello->Board, hello->Firmware,
                          hello->ProtocolVersion);
  } else {
    io.out << fmt::format("device hello: unavailable ({})\n", hello.error().Message());
  }

  auto state = d.loadReleaseState(home);
  if (!state) return Fail(UpgradeError("load-release-state", errcode::kUpgradeStateWrite, state.error()));
  auto snapshot = d.snapshotCompanion(home);
  if (!snapshot) {
    return Fail(UpgradeError("snapshot-companion", errcode::kUpgradeSnapshotCompanion, snapshot.error()));
  }
  // An empty path means there is no snapshot to record. The companion fields loaded from the
  // earlier state are then kept.
  if (!snapshot->path.empty()) {
    io.out << fmt::format("last-known-good companion snapshot: {}\n", snapshot->path);
    state->LastKnownGood.CompanionBinary = snapshot->path;
    state->LastKnownGood.CompanionVersion = snapshot->version;
  }
  firmwareupdate::RefreshLastKnownGoodFirmware(&*state, d.places(), {});
  // One reading of the clock is used for both fields, so the capture time and the state's update
  // time agree exactly.
  const std::string captured = FormatRFC3339(d.clock->Now());
  state->LastKnownGood.FirmwareEnv = env;
  state->LastKnownGood.CapturedAtUTC = captured;
  state->UpdatedAtUTC = captured;
  // Saved before the download and the flash, so the known-good entry is on disk if either fails.
  // If it cannot be saved, the upgrade stops here with the device unchanged.
  if (auto saved = d.saveReleaseState(home, *state); !saved) {
    return Fail(UpgradeError("save-release-state", errcode::kUpgradeStateWrite, saved.error()));
  }
  // Only once the state names the known-good snapshot, so it is never the
  // one removed.
  if (auto pruned = d.pruneCompanionSnapshots(home, state->LastKnownGood.CompanionBinary); !pruned) {
    // Leftover snapshots only take up space and the state is already saved, so this does not stop
    // the upgrade.
    io.out << fmt::format("warning: removing old companion snapshots failed: {}\n", pruned.error().Message());
  }

  io.out << fmt::format("upgrade: port={} firmware_env={} target_firmware={} release={} repo={}\n", *port, env,
                        version, tag, *repo);
  // Flushed so that the plan is visible while the download runs.
  io.out.flush();
  auto download = d.downloadRelease(ctx, home, *repo, tag, version, env);
  if (!download) {
    return Fail(UpgradeError("download-release-firmware", errcode::kUpgradeFlashFirmware, download.error(),
                             "verify the GitHub release contains firmware artifacts and checksums, then retry "
                             "upgrade"));
  }
  // Taken from the artifact and not from the option, which may be empty. The guard and the saved
  // record both use this value.
  const std::string target = firmwareupdate::NormalizeReleaseVersion(download->artifact.FirmwareVersion);

  if (o.skip_version_guard) {
    io.out << "version guard: skipped (--skip-version-guard)\n";
  } else {
    // Runs after the download because the exact firmware version is known only then, but before
    // the flash. A version that cannot be parsed is an error here, unlike after the flash.
    auto compat = versioning::IsCompatible(companion, target, kUpgradeGuardProtocol);
    if (!compat) return Fail(UpgradeError("version-guard-parse", errcode::kUpgradeVersionGuard, compat.error()));
    if (!compat->compatible) {
      return Fail(UpgradeError(
          "version-guard", errcode::kUpgradeVersionGuard,
          Errorf("companion {} is incompatible with target firmware {} (env={})", companion, target, env),
          "pick a compatible firmware target/version or install matching companion version"));
    }
    io.out << fmt::format("version guard: ok (rule={} companion={} firmware={} protocol={})\n", compat->rule,
                          companion, target, kUpgradeGuardProtocol);
  }
  io.out << fmt::format("release firmware: {} manifest={} sha256={}\n", download->image_path,
                        download->manifest_path, download->artifact.SHA256);

  // This check is not lifted by --skip-version-guard. Names are compared trimmed and in lower
  // case, so " Board-A" matches "board-a". It is passed over when there was no hello or when
  // either side names no board.
  if (hello) {
    const std::string device_board = TrimLower(hello->Board);
    const std::string release_board = TrimLower(download->artifact.Board);
    if (!device_board.empty() && !release_board.empty() && device_board != release_board) {
      return Fail(UpgradeError("hardware-guard", errcode::kUpgradeVersionGuard,
                               Errorf("device board {} is incompatible with release firmware board {}",
                                      Quote(device_board), Quote(release_board)),
                               "choose a matching --firmware-env for the connected Glowdeck hardware"));
    }
  }

  io.out.flush();
  // The first step that changes the device. The port must be free by now, which is why the sender
  // was closed after the hello above.
  if (auto flashed = d.flash(ctx, *port, download->image_path, env); !flashed) {
    return Fail(UpgradeError("flash-release-firmware", errcode::kUpgradeFlashFirmware, flashed.error(),
                             fmt::format("ensure no process holds {}, install PlatformIO CLI if missing, then "
                                         "rerun upgrade",
                                         *port)));
  }
  io.out << "firmware flash: ok\n";

  // The flash has already succeeded, so a device that does not answer yet does not fail the
  // upgrade. The board is then recorded as empty and the second version check is left out.
  auto after = d.readHello(*port);
  d.closeSender();
  std::string board_after;
  if (after) {
    board_after = after->Board;
    io.out << fmt::format("post-upgrade hello: board={} firmware={} protocol={}\n", after->Board, after->Firmware,
                          after->ProtocolVersion);
    if (!o.skip_version_guard && !TrimSpaceView(after->Firmware).empty()) {
      auto compat = versioning::IsCompatible(companion, after->Firmware, after->ProtocolVersion);
      if (!compat) {
        // Only a warning, since the new firmware is already on the device and an unreadable
        // version does not prove a mismatch.
        io.out << fmt::format("post-upgrade version guard: warning (unable to parse device firmware version {}: {})\n",
                              Quote(after->Firmware), compat.error().Message());
      } else if (!compat->compatible) {
        // Returns before LastUpgrade is written, so the state keeps its previous upgrade entry
        // along with the known-good data saved before the flash.
        return Fail(UpgradeError("post-upgrade-version-guard", errcode::kUpgradeVersionGuard,
                                 Errorf("device firmware {} (protocol={}) is incompatible with companion {}",
                                        after->Firmware, after->ProtocolVersion, companion),
                                 "rollback with `tallymeter-display rollback` or flash a compatible firmware image"));
      } else {
        io.out << fmt::format("post-upgrade version guard: ok (rule={})\n", compat->rule);
      }
    }
  }

  // Read again because the download and flash take time. The known-good capture time keeps its
  // earlier value.
  const std::string upgraded = FormatRFC3339(d.clock->Now());
  // FirmwareVersion is the artifact's version, not the one the device reported. DeviceBoard comes
  // from the hello after the flash and may be empty.
  state->LastUpgrade = {.CompanionVersion = companion,
                        .FirmwareVersion = target,
                        .FirmwareEnv = env,
                        .Port = *port,
                        .DeviceBoard = board_after,
                        .UpgradedAtUTC = upgraded};
  state->UpdatedAtUTC = upgraded;
  // A failure here is reported as an error although the new firmware is already running on the
  // device or at least flashed.
  if (auto saved = d.saveReleaseState(home, *state); !saved) {
    return Fail(UpgradeError("save-release-state", errcode::kUpgradeStateWrite, saved.error()));
  }
  io.out << "upgrade complete\nrollback path ready: `tallymeter-display rollback`\n";
  return Ok();
}

}  // namespace

Status RunUpgrade(const Args& args, Io& io) { return RunUpgradeWith(args, io, {}); }

Status RunUpgradeWith(const Args& args, Io& io, UpgradeDeps deps) {
  // Must come before parsing, because the default for --repo is read through a dependency.
  FillUpgradeDeps(deps);
  auto o = ParseUpgradeOptions(args, io, deps.defaultRepo());
  if (!o) return Fail(o.error());
  std::string requested = TrimSpace(o->firmware_env);
  // Covers an environment given as blanks only: "  " trims to nothing and falls back to the
  // default.
  if (requested.empty()) requested = setup::kDefaultFirmwareEnv;
  const std::optional<std::string> env = setup::ResolveFirmwareEnvironment(requested);
  if (!env) {
    return Fail(UpgradeError(
        "resolve-firmware-env", errcode::kUpgradeVersionGuard,
        Errorf("unsupported firmware env {} (supported: esp8266_smalltv_st7789, lilygo_t_display_s3)",
               Quote(requested))));
  }
  auto home = deps.homeDir();
  if (!home) return Fail(UpgradeError("resolve-home", errcode::kUpgradeStateWrite, home.error()));

  // Options, environment and home directory are checked above, so a mistyped command returns
  // without the service being touched.
  const LaunchAgentFinish finish = BeginUpgradeLaunchAgentRecovery(*home, deps.service);
  // The work returns a Status on success and on its failures alike, so finish is called in both
  // cases, and what it returns is the command's result.
  return finish(UpgradeWithServiceStopped(*o, *env, *home, deps, io));
}

}  // namespace glowdeck::cli
