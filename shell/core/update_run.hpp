// One update run of the shell: ask the update host for a newer version,
// download the installer within its limits, check its minisign signature,
// take the runtime's update hold, and start the installer, after which the
// shell ends at once. Launch and idle runs keep the marker files; a user
// run shows its result in a message box.
//
// The update address and the signing key are settings; without either the
// run fails as "updater unavailable" and nothing is asked. The installer is
// written, only once verified, into a fresh private folder with an
// exclusive create, and started with an argument vector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "httpclient/client.hpp"
#include "shell/core/shell_state.hpp"
#include "shell/core/update_hold.hpp"
#include "shell/core/update_state.hpp"

namespace glowdeck::shell {

// The installer is held whole in memory; nothing larger is accepted.
inline constexpr int64_t kMaxInstallerBytes = int64_t{512} << 20;
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;
inline constexpr int kMaxUpdateRedirects = 10;

struct UpdateLimits {
  Duration check;     // the whole check request
  Duration read;      // no reply bytes for this long ends a request
  Duration download;  // the whole download
};
// A stalled host must not hold a user's run (and every later one) forever.
inline constexpr UpdateLimits kUserUpdateLimits{std::chrono::seconds(30), std::chrono::seconds(20),
                                                std::chrono::seconds(600)};
inline constexpr UpdateLimits kBackgroundUpdateLimits{std::chrono::seconds(5), std::chrono::seconds(20),
                                                      std::chrono::seconds(180)};

// "The update could not be installed. ... from <host>."
[[nodiscard]] std::string UpdateFailedMessage(std::string_view website_host);

// Installer arguments: "/P", "/UPDATE", "/R", "/ARGS", the shell's own
// arguments (without the program path), then the run's own.
[[nodiscard]] std::vector<std::string> InstallerArguments(const std::vector<std::string>& shell_args,
                                                         const std::vector<std::string>& run_args);

// The payload must be a program: an ELF file or a "#!" script.
[[nodiscard]] Status CheckInstallerPayload(std::string_view bytes);

// Makes a fresh 0700 folder under parent and creates the installer in it
// exclusively (0700), writing every byte; answers its path.
[[nodiscard]] Result<std::string> WriteInstallerFile(const std::string& parent, std::string_view bytes);

struct UpdateRun {
  Shell* shell = nullptr;
  // The update manifest's address ("" turns updates off) and the base64
  // minisign public key ("" too).
  std::string endpoint;
  std::string public_key;
  std::string current_version;
  // The shell's arguments after the program path, as it was started.
  std::vector<std::string> shell_args;
  // Trusted roots replacing the system's (tests' own authority); "" keeps
  // the system's.
  std::string ca_pem;
  httpclient::RoundTripFunc round_trip;
  UpdateLimits user_limits = kUserUpdateLimits;
  UpdateLimits background_limits = kBackgroundUpdateLimits;

  std::function<UpdateHold()> request_update_hold;
  std::function<void()> release_update_hold;
  std::function<InstallDecision(const std::optional<std::string>&)> prepare_install;
  std::function<bool(const std::string&, std::string_view, uint64_t)> note_launch_update_attempt;
  // The shell's data folder, or the reason it has none.
  std::function<Result<std::string>()> app_data_dir;
  std::function<uint64_t()> now = &UnixNow;
  // Tells the page that this version is on its way.
  std::function<void(std::string)> send_shell_update;
  // Where the installer's private folder is made.
  std::function<std::string()> installer_parent;
  // Starts the installer detached from the shell.
  std::function<Status(const std::string& path, const std::vector<std::string>& args)> start_installer;
  // Ends the process once the installer runs.
  std::function<void(int)> exit_process;
  std::function<void(std::string_view)> log = &LogLine;

  // The real markers, clock, folders, installer start and process end.
  UpdateRun();

  // Once the installer has started, exit_process ends the shell and Run
  // does not return (a test's exit_process that returns gets
  // NoNewerVersion back).
  [[nodiscard]] UpdateResult Run(UpdateMode mode) const;

 private:
  struct Offer {
    std::string version;
    std::string url;
    std::string signature;
  };
  [[nodiscard]] httpclient::Client MakeClient(Duration total) const;
  [[nodiscard]] Result<std::optional<Offer>> Check(const UpdateLimits& limits) const;
  [[nodiscard]] Result<std::string> Download(const Offer& offer, const UpdateLimits& limits) const;
  [[nodiscard]] Status Install(std::string_view bytes, const std::vector<std::string>& run_args) const;
};

// Logs and shows what a user run ended with.
void ReportUserUpdateResult(const UpdateResult& result, std::string_view website_host,
                            const std::function<void(std::string_view)>& log,
                            const std::function<void(std::string)>& show_message_box);

}  // namespace glowdeck::shell
