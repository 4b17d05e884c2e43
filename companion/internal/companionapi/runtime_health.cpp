// GET /v1/runtime-health and the update hold: the desktop shell and the
// service commands ask who runs and whether it is busy, and ask it to stay
// still for a minute while they replace themselves.
#include "companionapi/busy_gate.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"

namespace glowdeck::companionapi {

void Server::HandleRuntimeHealth(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  RuntimeHealthResponse answer;
  answer.OK = true;
  answer.DisplayWriter = displayWriter();
  answer.UpdateInProgress = gate_.FirmwareUpdateInstalling();
  answer.UpdateHoldRefusals = gate_.UpdateHoldRefusals();
  answer.Companion.Version = CompanionVersion();
  answer.Companion.App = CurrentCompanionAppInfo(InstallationMode());
  answer.Companion.Runtime = CurrentCompanionRuntimeInfo();
  WriteJSON(res, 200, answer);
}

void Server::HandleRuntimeUpdateHold(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  UpdateHoldRequest body;
  if (!DecodeOptionalJSON(req, res, body)) return;
  if (body.Release) {
    gate_.ReleaseUpdateHold();
    WriteJSON(res, 200, OKResponse{});
    return;
  }
  switch (gate_.ClaimUpdateHold()) {
    case DeviceBusyGate::HoldClaim::kFirmwareBusy:
      if (deps_.warn) deps_.warn("Glowdeck update hold refused: a firmware update owns this runtime");
      WriteError(res, 409, kFirmwareBusyCode, kFirmwareBusyMessage, "Wait for the update to finish.");
      return;
    case DeviceBusyGate::HoldClaim::kThemeBusy:
      if (deps_.warn) deps_.warn("Glowdeck update hold refused: a theme install owns this runtime");
      WriteError(res, 409, kThemeBusyCode, kThemeBusyMessage, "Wait for it to finish.");
      return;
    case DeviceBusyGate::HoldClaim::kClaimed:
      break;
  }
  WriteJSON(res, 200, OKResponse{});
}

}  // namespace glowdeck::companionapi
