// The route table. Every route of the API is registered here, in table
// order, by the subsystem that owns it; a subsystem that is not built yet
// has no lines here, so its paths answer as unknown. Setup-step routes get
// their recorder from their path (setup_step.cpp). A route that reads a
// body says so here, with its methods and limit; the serve loop reads no
// body for the others and runs them at once.
#include "companionapi/control_center.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "companionapi/setup_step.hpp"
#include "companionapi/subsystems.hpp"

namespace glowdeck::companionapi {

void Server::HandleControlCenter(Request& req, Response& res) {
  ServeControlCenterPage(deps_.controlCenterFiles.get(), InstallationMode() == "dmg", req, res);
}

void Server::HandleControlCenterAsset(Request& req, Response& res) {
  ServeControlCenterAsset(deps_.controlCenterFiles.get(), req, res);
}

void Server::HandleThemeRenderPack(Request& req, Response& res) {
  ServeThemeRenderPack(deps_.controlCenterFiles.get(), home_, req, res);
}

void Server::BuildRoutes(httpserver::Router& router) {
  RouteTable table(*this, router);
  auto add = [&](std::string_view path, Handler handler, Admit admit = nullptr) {
    table.Add(path, std::move(handler), std::move(admit));
  };
  auto json = JSONBody;
  auto method = [this](void (Server::*m)(Request&, Response&)) {
    return [this, m](Request& req, Response& res) { (this->*m)(req, res); };
  };

  add("/control-center", method(&Server::HandleControlCenter));
  add("/control-center/", method(&Server::HandleControlCenter));
  add("/_next/", method(&Server::HandleControlCenterAsset));
  add("/images/", method(&Server::HandleControlCenterAsset));
  add("/models/", method(&Server::HandleControlCenterAsset));
  add("/theme-packs/render/", method(&Server::HandleThemeRenderPack));
  add("/theme-packs/", method(&Server::HandleControlCenterAsset));
  add("/favicon.ico", method(&Server::HandleControlCenterAsset));
  add("/install-control-center-companion.sh", method(&Server::HandleControlCenterAsset));

  add("/v1/status", method(&Server::HandleStatus));
  // Health reads memory (and looks for the shell beside the program), so
  // the serve loop answers it; the update hold waits on the device start
  // lock, which device work holds for long, so it goes to a worker.
  add("/v1/runtime-health", method(&Server::HandleRuntimeHealth), httpserver::OnLoop());
  add("/v1/runtime-health/update-hold", method(&Server::HandleRuntimeUpdateHold), json({"POST"}));
  add("/v1/setup/events", method(&Server::HandleSetupEvents));
  devices_->AddRoutes(table);
  providers_->AddRoutes(table);
  diagnostics_->AddRoutes(table);
  themes_->AddRoutes(table);
  firmware_->AddRoutes(table);
  ai_theme_->AddRoutes(table);
}

void RouteTable::Add(std::string_view path, Handler handler, Admit admit) {
  if (const SetupStepSpec* step = SetupStepFor(path)) handler = SetupStep(server_, *step, std::move(handler));
  router_.Handle(std::string(path), std::move(handler), std::move(admit));
}

}  // namespace glowdeck::companionapi
