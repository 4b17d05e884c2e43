// The local API's firmware routes: the release check (GET
// /v1/updates/latest), the update job's start and status (POST
// /v1/updates/install, GET /v1/updates/install/status), the job task that
// runs this program's install-update as a child and the verification that
// proves the result on the device afterwards. FirmwareRoutes holds the
// subsystem's state: its job store and the child it runs.
//
// Locks: the install handler holds a busy gate session from its first
// check until the job exists; the task holds deviceMaintenanceMu for its
// whole run and never a session. The job store's lock guards each
// record change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/core_access.hpp"
#include "companionapi/firmware/firmware_records.hpp"
#include "companionapi/job_store.hpp"
#include "companionapi/route_table.hpp"
#include "devicemgmt/records.hpp"
#include "firmwareupdate/child_sink.hpp"
#include "firmwareupdate/job_record.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kFirmwareJobLimit = std::chrono::seconds(600);
inline constexpr Duration kFirmwareManifestLimit = std::chrono::seconds(5);
inline constexpr int64_t kFirmwareManifestBytes = 1 << 20;
inline constexpr Duration kFirmwareHealthPreReadLimit = std::chrono::seconds(3);
inline constexpr Duration kFirmwareHealthWindow = std::chrono::seconds(30);
inline constexpr Duration kFirmwareHealthPause = std::chrono::seconds(1);
inline constexpr Duration kFirmwareStreamWait = std::chrono::seconds(90);

// Operations of the firmware subsystem, bound by FirmwareRoutes to their
// real defaults; tests replace them before serving.
struct FirmwareDeps {
  // Runs this program's install-update for a job, its standard output and
  // error into the sink; bound to the child command.
  std::function<Status(const Context&, const runtimeconfig::Config&, const FirmwareUpdateRequest&,
                       firmwareupdate::ChildOutputSink&)>
      updateFirmware;
};

// The firmware subsystem of a Server (Server::firmware()). Built with the
// server: binds the job store into the busy gate's installing probe and
// the status answer, and updateFirmware to the child command. The routes
// and the job task below reach the core through its references.
class FirmwareRoutes final : public Subsystem {
 public:
  explicit FirmwareRoutes(const CoreAccess& core);
  void AddRoutes(RouteTable& table) override;
  // The newest update job as the status answer shows it; nullopt for none.
  [[nodiscard]] std::optional<RawJson> LatestJobRecord();

  ConfigStore& configs;
  DeviceBusyGate& gate;
  HostFacts& host;
  SetupJournal& journal;
  DisplayStreamAccess& stream;
  RenderProof& proof;
  DeviceGuards& guards;

  FirmwareDeps deps;
  // The firmware update jobs, ids on the server clock.
  JobStore<firmwareupdate::Job> updateJobs;
};

void HandleFirmwareLatest(FirmwareRoutes& s, Request& req, Response& res);
void HandleFirmwareUpdateInstall(FirmwareRoutes& s, Request& req, Response& res);
void HandleFirmwareUpdateStatus(FirmwareRoutes& s, Request& req, Response& res);

// A copy of the job in phase "installing", if any.
[[nodiscard]] std::optional<firmwareupdate::Job> ActiveFirmwareUpdateJob(FirmwareRoutes& s);

// The child command: this program's install-update for the job's target,
// its output into sink; bound to ctx. A failure or non-zero exit is
// "firmware update command failed: %w", carrying the child's error code.
[[nodiscard]] Status RunFirmwareUpdateCommand(FirmwareRoutes& s, const Context& ctx,
                                              const runtimeconfig::Config& config, const FirmwareUpdateRequest& request,
                                              firmwareupdate::ChildOutputSink& sink, bool parent_paused);

// The job task (runs on the calling thread; the install route starts it in
// the background).
void RunFirmwareUpdateJob(FirmwareRoutes& s, const std::string& job_id, FirmwareUpdateRequest request,
                          runtimeconfig::Config config);

// One line of the diagnostic log under the job id.
void AppendFirmwareUpdateDiagnostic(FirmwareRoutes& s, std::string_view job_id, std::string_view text);

// ---- Verification ----------------------------------------------------------

struct FirmwareVerification {
  std::string outcome;
  std::string attention;  // "" = full success
};
[[nodiscard]] Result<FirmwareVerification> VerifyFirmwareUpdateResult(FirmwareRoutes& s, const Context& ctx,
                                                                      const std::string& job_id,
                                                                      const runtimeconfig::Config& config);
[[nodiscard]] Result<FirmwareVerification> VerifyCableFirmwareUpdateResult(FirmwareRoutes& s, const Context& ctx,
                                                                           const std::string& job_id,
                                                                           const runtimeconfig::Config& config);

// The live theme of a health answer: (path, active).
struct LiveThemeState {
  std::string path;
  bool active = false;
};
[[nodiscard]] LiveThemeState FirmwareUpdateLiveThemeState(const devicemgmt::DeviceHealth& health);
// The device shows its theme-setup screen.
[[nodiscard]] bool FirmwareThemeSetupRequired(const devicemgmt::DeviceHealth& health);
struct RenderSkip {
  std::string skip;       // "theme_setup_required" or "provider_setup_required"
  std::string attention;  // the stored-theme sentence
};
// Whether the picture check is skipped or the stored theme needs attention.
[[nodiscard]] RenderSkip FirmwareUpdateRenderSkip(bool provider_setup_stream, const firmwareupdate::Job& job,
                                                  const devicemgmt::DeviceHealth& health);
// A live screen that did not need redrawing since baseline (same boot).
[[nodiscard]] bool UnchangedLivePicture(const devicemgmt::DeviceHealth& baseline,
                                        const devicemgmt::DeviceHealth& current);
[[nodiscard]] std::string DescribeRepairRenderState(const devicemgmt::DeviceHealth& health);

}  // namespace glowdeck::companionapi
