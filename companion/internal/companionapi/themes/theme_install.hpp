// Installing a theme pack on the configured Glowdeck from the local API: the
// install request, the job record the Control Center polls, the progress
// texts made from the installer's lines, the mapping of failures to API
// errors and the slot wording. The run itself and the job's task are
// ThemeRoutes methods (theme_routes.hpp, theme_install.cpp); the routes are
// in theme_install_routes.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "themeinstall/install.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kThemeInstallTailWait = std::chrono::seconds(30);
inline constexpr Duration kThemeInstallJobLimit = std::chrono::seconds(420);
inline constexpr Duration kThemeInstallStreamWait = std::chrono::seconds(300);
inline constexpr size_t kThemeInstallJobLogs = 12;

inline constexpr std::string_view kThemeInstallPhaseInstalling = "installing";
inline constexpr std::string_view kThemeInstallPhaseComplete = "complete";
inline constexpr std::string_view kThemeInstallPhaseError = "error";
// The message a job keeps when the theme waits for AI usage.
inline constexpr std::string_view kThemeWaitsForUsageText = "Theme installed. Glowdeck shows it once AI usage is ready.";

struct ThemeInstallRequest {
  std::string Slot;
  std::string ThemeID;
  std::string ThemeName;
  std::string PackURL;
  std::optional<std::string> PackBytes;  // an upload or an embedded pack; not in JSON
  std::string PackSHA256;
  int64_t PackSizeBytes = 0;
  std::string CatalogURL;
  std::optional<bool> SkipFirmwareUpdate;  // absent: true
  bool Async = false;
  // Called once the new theme is on screen; set by the job runner only.
  std::function<void(const themeinstall::Result&)> shown;

  static constexpr auto JsonFields() {
    using record::F;
    using R = ThemeInstallRequest;
    return std::tuple{F("slot", &R::Slot),
                      F("themeId", &R::ThemeID),
                      F("themeName", &R::ThemeName),
                      F("packUrl", &R::PackURL),
                      F("packSha256", &R::PackSHA256),
                      F("packSizeBytes", &R::PackSizeBytes),
                      F("catalogUrl", &R::CatalogURL),
                      F("skipFirmwareUpdate", &R::SkipFirmwareUpdate),
                      F("async", &R::Async)};
  }
};

struct ThemeInstallJob {
  std::string ID;
  std::string ThemeID;
  std::string ThemeName;
  std::string Slot;
  std::string Phase;
  std::string Message;
  int Progress = 0;  // never goes down while installing
  Time StartedAt{};
  std::optional<Time> FinishedAt;
  std::vector<std::string> Logs;  // oldest first, at most 12
  std::optional<themeinstall::Result> Result;
  std::optional<APIError> Error;
  int uploads = 0;  // "Uploaded asset:" lines seen; not in JSON

  // The text for the user, in the slot's wording; a repeat of the last
  // entry is not logged again.
  void say(std::string_view text);

  static constexpr auto JsonFields() {
    using namespace record;
    using J = ThemeInstallJob;
    return std::tuple{F("id", &J::ID),
                      F("themeId", &J::ThemeID, kOmitEmpty),
                      F("themeName", &J::ThemeName, kOmitEmpty),
                      F("slot", &J::Slot, kOmitEmpty),
                      F("phase", &J::Phase),
                      F("message", &J::Message),
                      F("progress", &J::Progress),
                      F("startedAt", &J::StartedAt),
                      F("finishedAt", &J::FinishedAt, kOmitEmpty),
                      F("logs", &J::Logs, kOmitEmpty),
                      F("result", &J::Result, kOmitEmpty),
                      F("error", &J::Error, kOmitEmpty)};
  }
};

struct ThemeInstallJobResponse {
  bool OK = true;
  ThemeInstallJob Job;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &ThemeInstallJobResponse::OK), F("job", &ThemeInstallJobResponse::Job)};
  }
};

// The answer of a synchronous install.
struct ThemeInstallResponse {
  bool OK = true;
  themeinstall::Result Result;
  std::vector<std::string> Logs;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &ThemeInstallResponse::OK), F("result", &ThemeInstallResponse::Result),
                      F("logs", &ThemeInstallResponse::Logs, kOmitEmpty)};
  }
};

// For a screensaver, "Theme" reads "Screensaver" and "theme" reads
// "screensaver"; any other slot leaves text alone.
[[nodiscard]] std::string InstallText(std::string_view slot, std::string_view text);

// The progress row of an installer line: the text for the user and its
// percent. job.uploads counts the uploaded-asset lines (raised here).
struct InstallProgress {
  std::string text;
  int percent = 0;
};
[[nodiscard]] std::optional<InstallProgress> CustomerInstallProgress(std::string_view line, ThemeInstallJob& job);
// One installer line (trimmed) on a job: while it is installing, its row's
// text is said and its percent raises the progress, which never goes down.
// False for a line without a row or a job past installing.
bool NoteInstallProgress(ThemeInstallJob& job, std::string_view line);

// POST /v1/themes/install before its body: a pack upload within its own
// limit (answering its own read timeout; a declared size over the limit is
// answered without reading), a JSON request within the JSON limit.
Admission AdmitThemeInstall(const Request& head);

// "Theme install timing: phase=<phase> duration=<d>", d since start rounded
// to the millisecond; nothing when start is zero or out is absent.
void LogThemeInstallTiming(const themeinstall::ProgressWriter& out, std::string_view phase, Time start, Time now);

// The API error of a failed run and its status.
struct ThemeInstallFailure {
  int status = 502;
  APIError error;
};
[[nodiscard]] ThemeInstallFailure ThemeInstallErrorPayload(std::string_view slot, const Error& err);

// The deep copy the job store hands out.
[[nodiscard]] ThemeInstallJob CloneThemeInstallJob(const ThemeInstallJob& job);

// The URL for logs and the setup log: user info, query and fragment gone;
// text that is no http(s) URL stays as it is.
[[nodiscard]] std::string InstallLogURL(std::string_view url);

}  // namespace glowdeck::companionapi
