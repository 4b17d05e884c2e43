// The theme subsystem of the local API: POST /v1/themes/install (a JSON
// request or an uploaded pack archive; a job, or an install while the
// request waits) and GET /v1/themes/install/status. ThemeRoutes owns the
// install jobs, the tail of a live job and the installer's operations; the
// running flag it raises is the busy gate's, since every busy check reads
// it.
//
// One install at a time: DeviceBusyGate::TryStartThemeInstall sets the
// flag under the gate's start lock. A live job reports success as soon as the theme is
// shown; its run then goes on (the tail) to refresh the display stream and
// prove the render while still holding the device, and the next job waits
// up to 30 s for that tail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/job_store.hpp"
#include "companionapi/route_table.hpp"
#include "companionapi/themes/theme_install.hpp"
#include "devicemgmt/manager.hpp"
#include "themeinstall/install.hpp"

namespace glowdeck::companionapi {

// Operations of the theme subsystem, bound by ThemeRoutes to their real
// defaults; tests replace them before serving.
struct ThemeDeps {
  // The installer (themeinstall::Install).
  std::function<Result<themeinstall::Result>(const Context&, themeinstall::Options)> installTheme;
  // The cable steps of an install, on the port of the configured device.
  std::function<Status(const std::string& port, std::string_view line)> sendCableLine;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id, const std::string& token,
                       const std::string& slot)>
      prepareCableTheme;
  std::function<Status(const Context&, const std::string& port, const std::string& device_id, const std::string& token,
                       const std::string& device_path, const std::string& activate, std::string_view data)>
      transferCableAsset;
};

// The theme subsystem of a Server (Server::themes()).
class ThemeRoutes final : public Subsystem {
 public:
  explicit ThemeRoutes(const CoreAccess& core);
  ThemeRoutes(const ThemeRoutes&) = delete;
  ThemeRoutes& operator=(const ThemeRoutes&) = delete;
  // The newest install job as the status answer shows it; nullopt for none.
  [[nodiscard]] std::optional<RawJson> LatestJobRecord();

  void AddRoutes(RouteTable& table) override;

  // POST /v1/themes/install and GET /v1/themes/install/status
  // (theme_install_routes.cpp).
  void HandleThemeInstall(Request& req, Response& res);
  void HandleThemeInstallStatus(Request& req, Response& res);
  // One install on the configured device, holding deviceMaintenanceMu and
  // repairMu with the display stream paused; out gets the log lines.
  [[nodiscard]] Result<themeinstall::Result> RunThemeInstall(const Context& ctx,
                                                             const themeinstall::ProgressWriter& out,
                                                             const ThemeInstallRequest& request);
  // A new job (phase "installing") and its background task, which owns the
  // running flag from then on.
  ThemeInstallJob CreateThemeInstallJob(const ThemeInstallRequest& request);
  void StartThemeInstallJob(const std::string& job_id, ThemeInstallRequest request);
  // The tail of a live job: begun when its theme is shown, ended when its
  // run returns. The wait gives up after 30 s (false) or when ctx ends.
  void BeginThemeInstallTail();
  void EndThemeInstallTail();
  [[nodiscard]] bool WaitForThemeInstallTail(const Context& ctx);

  ThemeDeps deps;
  // The theme install jobs, ids on the server clock.
  JobStore<ThemeInstallJob> installJobs;

 private:
  // The installer's cable hooks on the resolved port; they read the token
  // from cfg at each call.
  themeinstall::CableInstallOptions CableHooks(const devicemgmt::CableResolution& resolved,
                                               std::shared_ptr<runtimeconfig::Config> cfg);
  void NoteThemeInstallLine(const std::string& job_id, std::string_view text);
  void CompleteThemeInstallJob(const std::string& job_id, std::string_view stage, std::string_view slot,
                               const themeinstall::Result& result);
  void FailThemeInstallJob(const std::string& job_id, std::string_view stage, APIError error);

  ConfigStore& configs_;
  DeviceBusyGate& gate_;
  HostFacts& host_;
  SetupJournal& journal_;
  DisplayStreamAccess& stream_;
  RenderProof& proof_;
  DeviceGuards& guards_;
  // The running tail's signal: done when the tail ends.
  std::mutex themeInstallTailMu;
  std::optional<std::pair<Context, CancelFunc>> themeInstallTail;  // guarded by themeInstallTailMu
};

}  // namespace glowdeck::companionapi
