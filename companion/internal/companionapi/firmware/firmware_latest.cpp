// GET /v1/updates/latest: whether the Glowdeck's firmware is current, from
// the live release manifest. Every outcome is a 200 answer whose status
// says what happened.
#include <fmt/format.h>

#include "base/text.hpp"
#include "companionapi/devices/device_routes.hpp"
#include "companionapi/firmware/firmware_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/status.hpp"
#include "daemon/firmware_check.hpp"
#include "devicemgmt/manager.hpp"
#include "firmwareupdate/release.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr char kLatestUpdateAvailable[] = "update_available";
constexpr char kLatestFirmwareUpdateAvailable[] = "Firmware update available.";

// The manifest's address: the environment, else the build's default (none
// unless a deployment names one: the check then fails).
std::string FirmwareManifestURL(FirmwareRoutes& s) {
  // Trimmed first, so a variable set to spaces counts as unset.
  std::string url = TrimSpace(s.host.deps().getenv(kFirmwareManifestURLEnv));
  return url.empty() ? std::string(daemon::BuildFirmwareManifestURL()) : url;
}

// Fetches and decodes the manifest within a time and a size limit. No address, a transport error,
// a status other than success, an oversized body and bad JSON all come back as errors, which the
// handler turns into one and the same "check_failed" answer.
Result<FirmwareManifest> FetchFirmwareReleaseManifest(FirmwareRoutes& s, const Context& parent) {
  const std::string url = FirmwareManifestURL(s);
  if (url.empty()) return Fail(NewError("firmware manifest address is not set"));
  auto [ctx, cancel] = WithTimeout(parent, kFirmwareManifestLimit);
  httpclient::Request request;
  request.url = url;
  request.headers.Set("Accept", "application/json");
  request.ctx = ctx;
  request.max_body_bytes = kFirmwareManifestBytes;
  // A public file that carries no token, which release hosts serve through a
  // redirect: it goes through the release client (redirects followed, http
  // and https only, at most 10), not the device client, which follows none.
  auto reply = firmwareupdate::ReleaseHTTPClient()->Do(std::move(request));
  cancel();
  if (!reply) return Fail(reply.error());
  if (!reply->Success()) return Fail(Errorf("firmware manifest status {}", reply->status));
  // Checked before decoding: a cut-off body would otherwise turn up as a confusing JSON error.
  if (reply->body_truncated) return Fail(NewError("firmware manifest is larger than 1 MiB"));
  return record::Unmarshal<FirmwareManifest>(reply->body);
}

// The rescue marker's target when a half-written board of this board and
// firmware waits on a port and the saved image is intact.
std::optional<std::string> CachedRescueTarget(const Context& ctx, FirmwareRoutes& s, std::string_view board,
                                              std::string_view firmware) {
  // The checks are all vetoes: any one that fails returns nullopt, and the caller goes on with the
  // normal release check. No marker means nothing else is looked at.
  auto marker = firmwareupdate::LoadRescueMarker(s.host.home(), s.host.CurrentTime());
  if (!marker) return std::nullopt;
  const auto port = s.guards.devices().RescueMarkerPortProbed(ctx, RescueMarkerViewOf(*marker));
  if (!port.Found) return std::nullopt;
  if (TrimSpaceView(marker->ChipMAC).empty()) return std::nullopt;
  // The board is compared without regard to case, the firmware exactly after trimming, so the
  // marker must be about the very version the client asks for.
  if (!EqualFold(TrimSpaceView(marker->Board), TrimSpaceView(board))) return std::nullopt;
  if (TrimSpaceView(marker->Firmware) != TrimSpaceView(firmware)) return std::nullopt;
  if (!firmwareupdate::RescueImageIntact(*marker)) return std::nullopt;
  // The port is asked for a hello only while no update is running and only if the marker's port
  // has not moved. A failed hello does not veto: silence is what a half-written board gives.
  const bool idle = !s.gate.FirmwareUpdateRunning();
  if (s.guards.devices().readCableHello && idle && !port.Moved) {
    if (auto hello = s.guards.devices().readCableHello(ctx, port.Port)) {
      // A healthy device answers on that port: nothing to rescue.
      if (!TrimSpaceView(hello->DeviceID).empty() || !TrimSpaceView(hello->Firmware).empty()) return std::nullopt;
    }
  }
  std::string target = TrimSpace(marker->TargetFirmware);
  auto target_version = versioning::ParseSemVer(target);
  auto installed = versioning::ParseSemVer(TrimSpaceView(firmware));
  // The target must be strictly newer than the installed version. With 1.4.0 installed, a target
  // of 1.5.0 is offered, while 1.4.0, 1.3.9 or a text that does not parse is not.
  if (!target_version || !installed || target_version->Compare(*installed) <= 0) return std::nullopt;
  return target;
}

}  // namespace

// Goes through the manifest once and keeps the best so far. For versions 1.2.0, "beta", 1.10.0 and
// 1.10.0 of one board, "beta" is skipped and the first 1.10.0 wins, since parts compare as numbers
// and an equal version does not replace it.
std::optional<FirmwareManifestArtifact> LatestFirmwareArtifactForBoard(const FirmwareManifest& manifest,
                                                                       std::string_view board) {
  const std::string key = TrimLower(board);
  std::optional<FirmwareManifestArtifact> best;
  std::optional<versioning::SemVer> best_version;
  for (const auto& artifact : manifest.Artifacts) {
    if (TrimLower(artifact.Board) != key) continue;
    auto version = versioning::ParseSemVer(TrimSpaceView(artifact.FirmwareVersion));
    if (!version) continue;
    if (!best_version || version->Compare(*best_version) > 0) {
      best = artifact;
      best_version = *version;
    }
  }
  return best;
}

// Settles board and installed version first, from the query or, in cable mode, from the device,
// and only then fetches the manifest. Each exit goes through reply, which fills in the shared
// fields.
void HandleFirmwareLatest(FirmwareRoutes& s, Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  std::string board = TrimSpace(req.query("board"));
  std::string firmware = TrimSpace(req.query("firmware"));
  FirmwareLatestResponse answer{.CheckedAt = FormatRFC3339(s.host.CurrentTime())};
  // Captures by reference, so it reports firmware as it stands at the call, including a version
  // taken from the cable hello further down.
  auto reply = [&](std::string status, std::string message) {
    answer.InstalledFirmware = firmware;
    answer.Status = std::move(status);
    answer.Message = std::move(message);
    WriteJSON(res, 200, answer);
  };

  const bool rescue = req.query("rescue") == "1";
  if (rescue) {
    // Without a usable rescue target the request falls through to the normal check with the
    // query's board and firmware.
    if (auto target = CachedRescueTarget(req.context(), s, board, firmware)) {
      answer.LatestFirmware = *target;
      answer.UpdateAvailable = true;
      reply(kLatestUpdateAvailable, kLatestFirmwareUpdateAvailable);
      return;
    }
  }

  // A config that cannot be read is no error here: the check goes on with the query's values. A
  // rescue request skips this block too, as a half-written board has no hello to offer.
  if (auto cfg = s.configs.Read();
      cfg && !rescue && runtimeconfig::NormalizeConnectionMode(cfg->ConnectionMode) == "cable") {
    std::optional<protocol::DeviceHello> hello;
    // The hello already at hand is preferred, if it belongs to the configured device; the port is
    // asked only when there is none.
    if (s.host.deps().currentCableHello) {
      auto [current, ok] = s.host.deps().currentCableHello();
      if (ok && CableHelloMatchesConfig(cfg->DeviceID, current)) hello = std::move(current);
    }
    if (!hello) {
      // The session is entered before the look for a running install and held during the device
      // query. While an install runs the port is left alone, and hello stays empty.
      DeviceBusyGate::Session start = s.gate.Enter();
      if (!ActiveFirmwareUpdateJob(s)) {
        if (auto found = s.guards.devices().CableDevice(req.context(), CableHelloMatchesConfig, *cfg))
          hello = std::move(found->Hello);
      }
    }
    if (hello) {
      // In cable mode the device's own values replace those of the query, which may be stale.
      board = TrimSpace(hello->Board);
      firmware = TrimSpace(hello->Firmware);
      if (!protocol::HasFeature(*hello, "cable-transfer-v1")) {
        reply("unsupported", "Firmware updates are not supported for this Glowdeck over Cable.");
        return;
      }
    } else {
      // Clearing the board leads to the missing_device_info answer below. Otherwise the query's
      // values would be checked although the cable device did not confirm them.
      board.clear();
    }
  }

  if (board.empty() || firmware.empty()) {
    reply("missing_device_info", "Glowdeck update info is not available yet.");
    return;
  }
  // Parsed before the fetch, so an unusable installed version costs no network request.
  auto installed = versioning::ParseSemVer(firmware);
  if (!installed) {
    reply("check_failed", fmt::format("Installed firmware version {} is not a valid version.", Quote(firmware)));
    return;
  }
  auto manifest = FetchFirmwareReleaseManifest(s, req.context());
  if (!manifest) {
    reply("check_failed", "Firmware check failed.");
    return;
  }
  // Set before the board is looked up, so a no_board_release answer still names the release that
  // was read.
  answer.Release = manifest->Release;
  auto artifact = LatestFirmwareArtifactForBoard(*manifest, board);
  if (!artifact) {
    reply("no_board_release", "No update is available for this Glowdeck.");
    return;
  }
  answer.LatestFirmware = TrimSpace(artifact->FirmwareVersion);
  auto newest = versioning::ParseSemVer(answer.LatestFirmware);
  // Only a strictly newer version counts. With 1.5.0 installed and 1.4.0 in the manifest the
  // answer is "current", with latestFirmware still showing 1.4.0, so a downgrade is not offered.
  if (newest && newest->Compare(*installed) > 0) {
    answer.UpdateAvailable = true;
    // The manifest's own text for this artifact wins over the standard one; a blank text counts as
    // none.
    std::string message = TrimSpace(artifact->Message);
    reply(kLatestUpdateAvailable, message.empty() ? kLatestFirmwareUpdateAvailable : message);
    return;
  }
  reply("current", "Firmware is up to date.");
}

}  // namespace glowdeck::companionapi
