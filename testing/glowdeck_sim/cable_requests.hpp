// The simulated Glowdeck's side of the Cable control requests and file
// transfers: connection mode, WiFi configuration, pairing, factory reset,
// settings, health, WiFi scan, theme preparation and chunked transfers with
// their checksums. Install() plugs the handlers into a CableSim; scripts turn
// any request into a refusal ("error" line with code and message), silence
// or fixed reply lines, for a number of requests or for one chunk.
//
// Threading: handlers run on the simulator's reader thread; every public
// method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/glowdeck_sim/cable_sim.hpp"

namespace glowdeck::sim {

struct RequestScript {
  enum class Action {
    kRefuse,  // an "error" line with code and message
    kSilent,  // no answer at all
    kReply,   // the given lines in place of the answer
  };
  Action action = Action::kRefuse;
  std::string code;
  std::string message;
  std::vector<std::string> lines;
  // Requests it applies to before it lapses; -1: every one.
  int times = -1;
  // transfer-chunk only: the chunk it applies to; -1: any.
  int64_t seq = -1;
};

// A transfer as the device saw it.
struct TransferRecord {
  std::string sink;
  std::string path;
  std::string activate;
  int64_t bytes = 0;
  std::string hash;
  int64_t baud = 0;
  std::string mode;  // "hex" or "base64", from the first chunk
  int line_baud = 0;  // line speed when the first chunk arrived
  std::vector<int64_t> chunks;  // seq of every chunk accepted, resends included
  std::string data;
  bool completed = false;
  bool aborted = false;
};

class CableRequests {
 public:
  static std::shared_ptr<CableRequests> Install(CableSim& sim);

  // Scripts are tried in the order added; the first that applies wins.
  void AddScript(std::string op, RequestScript script);
  void ClearScripts();

  // The pairing token the device hands out and expects on transfers.
  std::string token() const;
  void set_token(std::string token);
  void set_networks(nlohmann::ordered_json networks);
  void set_health(nlohmann::ordered_json health);
  // Health also reports the device OK and its render counters, one full
  // render per frame drawn, as current firmware does.
  void set_report_render(bool on);

  // Every request received, in order, as parsed.
  std::vector<nlohmann::json> Requests() const;
  std::vector<nlohmann::json> Requests(const std::string& op) const;
  nlohmann::ordered_json Settings() const;
  std::string WiFiSSID() const;
  std::vector<TransferRecord> Transfers() const;
  // Stored assets by path, and the last firmware image received.
  std::map<std::string, std::string> Files() const;
  std::string Firmware() const;
  // After a complete firmware transfer the board restarts and reports this
  // version; empty keeps the one it had.
  void SetNextFirmware(std::string version);
  // The activation of the last theme preparation ("theme"/"screensaver").
  std::string Prepared() const;
  size_t factory_resets() const;
  // Bounded wait until n requests of op arrived.
  bool WaitForRequests(const std::string& op, size_t n, std::chrono::milliseconds timeout) const;

 private:
  explicit CableRequests(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
  void OnRequest(CableSim& sim, const nlohmann::json& request);
  // The script that applies, consumed by one; false when none does.
  bool TakeScript(const std::string& op, int64_t seq, RequestScript& out);
  void Answer(CableSim& sim, const std::string& op, const nlohmann::json& req);
  void AnswerTransfer(CableSim& sim, const std::string& op, const nlohmann::json& req);

  const std::shared_ptr<DeviceState> state_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, RequestScript>> scripts_;  // guarded by mu_
  std::vector<nlohmann::json> requests_;                        // guarded by mu_
  std::string token_ = "sim-pairing-token-0123456789abcdef";    // guarded by mu_
  nlohmann::ordered_json settings_;                             // guarded by mu_
  nlohmann::ordered_json networks_;                             // guarded by mu_
  nlohmann::ordered_json health_;                               // guarded by mu_
  std::string wifi_ssid_;                                       // guarded by mu_
  std::vector<TransferRecord> transfers_;                       // guarded by mu_
  bool transfer_open_ = false;                                  // guarded by mu_
  std::map<std::string, std::string> files_;                    // guarded by mu_
  std::string firmware_;                                        // guarded by mu_
  std::string next_firmware_;                                   // guarded by mu_
  std::string prepared_;                                        // guarded by mu_
  size_t factory_resets_ = 0;                                   // guarded by mu_
  bool report_render_ = false;                                  // guarded by mu_
};

}  // namespace glowdeck::sim
