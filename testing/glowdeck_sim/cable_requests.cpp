/*
 * Plays the device's part for the requests a CableSim hands over. Install registers one shared
 * object for the ops in kOps; OnRequest then records a request, lets a script intercept it, and
 * otherwise routes it to Answer or, for transfer ops, to AnswerTransfer. What tests configure and
 * what requests change is kept under mu_, while identity and connection mode belong to the shared
 * DeviceState. Handlers run on the simulator's reader thread, so the getters return copies taken
 * under the lock.
 */
#include "testing/glowdeck_sim/cable_requests.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/encoding.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::sim {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Install registers these names with CableSim::Handle. An op without a handler never reaches
// OnRequest and gets the simulator's "unsupported-request" error, so a new op needs an entry here
// as well as a branch below.
const char* const kOps[] = {"confirm-connection-mode", "set-connection-mode", "configure-wifi", "pair",
                            "factory-reset", "settings", "health", "scan-wifi", "transfer-start",
                            "transfer-chunk", "transfer-finish", "transfer-abort"};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing key and a value that is not a string both read as "", so malformed fields fail the
// later comparisons and do not throw here.
std::string Text(const Json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One bad digit or an odd length rejects the whole string, while an empty string decodes to no
// bytes. For example "4f" becomes 4 << 4 | 15 = 79, the letter O.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the companion writes lower-case hex only
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> FromBase64(std::string_view b64) {
  auto bytes = Base64Decode(b64);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Ordered JSON keeps the keys in the order they are set, so an error line begins with its kind.
OJson ErrorReply(const std::string& code, const std::string& message) {
  OJson r;
  r["kind"] = "error";
  r["code"] = code;
  r["message"] = message;
  return r;
}

// Used by both Install and factory-reset, so a reset brings back exactly the settings a new
// simulator starts with.
OJson DefaultSettings() {
  return OJson{{"display", {{"brightnessPercent", 80}}},
               {"standby",
                {{"enabled", true}, {"timeoutMinutes", 30}, {"brightnessPercent", 10}, {"screensaverPath", nullptr}}}};
}

}  // namespace

std::shared_ptr<CableRequests> CableRequests::Install(CableSim& sim) {
  std::shared_ptr<CableRequests> self(new CableRequests(sim.state()));
  {
    std::lock_guard lock(self->mu_);
    self->settings_ = DefaultSettings();
    self->networks_ = OJson::array({OJson{{"ssid", "Studio"}, {"rssi", -48}, {"encrypted", true}},
                                    OJson{{"ssid", "Guest"}, {"rssi", -71}, {"encrypted", false}}});
    self->health_ = OJson{{"uptimeMs", 123456}, {"heapFree", 21000}};
  }
  for (const char* op : kOps) {
    // Each handler holds a shared_ptr to the object, so it lives as long as the simulator keeps
    // the handlers, even when the caller drops the returned pointer.
    sim.Handle(op, [self](CableSim& s, const Json& request) { self->OnRequest(s, request); });
  }
  return self;
}

void CableRequests::AddScript(std::string op, RequestScript script) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(std::move(op), std::move(script));
}

void CableRequests::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

// Takes mu_, which is not recursive, so code in this class must call it without holding the lock,
// as the pair and transfer-start branches do.
std::string CableRequests::token() const {
  std::lock_guard lock(mu_);
  return token_;
}
void CableRequests::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
void CableRequests::set_networks(OJson networks) {
  std::lock_guard lock(mu_);
  networks_ = std::move(networks);
}
void CableRequests::set_health(OJson health) {
  std::lock_guard lock(mu_);
  health_ = std::move(health);
}
void CableRequests::set_report_render(bool on) {
  std::lock_guard lock(mu_);
  report_render_ = on;
}

std::vector<Json> CableRequests::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Json> CableRequests::Requests(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& r : requests_) {
    if (Text(r, "op") == op) out.push_back(r);
  }
  return out;
}

OJson CableRequests::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}
std::string CableRequests::WiFiSSID() const {
  std::lock_guard lock(mu_);
  return wifi_ssid_;
}
std::vector<TransferRecord> CableRequests::Transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}
std::map<std::string, std::string> CableRequests::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}
void CableRequests::SetNextFirmware(std::string version) {
  std::lock_guard lock(mu_);
  next_firmware_ = std::move(version);
}

std::string CableRequests::Firmware() const {
  std::lock_guard lock(mu_);
  return firmware_;
}
std::string CableRequests::Prepared() const {
  std::lock_guard lock(mu_);
  return prepared_;
}
size_t CableRequests::factory_resets() const {
  std::lock_guard lock(mu_);
  return factory_resets_;
}

// Recounts the recorded requests at each notification from OnRequest. A request is recorded before
// it is answered, so true does not mean the reply has been written yet.
bool CableRequests::WaitForRequests(const std::string& op, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Json& r) { return Text(r, "op") == op; })) >= n;
  });
}

// Spent scripts stay in the list with times at 0 and are skipped. With times = 2 a script takes
// two matching requests, after which later scripts or the normal answer get their turn; a negative
// times is never counted down.
bool CableRequests::TakeScript(const std::string& op, int64_t seq, RequestScript& out) {
  std::lock_guard lock(mu_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->first != op || it->second.times == 0) continue;
    if (it->second.seq >= 0 && it->second.seq != seq) continue;
    out = it->second;
    if (it->second.times > 0) --it->second.times;
    return true;
  }
  return false;
}

void CableRequests::OnRequest(CableSim& sim, const Json& request) {
  std::string op = Text(request, "op");
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the script check, so requests that a script refuses or leaves unanswered
    // still show up in Requests().
    requests_.push_back(request);
    changed_.notify_all();
  }
  // Stays -1 for a request without an integer seq, which a script bound to a chunk (seq of 0 or
  // more) cannot match.
  int64_t seq = -1;
  if (auto it = request.find("seq"); it != request.end() && it->is_number_integer()) seq = it->get<int64_t>();
  RequestScript script;
  if (TakeScript(op, seq, script)) {
    // Each action returns before the normal handling, so a scripted request changes no device
    // state: a refused transfer-start, for instance, opens no transfer.
    switch (script.action) {
      case RequestScript::Action::kSilent:
        return;
      case RequestScript::Action::kRefuse:
        (void)sim.WriteLine(ErrorReply(script.code, script.message).dump());
        return;
      case RequestScript::Action::kReply:
        for (const auto& line : script.lines) (void)sim.WriteLine(line);
        return;
    }
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (op.rfind("transfer-", 0) == 0) {
    AnswerTransfer(sim, op, request);
  } else {
    Answer(sim, op, request);
  }
}

void CableRequests::Answer(CableSim& sim, const std::string& op, const Json& req) {
  // A copy taken before the branches change anything, so replies built from id show the identity
  // as it was when the request came in.
  DeviceIdentity id = state_->identity();
  std::string asked = Text(req, "deviceId");
  if (Lower(asked) != Lower(id.device_id)) {
    (void)sim.WriteLine(ErrorReply("device-mismatch", "request names another device").dump());
    return;
  }
  OJson reply;
  if (op == "confirm-connection-mode") {
    state_->ConfirmTransition();
    reply = {{"kind", "connection-mode"}, {"status", "confirmed"}, {"deviceId", id.device_id},
             {"mode", id.connection_mode}};
  } else if (op == "set-connection-mode") {
    std::string mode = Text(req, "mode");
    if (mode != "cable" && mode != "wifi") {
      reply = ErrorReply("connection-mode-rejected", "unknown mode");
    } else {
      // The reply names the requested mode, because id still holds the mode from before the
      // switch.
      state_->BeginTransition(mode);
      reply = {{"kind", "connection-mode"}, {"status", "switching"}, {"deviceId", id.device_id}, {"mode", mode}};
    }
  } else if (op == "configure-wifi") {
    std::string ssid = Text(req, "ssid");
    if (ssid.empty()) {
      reply = ErrorReply("wifi-configuration-rejected", "ssid is required");
    } else {
      {
        std::lock_guard lock(mu_);
        wifi_ssid_ = ssid;
      }
      state_->UpdateIdentity([](DeviceIdentity& d) { d.network_mode.clear(); });
      state_->BeginTransition("wifi");
      reply = {{"kind", "connection-mode"}, {"status", "switching"}, {"deviceId", id.device_id}, {"mode", "wifi"}};
    }
  } else if (op == "pair") {
    // The reply is only built here and goes out at the end of the method, after the identity has
    // been marked as paired.
    reply = {{"kind", "pairing"}, {"status", "paired"}, {"deviceId", id.device_id}, {"token", token()}};
    state_->UpdateIdentity([](DeviceIdentity& d) { d.paired = true; });
  } else if (op == "factory-reset") {
    {
      std::lock_guard lock(mu_);
      // Recorded requests and transfers are left alone, so a test can still inspect what led up to
      // the reset.
      ++factory_resets_;
      settings_ = DefaultSettings();
      files_.clear();
      wifi_ssid_.clear();
    }
    reply = {{"kind", "factory-reset"}, {"status", "done"}, {"deviceId", id.device_id}};
  } else if (op == "settings") {
    std::lock_guard lock(mu_);
    // Without a settings object the request is a plain read. A brightnessPercent changes just that
    // display value, but standby replaces the whole object, so any standby field the patch leaves
    // out is gone afterwards.
    if (auto patch = req.find("settings"); patch != req.end() && patch->is_object()) {
      if (auto b = patch->find("brightnessPercent"); b != patch->end()) settings_["display"]["brightnessPercent"] = *b;
      if (auto s = patch->find("standby"); s != patch->end()) settings_["standby"] = *s;
    }
    reply = {{"kind", "settings"}, {"deviceId", id.device_id}, {"settings", settings_}};
  } else if (op == "health") {
    OJson health;
    bool render = false;
    {
      std::lock_guard lock(mu_);
      // Copied so that the frame count below is fetched from state_ without holding mu_.
      health = health_;
      render = report_render_;
    }
    const size_t drawn = state_->Frames().size();
    health["framesDrawn"] = drawn;
    if (render) {
      health["ok"] = true;
      // Three frames drawn give fullCount 3 and lastKind "usage"; before the first frame they are
      // 0 and "boot".
      health["render"] = {{"fullCount", drawn}, {"partialCount", 0}, {"lastKind", drawn == 0 ? "boot" : "usage"}};
    }
    reply = {{"kind", "health"}, {"deviceId", id.device_id}, {"health", health}};
  } else if (op == "scan-wifi") {
    std::lock_guard lock(mu_);
    reply = {{"kind", "wifi-networks"}, {"deviceId", id.device_id}, {"networks", networks_}};
  }
  (void)sim.WriteLine(reply.dump());
}

// transfer-start appends a record and opens the transfer; chunk, finish and abort then act on the
// last record while transfer_open_ is set. Finish and abort both close it, and a further chunk
// gets "no-transfer".
void CableRequests::AnswerTransfer(CableSim& sim, const std::string& op, const Json& req) {
  auto write = [&](const OJson& reply) { (void)sim.WriteLine(reply.dump()); };
  auto status = [&](const char* s, int64_t next) {
    OJson r{{"kind", "transfer"}, {"status", s}};
    // The callers pass 0 for ready, incomplete and complete, so next appears only on chunk
    // acknowledgements, where it is seq + 1.
    if (next > 0) r["next"] = next;
    write(r);
  };
  if (op == "transfer-start") {
    DeviceIdentity id = state_->identity();
    if (Lower(Text(req, "deviceId")) != Lower(id.device_id)) {
      write(ErrorReply("device-mismatch", "request names another device"));
      return;
    }
    if (Text(req, "token") != token()) {
      write(ErrorReply("unauthorized", "pairing token does not match"));
      return;
    }
    std::string sink = Text(req, "sink");
    // Theme preparation is complete with this one reply: it opens no transfer and leaves the list
    // of records untouched.
    if (sink == "prepare-theme") {
      std::lock_guard lock(mu_);
      prepared_ = Text(req, "activate");
      write(OJson{{"kind", "transfer"}, {"status", "prepared"}});
      return;
    }
    if (sink != "asset" && sink != "firmware") {
      write(ErrorReply("unsupported-sink", "unknown sink"));
      return;
    }
    TransferRecord t;
    t.sink = sink;
    t.path = Text(req, "path");
    t.activate = Text(req, "activate");
    t.bytes = req.value("bytes", int64_t{0});
    t.hash = Text(req, "hash");
    t.baud = req.value("baud", int64_t{0});
    {
      std::lock_guard lock(mu_);
      // A start while another transfer is open is accepted. The earlier record then stays neither
      // completed nor aborted, and later chunks go to the new one.
      transfers_.push_back(std::move(t));
      transfer_open_ = true;
    }
    status("ready", 0);
    return;
  }

  // Read before mu_ is taken, because LineBaud waits for the simulator's write lock, which a slow
  // write can hold for up to two seconds.
  const int line_baud = op == "transfer-chunk" ? sim.LineBaud() : 0;
  std::unique_lock lock(mu_);
  if (!transfer_open_ || transfers_.empty()) {
    lock.unlock();
    // An abort gets no reply in either case, with or without an open transfer.
    if (op != "transfer-abort") write(ErrorReply("no-transfer", "no transfer in progress"));
    return;
  }
  TransferRecord& t = transfers_.back();
  if (op == "transfer-abort") {
    t.aborted = true;
    transfer_open_ = false;
    return;
  }
  if (op == "transfer-chunk") {
    int64_t seq = req.value("seq", int64_t{-1});
    // Distinct chunks taken so far; a resend of the last one is acknowledged
    // again without storing it twice.
    int64_t taken = t.chunks.empty() ? 0 : *std::max_element(t.chunks.begin(), t.chunks.end()) + 1;
    std::optional<std::string> bytes;
    // Noted before the chunk is checked, so a first chunk that is then refused has already set the
    // speed and, below, the mode.
    if (t.chunks.empty() && t.line_baud == 0) t.line_baud = line_baud;
    if (req.contains("data")) {
      bytes = FromHex(Text(req, "data"));
      if (t.mode.empty()) t.mode = "hex";
    } else if (req.contains("b64")) {
      bytes = FromBase64(Text(req, "b64"));
      if (t.mode.empty()) t.mode = "base64";
    }
    // Empty when decoding failed and also when the request has neither data nor b64.
    if (!bytes) {
      // The lock is released before the reply, so a slow write does not hold up tests that read
      // the records.
      lock.unlock();
      write(ErrorReply("bad-chunk", "chunk data does not decode"));
      return;
    }
    // The checksum is the first 8 hex digits of the MD5 of the decoded bytes, not of the encoded
    // text. Resends have to pass it too.
    if (usb::MD5Hex(*bytes).substr(0, 8) != Text(req, "checksum")) {
      lock.unlock();
      write(ErrorReply("checksum-mismatch", "chunk checksum does not match"));
      return;
    }
    // With chunks {0, 1, 1} taken is 2: seq 1 is acknowledged again with next 2, seq 2 is stored,
    // and any other is out of order. The seq >= 0 test matters before the first chunk, when taken
    // - 1 is -1, the value a missing seq reads as.
    if (seq == taken - 1 && seq >= 0) {
      t.chunks.push_back(seq);
      lock.unlock();
      status("chunk", seq + 1);
      return;
    }
    if (seq != taken) {
      lock.unlock();
      write(ErrorReply("out-of-order", "unexpected chunk"));
      return;
    }
    t.chunks.push_back(seq);
    t.data += *bytes;
    lock.unlock();
    status("chunk", seq + 1);
    return;
  }
  if (op == "transfer-finish") {
    // Closed whatever the outcome, so after "incomplete" the sender has to begin again with
    // transfer-start.
    transfer_open_ = false;
    if (static_cast<int64_t>(t.data.size()) != t.bytes || usb::MD5Hex(t.data) != t.hash) {
      lock.unlock();
      status("incomplete", 0);
      return;
    }
    t.completed = true;
    std::string next;
    if (t.sink == "firmware") {
      firmware_ = t.data;
      // Copied under the lock because it is used after the unlock below.
      next = next_firmware_;
    } else {
      files_[t.path] = t.data;
    }
    lock.unlock();
    status("complete", 0);
    // The version changes only after "complete" has been written, so a peer that has just read
    // that line may still see the old one for a moment.
    if (!next.empty()) state_->UpdateIdentity([&](DeviceIdentity& id) { id.firmware = next; });
  }
}

}  // namespace glowdeck::sim
