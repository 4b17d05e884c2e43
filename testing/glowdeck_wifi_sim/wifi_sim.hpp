// A simulated Glowdeck on HTTP: the display's WiFi routes as the companion
// calls them (hello, health with render counters, frames, the asset store,
// theme and screensaver activation, pairing, the connection-mode confirm and
// the settings form), a log of every request, and scripted faults (refused
// token, slow or held replies, redirects, error statuses, connection resets, replies
// that never come, cut hellos, oversized bodies).
//
// Runs in-process from tests (Start/Stop) and as the stand-alone program
// glowdeck_wifi_sim. Listens on loopback unless told otherwise; tests that
// need another address make their own network namespace first.
//
// Thread safety: every public method may be called from any thread while
// the server runs; handlers run on the server's pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "protocol/hello.hpp"
#include "testing/glowdeck_sim/device_state.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace glowdeck::sim {

struct WiFiSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string device_id = "GD-SIM-0001";
  std::string board = "esp32-lilygo-t-display-s3";
  std::string firmware = "1.4.2";
  // The pairing token the device holds; empty means not paired (no token
  // is asked for).
  std::string token;
  // Whether POST /api/pair works over WiFi; a device that pairs only over
  // the cable answers 404.
  bool wifi_pairing = true;
  // Whether GET /hello also wants the token (some firmware does).
  bool hello_requires_token = false;
  int64_t max_frame_bytes = 1024;
  // Firmware updates. A device that takes firmware only over the cable
  // answers 404 to an upload.
  bool cable_only_updates = false;
  // After an accepted upload the device restarts: for reboot_delay it
  // answers no request (connections are reset), then it reports
  // next_firmware (its old version when empty) with a new boot id.
  std::chrono::milliseconds reboot_delay{300};
  std::string next_firmware;
  // Opens the raw upload listener (POST /update/firmware.raw, used with
  // firmware 1.0.36) on raw_port (0: any free port); closed otherwise.
  bool raw_upload = false;
  int raw_port = 0;
  // Shared with a cable simulator, so one device answers on both links:
  // the hello is the shared device's own and frames are recorded there too.
  std::shared_ptr<DeviceState> device;
};

enum class FaultKind {
  kWrongToken,         // 401 as for a refused token
  kDelay,              // wait `delay`, then answer normally
  kRedirect,           // 302 to `location`
  kStatus,             // `status` with `body`
  kReset,              // connection reset without a reply
  kCloseWithoutReply,  // connection closed without a reply (end of stream)
  kTruncatedHello,     // hello cut after its "capabilities" key
  kShortWrite,         // an asset upload stored without its last byte, answered 200
  kHold,               // held until ReleaseHeld (or Stop), then answered normally
};

struct FaultRule {
  std::string method;  // "" matches any
  std::string path;    // "" matches any
  // Matches only bodies of exactly this many bytes; -1 matches any (a link
  // that drops large frames swallows bodies of one size).
  int64_t body_bytes = -1;
  FaultKind kind = FaultKind::kStatus;
  int times = 1;  // how many requests it hits; -1 for every one
  std::chrono::milliseconds delay{0};
  int status = 503;
  std::string body;
  std::string location = "/moved";
  // Apply after the route did its work (a reset after the asset was stored).
  bool after_handler = false;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string target;                // path with query as sent
  std::optional<std::string> token;  // X-Glowdeck-Token, when sent
  std::string content_type;
  std::string body;             // the first 64 KiB (empty for a multipart form)
  int64_t content_length = -1;  // as declared
  std::string file_name;        // of the form's "asset" or "firmware" file, when one came
  std::string connection;
};

// What GET /health says about drawing beyond the active spec's path: a
// healthy render with no GIF and the screensaver off unless a test says
// otherwise.
struct SimRenderHealth {
  bool render_ok = true;
  std::string render_error;
  std::string render_error_asset;
  std::string gif_active_path;
  bool gif_file_present = false;
  bool gif_decoder_allocated = false;
  bool gif_decoder_open = false;
  std::string gif_last_error;
  std::string gif_last_error_stage;
  bool standby_active = false;       // the screensaver is showing
  std::string standby_live_theme_path;
};

struct SimAsset {
  std::string path;
  std::string data;
};

class WiFiSim {
 public:
  explicit WiFiSim(WiFiSimOptions options = {});
  ~WiFiSim();
  WiFiSim(const WiFiSim&) = delete;
  WiFiSim& operator=(const WiFiSim&) = delete;

  [[nodiscard]] Status Start();
  void Stop();
  int port() const { return port_; }
  // The raw upload listener's port; 0 when it is closed.
  int raw_port() const { return raw_port_; }
  // http://host:port
  std::string BaseURL() const;

  void AddFault(FaultRule rule);
  void ClearFaults();

  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // The most requests ever handled at the same time.
  int MaxInFlight() const;
  // Blocks (bounded) until at least n requests are being handled.
  bool WaitInFlight(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Blocks (bounded) until at least n requests are held by kHold rules.
  bool WaitHeld(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Lets every held request go on.
  void ReleaseHeld();

  // Device state.
  protocol::DeviceHello Hello() const;
  void SetHello(const protocol::DeviceHello& hello);
  std::string Token() const;
  void SetToken(std::string token);
  void SetPendingWiFiTransition(bool pending);
  std::vector<SimAsset> Assets() const;
  void PutAsset(std::string path, std::string data);
  std::vector<std::string> Frames() const;
  std::string ActiveThemePath() const;
  // Makes a theme spec path active without a request (a device that already
  // shows a stored theme).
  void SetActiveThemePath(std::string path);
  // Health reports the stored theme spec as not shown until it is activated
  // again.
  void SetStoredThemeOff(bool off);
  // The display's "activeTheme" in GET /health.
  void SetActiveTheme(std::string theme);
  SimRenderHealth RenderHealth() const;
  void SetRenderHealth(SimRenderHealth health);
  std::string ScreensaverPath() const;
  int BrightnessPercent() const;
  uint64_t FullRenders() const;
  uint64_t PartialRenders() const;
  // Firmware images taken, in order (multipart and raw alike).
  std::vector<std::string> FirmwareUploads() const;
  void SetNextFirmware(std::string firmware);
  // Inside the restart that follows an accepted upload.
  bool Rebooting() const;
  std::string BootID() const;

 private:
  struct State;
  void Route(const std::string& name, const httplib::Request& req, httplib::Response& res);
  bool ApplyFault(const httplib::Request& req, httplib::Response& res, bool after);
  bool CheckToken(const httplib::Request& req, httplib::Response& res);
  void HandleHello(const httplib::Request& req, httplib::Response& res);
  void HandleHealth(const httplib::Request& req, httplib::Response& res);
  void HandleFrame(const httplib::Request& req, httplib::Response& res);
  void HandleAssetsList(const httplib::Request& req, httplib::Response& res);
  void HandleAssetUpload(const httplib::Request& req, httplib::Response& res);
  void HandleAssetDelete(const httplib::Request& req, httplib::Response& res);
  void HandleActivate(const httplib::Request& req, httplib::Response& res, bool screensaver);
  void HandlePair(const httplib::Request& req, httplib::Response& res);
  void HandleConfirm(const httplib::Request& req, httplib::Response& res);
  void HandleSettings(const httplib::Request& req, httplib::Response& res);
  void HandleFirmware(const httplib::Request& req, httplib::Response& res, bool raw);
  // Ends a restart whose time has come; true while one is still going on.
  bool AdvanceReboot() const;
  std::string HealthJSON() const;

  WiFiSimOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> raw_server_;
  std::thread raw_thread_;
  int raw_port_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace glowdeck::sim
