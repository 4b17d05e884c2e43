// GET /v1/runtime-health and the update hold: the desktop shell and the
// service commands ask who runs and whether it is busy, and ask it to stay
// still for a minute while they replace themselves.
#include <chrono>

#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr Duration kUpdateHoldTime = std::chrono::seconds(60);

constexpr std::string_view kFirmwareBusyCode = "firmware_update_in_progress";
constexpr std::string_view kFirmwareBusyMessage = "Glowdeck update is still running.";
constexpr std::string_view kThemeBusyCode = "theme_install_in_progress";
constexpr std::string_view kThemeBusyMessage = "A theme or screensaver is still being installed.";

}  // namespace

bool Server::FirmwareUpdateInstalling() const {
  return deps.firmwareUpdateInstalling && deps.firmwareUpdateInstalling();
}

bool Server::UpdateHoldActive() const { return !IsZero(updateHoldUntil) && CurrentTime() < updateHoldUntil; }

bool Server::RejectBusyDevice(Response& res, std::string_view next_action) {
  if (FirmwareUpdateInstalling()) {
    WriteError(res, 409, kFirmwareBusyCode, kFirmwareBusyMessage, next_action);
    return true;
  }
  return RejectActiveThemeInstall(res);
}

bool Server::RejectActiveThemeInstall(Response& res) {
  if (!themeInstallActive.load()) return false;
  WriteError(res, 409, kThemeBusyCode, kThemeBusyMessage, "Wait for it to finish, then try again.");
  return true;
}

std::string Server::TryStartThemeInstall() {
  std::lock_guard lock(firmwareUpdateStartMu);
  if (UpdateHoldActive()) return "mac_app_restarting";
  if (firmwareUpdateActive.load() || FirmwareUpdateInstalling()) return "firmware_update_in_progress";
  bool idle = false;
  if (!themeInstallActive.compare_exchange_strong(idle, true)) return "theme_install_in_progress";
  return "";
}

void Server::FinishThemeInstall() { themeInstallActive.store(false); }

void Server::HandleRuntimeHealth(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  RuntimeHealthResponse answer;
  answer.OK = true;
  answer.DisplayWriter = displayWriter();
  answer.UpdateInProgress = FirmwareUpdateInstalling();
  answer.UpdateHoldRefusals = updateHoldRefusals.load();
  answer.Companion.Version = CompanionVersion();
  answer.Companion.App = CurrentCompanionAppInfo(installationMode);
  answer.Companion.Runtime = CurrentCompanionRuntimeInfo();
  WriteJSON(res, 200, answer);
}

void Server::HandleRuntimeUpdateHold(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  UpdateHoldRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  std::lock_guard lock(firmwareUpdateStartMu);
  if (body.Release) {
    updateHoldUntil = Time{};
    WriteJSON(res, 200, OKResponse{});
    return;
  }
  if (FirmwareUpdateInstalling()) {
    ++updateHoldRefusals;
    if (deps.warn) deps.warn("Glowdeck update hold refused: a firmware update owns this runtime");
    WriteError(res, 409, kFirmwareBusyCode, kFirmwareBusyMessage, "Wait for the update to finish.");
    return;
  }
  if (themeInstallActive.load()) {
    ++updateHoldRefusals;
    if (deps.warn) deps.warn("Glowdeck update hold refused: a theme install owns this runtime");
    WriteError(res, 409, kThemeBusyCode, kThemeBusyMessage, "Wait for it to finish.");
    return;
  }
  // Each claim runs 60 s from itself.
  updateHoldUntil = CurrentTime() + kUpdateHoldTime;
  WriteJSON(res, 200, OKResponse{});
}

}  // namespace glowdeck::companionapi
