// `upgrade`: flashes a published firmware release onto a Glowdeck on its
// USB cable with PlatformIO's esptool, and keeps a rollback path. Before
// the flash it snapshots the installed companion program and records the
// newest firmware backup in the release state; after it, it checks the
// device's answer against the compatibility rules and records what it
// installed. The background service is stopped from the start of the work
// to the end of the command, whatever the outcome.
//
// Releases come from the code host whose addresses are settings (blank: no
// host, and the command says how to name one).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "commands.hpp"
#include "firmware_service.hpp"
#include "firmwareupdate/known_good.hpp"
#include "firmwareupdate/release.hpp"
#include "firmwareupdate/release_state.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::cli {

// Outside effects of the command; null fields take the real ones.
struct UpgradeDeps {
  std::function<Result<std::string>()> homeDir;
  std::function<Result<std::string>(const std::string& port)> resolvePort;  // usb::ResolvePort
  std::function<void()> closeSender;                                        // usb::CloseDefaultSender
  std::function<Result<protocol::DeviceHello>(const std::string& port)> readHello;
  std::function<Status(const Context& ctx, const std::string& port)> ensurePortFree;
  // The code host's latest release of repo: (tag, version).
  std::function<Result<std::pair<std::string, std::string>>(const Context& ctx, std::string_view repo)>
      fetchLatestRelease;
  std::function<Result<firmwareupdate::ReleaseDownload>(const Context& ctx, std::string_view home,
                                                        std::string_view repo, std::string_view tag,
                                                        std::string_view version, std::string_view env)>
      downloadRelease;
  std::function<Result<firmwareupdate::ReleaseState>(std::string_view home)> loadReleaseState;
  std::function<Status(std::string_view home, const firmwareupdate::ReleaseState& state)> saveReleaseState;
  std::function<Result<firmwareupdate::CompanionSnapshot>(std::string_view home)> snapshotCompanion;
  // Drops older snapshots, keeping the known-good one (its program path).
  std::function<Status(std::string_view home, std::string_view known_good)> pruneCompanionSnapshots;
  std::function<Status(const Context& ctx, const std::string& port, const std::string& image,
                       const std::string& env)>
      flash;
  // Where the newest firmware backup is looked for.
  std::function<firmwareupdate::KnownGoodPlaces()> places;
  // This program's version as `version --short` prints it.
  std::function<std::string()> companionVersion;
  // The default of --repo (the maker's repository setting).
  std::function<std::string()> defaultRepo;
  LaunchAgentHooks service;
  Clock* clock = nullptr;
};

Status RunUpgrade(const Args& args, Io& io);
[[nodiscard]] Status RunUpgradeWith(const Args& args, Io& io, UpgradeDeps deps);

}  // namespace glowdeck::cli
