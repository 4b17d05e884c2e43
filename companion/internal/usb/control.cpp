/*
 * Sends one-line JSON control requests to a Glowdeck over the Cable and turns its answer into a
 * typed result. A Sender operation takes the exchange lock, checks the context, ensures the port
 * is open, builds the request line, writes it, and then reads lines until a decision function
 * settles on one. The decision functions hold no state: nullopt means "not our reply, keep
 * waiting", while a value, success or failure, ends the wait. The port and the remembered hello
 * are shared by the operations of a sender, so they are touched only while the lock is held.
 * Operations that may alter the device's link or identity also drop or amend that remembered
 * state.
 */
#include "usb/control.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "usb/control_replies.hpp"
#include "usb/joined_error.hpp"
#include "usb/sender_internals.hpp"

namespace glowdeck::usb {

namespace {

using std::chrono::seconds;

// ScanWiFi waits this long for its answer instead of using options_.hello_window, the window the
// other requests here use.
constexpr Duration kScanWiFiWait = seconds(12);
// Error codes that mark a definite refusal. ModeSwitchDecision compares them exactly, case
// included and without trimming, so they must stay byte for byte what the device sends.
constexpr char kModeRejectedCode[] = "connection-mode-rejected";
constexpr char kWiFiRejectedCode[] = "wifi-configuration-rejected";
// Recovery hints handed to WrapTransportError when a request cannot be written. They are not used
// when the device answers with an error or stays silent.
constexpr char kRecoveryExpectedRetry[] = "Keep the expected Glowdeck connected by Cable and retry before rollback.";
constexpr char kRecoverySelectedRetry[] = "Keep the selected Glowdeck connected by Cable and retry.";
constexpr char kRecoverySelectedTryAgain[] = "Keep the selected Glowdeck connected by Cable and try again.";

// Compares ids without regard to case or surrounding blanks, so " AB12 " matches "ab12". This is
// why callers may pass the id untrimmed to the read step. Two blank ids compare equal; PairDevice
// and FactoryReset refuse a blank id before asking.
bool IdentityMatches(std::string_view reply_id, std::string_view asked_id) {
  return EqualFold(TrimSpaceView(reply_id), TrimSpaceView(asked_id));
}

// ---- Reply records ----------------------------------------------------------
// Decoded as declared records: unknown members ignored, names matched exactly
// or else without regard to case, a member of the wrong type fails the line.

struct ModeReply {
  // Serves both the confirmation and the switch replies, and also the answer to configure-wifi. An
  // "error" reply fills code and message instead of status and mode.
  std::string kind, status, device_id, mode, code, message;
  // Ties the wire names to the members. The wire spells the identity "deviceId", so renaming a
  // string here changes what is recognised, while renaming a member does not.
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("kind", &ModeReply::kind),   F("status", &ModeReply::status), F("deviceId", &ModeReply::device_id),
                      F("mode", &ModeReply::mode),   F("code", &ModeReply::code),     F("message", &ModeReply::message)};
  }
};

// Answer to "pair". The token is only handed on after PairingDecision has trimmed it and checked
// its form.
struct PairingReply {
  std::string kind, status, device_id, token, code, message;
  static constexpr auto JsonFields() {
    using record::F;
    using R = PairingReply;
    return std::tuple{F("kind", &R::kind),   F("status", &R::status), F("deviceId", &R::device_id),
                      F("token", &R::token), F("code", &R::code),     F("message", &R::message)};
  }
};

// Answer to "factory-reset". It declares no code or message, because FactoryResetDecision reports
// a refusal without the device's own wording.
struct ResetReply {
  std::string kind, status, device_id;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("kind", &ResetReply::kind), F("status", &ResetReply::status),
                      F("deviceId", &ResetReply::device_id)};
  }
};

// Answer to both reading and writing settings; either way the settings member is what the caller
// gets back.
struct SettingsReply {
  std::string kind, device_id, code, message;
  protocol::DeviceSettings settings;
  static constexpr auto JsonFields() {
    using record::F;
    using R = SettingsReply;
    return std::tuple{F("kind", &R::kind), F("deviceId", &R::device_id), F("code", &R::code),
                      F("message", &R::message), F("settings", &R::settings)};
  }
};

// Answer to "health". The health member stays raw JSON, so this layer does not depend on which
// members the report contains.
struct HealthReply {
  std::string kind, device_id, code, message;
  RawJson health;  // the device's bytes as sent
  static constexpr auto JsonFields() {
    using record::F;
    using R = HealthReply;
    return std::tuple{F("kind", &R::kind), F("deviceId", &R::device_id), F("code", &R::code),
                      F("message", &R::message), F("health", &R::health)};
  }
};

// Answer to "scan-wifi". An empty network list is passed on as a success, since
// WiFiNetworksDecision does not check the count.
struct NetworksReply {
  std::string kind, device_id, code, message;
  std::vector<protocol::WiFiNetwork> networks;
  static constexpr auto JsonFields() {
    using record::F;
    using R = NetworksReply;
    return std::tuple{F("kind", &R::kind), F("deviceId", &R::device_id), F("code", &R::code),
                      F("message", &R::message), F("networks", &R::networks)};
  }
};

// A reply line that does not decode is not the reply being waited for.
template <class T>
std::optional<T> Decode(const Json& j, std::string_view line) {
  T r;
  if (!record::Read(j, r, line)) return std::nullopt;
  return r;
}

// ---- Deciding on a reply line ---------------------------------------------

// The decision on one line when it holds a JSON object; nullopt otherwise.
template <class T, class Fn>
std::optional<Result<T>> OnObject(std::string_view line, const Fn& decide) {
  // Lines that do not start with a brace are dismissed before the parser runs, so other text on
  // the serial line costs little. A line with a blank before the brace is dismissed too.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto object = ParseJSON(line);
  // Broken JSON, such as a line cut short, is skipped rather than reported, which leaves a later
  // intact reply free to settle the wait.
  if (!object || !object->is_object()) return std::nullopt;
  return decide(*object);
}

}  // namespace

// Settles the wait for a confirm-connection-mode reply. Only a "connection-mode" or "error" object
// decides; other kinds keep the wait going.
std::optional<Status> ModeConfirmationDecision(std::string_view line, const std::string& device_id) {
  return OnObject<void>(line, [&](const Json& j) -> std::optional<Status> {
    auto r = Decode<ModeReply>(j, line);
    if (!r) return std::nullopt;
    std::string kind = TrimSpace(r->kind);
    // The error kind is checked before the identity, so a refusal counts even when it carries no
    // deviceId.
    if (kind == "error") {
      return Fail(Errorf("device rejected confirmation: {}: {}", TrimSpace(r->code), TrimSpace(r->message)));
    }
    if (kind != "connection-mode") return std::nullopt;
    // A reply of the right kind with the wrong id or mode fails at once instead of being skipped,
    // because waiting longer would hide that another device is on the port.
    if (!IdentityMatches(r->device_id, device_id) || !EqualFold(TrimSpaceView(r->mode), "cable")) {
      return Fail(NewError("device acknowledged a different identity or mode"));
    }
    std::string status = TrimLower(r->status);
    // Either status counts as success. The value is trimmed and lowered first, so " Confirmed "
    // passes, while the failure text quotes the status as it was received.
    if (status != "confirmed" && status != "stable") {
      return Fail(Errorf("device returned unexpected confirmation status {}", Quote(r->status)));
    }
    return Ok();
  });
}

// Settles the wait for a link change, for both SetConnectionMode and ConfigureWiFi. The caller
// supplies the rejection code because each request has its own, while the positive answer has the
// same shape: kind "connection-mode", the wanted mode and status "switching".
std::optional<Status> ModeSwitchDecision(std::string_view line, const std::string& device_id, const std::string& mode,
                                         std::string_view rejection_code) {
  return OnObject<void>(line, [&](const Json& j) -> std::optional<Status> {
    auto r = Decode<ModeReply>(j, line);
    if (!r) return std::nullopt;
    std::string kind = TrimSpace(r->kind);
    if (kind == "error") {
      Error refused =
          Errorf("device rejected connection mode switch: {}: {}", TrimSpace(r->code), TrimSpace(r->message));
      // Only the exact rejection code earns ErrConnectionChangeRejected, which tells the caller
      // that the device kept its old setup. Any other error code leaves that open and is returned
      // without the marker.
      if (r->code == rejection_code) return Fail(JoinWrap(ErrConnectionChangeRejected(), refused));
      return Fail(refused);
    }
    if (kind != "connection-mode") return std::nullopt;
    // Status must be "switching": the device acknowledges that the change has begun, not that it
    // is finished. A reply with "stable", for instance, fails here though ModeConfirmationDecision
    // would accept it.
    if (!IdentityMatches(r->device_id, device_id) || !EqualFold(TrimSpaceView(r->mode), mode) ||
        !EqualFold(TrimSpaceView(r->status), "switching")) {
      return Fail(NewError("device acknowledged a different identity, mode, or status"));
    }
    return Ok();
  });
}

// Settles the wait for a pairing reply and yields the trimmed token. The failure texts contain
// neither the token nor the device's code and message.
std::optional<Result<std::string>> PairingDecision(std::string_view line, const std::string& device_id) {
  return OnObject<std::string>(line, [&](const Json& j) -> std::optional<Result<std::string>> {
    auto r = Decode<PairingReply>(j, line);
    if (!r) return std::nullopt;
    std::string kind = TrimSpace(r->kind);
    if (kind == "error") return Fail(NewError("device rejected Cable pairing"));
    if (kind != "pairing") return std::nullopt;
    if (!IdentityMatches(r->device_id, device_id) || !EqualFold(TrimSpaceView(r->status), "paired")) {
      return Fail(NewError("device acknowledged Cable pairing for a different identity or status"));
    }
    std::string token = TrimSpace(r->token);
    // A malformed token ends the wait as a failure, so a caller that gets a value can rely on the
    // length and alphabet that ValidCablePairingToken demands.
    if (!ValidCablePairingToken(token)) return Fail(NewError("cable pairing response included an invalid token"));
    return token;
  });
}

// Settles the wait for a factory-reset reply. Identity is checked before status, so a mismatch is
// reported as such even when the status is also wrong.
std::optional<Status> FactoryResetDecision(std::string_view line, const std::string& device_id) {
  return OnObject<void>(line, [&](const Json& j) -> std::optional<Status> {
    auto r = Decode<ResetReply>(j, line);
    if (!r) return std::nullopt;
    std::string kind = TrimSpace(r->kind);
    if (kind == "error") return Fail(NewError("device rejected the factory reset"));
    if (kind != "factory-reset") return std::nullopt;
    if (!IdentityMatches(r->device_id, device_id)) {
      return Fail(NewError("device acknowledged the factory reset for a different identity"));
    }
    // A matching reply with any status other than "done" means the erase was not completed, and it
    // is reported as a failure instead of waiting for a further line.
    if (!EqualFold(TrimSpaceView(r->status), "done")) return Fail(NewError("device could not erase all saved data"));
    return Ok();
  });
}

// Settles the wait for a settings reply, whether the request read or changed them. The values
// returned are those the device reported.
std::optional<Result<protocol::DeviceSettings>> SettingsDecision(std::string_view line, const std::string& device_id) {
  return OnObject<protocol::DeviceSettings>(
      line, [&](const Json& j) -> std::optional<Result<protocol::DeviceSettings>> {
        auto r = Decode<SettingsReply>(j, line);
        if (!r) return std::nullopt;
        std::string kind = TrimSpace(r->kind);
        if (kind == "error") {
          return Fail(Errorf("device rejected settings request: {}: {}", TrimSpace(r->code), TrimSpace(r->message)));
        }
        if (kind != "settings") return std::nullopt;
        if (!IdentityMatches(r->device_id, device_id)) {
          return Fail(NewError("device returned settings for a different identity"));
        }
        return r->settings;
      });
}

// Settles the wait for a health reply and returns the report's JSON text, which the caller must
// parse itself.
std::optional<Result<std::string>> HealthDecision(std::string_view line, const std::string& device_id) {
  return OnObject<std::string>(line, [&](const Json& j) -> std::optional<Result<std::string>> {
    auto r = Decode<HealthReply>(j, line);
    if (!r) return std::nullopt;
    std::string kind = TrimSpace(r->kind);
    if (kind == "error") {
      return Fail(Errorf("device rejected health request: {}: {}", TrimSpace(r->code), TrimSpace(r->message)));
    }
    if (kind != "health") return std::nullopt;
    if (!IdentityMatches(r->device_id, device_id)) {
      return Fail(NewError("device returned health for a different identity"));
    }
    // An empty report from the right device is a final failure. It differs from
    // ErrHealthNotAcknowledged, so ReadHealth does not ask again.
    if (r->health.empty()) return Fail(NewError("device returned empty health"));
    return r->health.text;
  });
}

// Settles the wait for a scan reply, passing the networks on in the order the device listed them,
// with no sorting or merging of duplicates.
std::optional<Result<std::vector<protocol::WiFiNetwork>>> WiFiNetworksDecision(std::string_view line,
                                                                                const std::string& device_id) {
  return OnObject<std::vector<protocol::WiFiNetwork>>(
      line, [&](const Json& j) -> std::optional<Result<std::vector<protocol::WiFiNetwork>>> {
        auto r = Decode<NetworksReply>(j, line);
        if (!r) return std::nullopt;
        std::string kind = TrimSpace(r->kind);
        if (kind == "error") {
          return Fail(Errorf("device rejected WiFi scan: {}: {}", TrimSpace(r->code), TrimSpace(r->message)));
        }
        if (kind != "wifi-networks") return std::nullopt;
        if (!IdentityMatches(r->device_id, device_id)) {
          return Fail(NewError("device returned WiFi networks for a different identity"));
        }
        return r->networks;
      });
}

namespace {

// ---- Reading a reply --------------------------------------------------------

// Decides on one line; nullopt keeps the wait going.
template <class T>
using Decide = std::function<std::optional<Result<T>>(std::string_view line)>;

// Feeds incoming lines to decide until it returns a value, which makes the line callback return
// true and stops the reading. The outcome is then, in order of preference, the decision, the read
// error, or not_acked when the time ran out without either.
template <class T>
Result<T> ReadReply(const Context& ctx, const SerialPortPtr& port, Duration timeout, const Decide<T>& decide,
                    const Error& not_acked) {
  std::optional<Result<T>> decided;
  auto read = ReadPortLinesUntil(ctx, port, timeout, nullptr, false, [&](std::string_view line) {
    decided = decide(line);
    return decided.has_value();
  });
  // The decision is looked at before the read status, so an answer that did arrive is not lost to
  // a port error reported by the same read.
  if (decided) return std::move(*decided);
  if (!read) return Fail(read.error());  // the port vanished, or ctx ended
  return Fail(not_acked);
}

// The readers from here on differ only in the decision they bind and the error they give for
// silence. Their lambdas capture by reference, which holds because ReadReply finishes with them
// before it returns.
Status ReadConnectionModeConfirmationFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                              const std::string& device_id) {
  return ReadReply<void>(
      ctx, port, timeout, [&](std::string_view line) { return ModeConfirmationDecision(line, device_id); },
      NewError("device did not acknowledge Cable mode confirmation"));
}

Status ReadConnectionModeSwitchFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                        const std::string& device_id, const std::string& mode,
                                        std::string_view rejection_code) {
  return ReadReply<void>(
      ctx, port, timeout,
      [&](std::string_view line) { return ModeSwitchDecision(line, device_id, mode, rejection_code); },
      Errorf("device did not acknowledge {} mode switch", mode));
}

Result<std::string> ReadPairingFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                        const std::string& device_id) {
  return ReadReply<std::string>(
      ctx, port, timeout, [&](std::string_view line) { return PairingDecision(line, device_id); },
      NewError("device did not acknowledge Cable pairing"));
}

Status ReadFactoryResetFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                const std::string& device_id) {
  return ReadReply<void>(
      ctx, port, timeout, [&](std::string_view line) { return FactoryResetDecision(line, device_id); },
      NewError("device did not acknowledge the factory reset"));
}

Result<protocol::DeviceSettings> ReadSettingsFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                                      const std::string& device_id) {
  return ReadReply<protocol::DeviceSettings>(
      ctx, port, timeout, [&](std::string_view line) { return SettingsDecision(line, device_id); },
      NewError("device did not acknowledge settings request"));
}

Result<std::string> ReadHealthFromPort(const Context& ctx, const SerialPortPtr& port, Duration timeout,
                                       const std::string& device_id) {
  // Silence is reported with a shared error rather than a fresh one, because ReadHealth has to
  // recognise it in order to resend.
  return ReadReply<std::string>(
      ctx, port, timeout, [&](std::string_view line) { return HealthDecision(line, device_id); },
      ErrHealthNotAcknowledged());
}

Result<std::vector<protocol::WiFiNetwork>> ReadWiFiNetworksFromPort(const Context& ctx, const SerialPortPtr& port,
                                                                    Duration timeout, const std::string& device_id) {
  return ReadReply<std::vector<protocol::WiFiNetwork>>(
      ctx, port, timeout, [&](std::string_view line) { return WiFiNetworksDecision(line, device_id); },
      NewError("device did not acknowledge WiFi scan"));
}

// ---- Request lines --------------------------------------------------------

std::string RecordLine(std::string_view op, std::string_view device_id,
                       const std::function<void(JsonWriter&)>& more = nullptr) {
  // Writes the three members common to these requests and lets the callback add more before the
  // object is closed. RecordLine("health", "ab12") gives
  // {"kind":"request","op":"health","deviceId":"ab12"}, without a line feed.
  JsonWriter w;
  w.BeginObject().Field("kind", "request").Field("op", op).Field("deviceId", device_id);
  if (more) more(w);
  w.EndObject();
  return w.text();
}

// ---- The exchange -----------------------------------------------------------

struct Request {
  // Labels the transport error when the write fails. It is not what goes to the device; line
  // carries its own op.
  std::string op;
  std::string line;  // without the line feed
  // Borrowed, not owned. The callers here pass constants that live as long as the program, and
  // anything else must outlive the exchange.
  const char* recovery;
};

// Opens (or reuses) the port, discards stale input and writes the request.
// Returns the open error unchanged; a failed write closes the port.
Status WriteRequestLocked(Sender& s, const std::string& path, const Request& req, Duration write_timeout) {
  (void)SenderInternals::Port(s)->ResetInputBuffer();
  // The line feed added here ends the request for the device. After a failed write part of the
  // line may already be out, so the port is closed and the next exchange does not append to that
  // remainder. Callers hold the exchange lock and have run EnsurePort, since the port is used here
  // without a check.
  if (auto st = WriteWithTimeout(SenderInternals::Port(s), req.line + "\n", write_timeout); !st) {
    SenderInternals::CloseCurrentLocked(s);
    return Fail(WrapTransportError(errcode::kTransportSerialWrite, req.op, path, st.error(), req.recovery));
  }
  return Ok();
}

}  // namespace

// Marks failures after which the device is known to have kept its connection: an unsupported mode,
// a context already ended, a port that did not open, or the device's own rejection code. Being a
// function-local static, it is built on first use and is ready even for callers running during
// static initialisation.
const Error& ErrConnectionChangeRejected() {
  static const Error err = NewError("connection change was not accepted");
  return err;
}

// Stands for silence only, as opposed to a refusal or a wrong identity. ReadHealth tests for it
// with Is to decide whether to ask again.
const Error& ErrHealthNotAcknowledged() {
  static const Error err = NewError("device did not acknowledge health request");
  return err;
}

// Accepts 16 to 64 characters of letters, digits, "-" and "_", so 15 characters fail and so does a
// trailing "=". The ranges are spelled out because isalnum depends on the locale and is undefined
// for negative char values.
bool ValidCablePairingToken(std::string_view token) {
  if (token.size() < 16 || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Quote supplies the surrounding quotation marks, so id ab12 ends the line with
// "deviceId":"ab12"}. The line feed is left to WriteRequestLocked.
std::string ConfirmConnectionModeLine(std::string_view device_id) {
  return "{\"kind\":\"request\",\"op\":\"confirm-connection-mode\",\"deviceId\":" + Quote(device_id) + "}";
}

// Writes mode as given; SetConnectionMode has already reduced it to "cable" or "wifi".
std::string SetConnectionModeLine(std::string_view device_id, std::string_view mode) {
  return "{\"kind\":\"request\",\"op\":\"set-connection-mode\",\"deviceId\":" + Quote(device_id) +
         ",\"mode\":" + Quote(mode) + "}";
}

// ---- Sender operations ------------------------------------------------------

Status Sender::ConfirmConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id) {
  // The lock is held from here to the return, so no other exchange on this sender can consume the
  // reply or replace the port in between.
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "confirm connection mode on {}", path));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  Request req{"confirm-connection-mode", ConfirmConnectionModeLine(device_id), kRecoveryExpectedRetry};
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return st;
  if (auto st = ReadConnectionModeConfirmationFromPort(ctx, port_, options_.hello_window, device_id); !st) {
    return Fail(Wrapf(st.error(), "confirm connection mode on {}", path));
  }
  // A later resolution must not confirm the same switch again.
  auto& transport = hello_.Capabilities.Transport;
  // Edits the remembered hello in place instead of discarding it, so the port and the rest of the
  // hello stay usable. This runs only after the device has confirmed; on failure the transition
  // remains pending.
  transport.TransitionPending = false;
  transport.TransitionFrom.clear();
  transport.TransitionTo.clear();
  return Ok();
}

Status Sender::SetConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id,
                                 const std::string& mode) {
  // Normalised once and used for both the request and the comparison with the reply, so " WiFi "
  // is sent as "wifi". An unsupported mode is turned away before the lock is taken or the port is
  // touched.
  std::string wanted = TrimLower(mode);
  if (wanted != "cable" && wanted != "wifi") {
    return Fail(JoinWrap(ErrConnectionChangeRejected(), Errorf("unsupported connection mode {}", Quote(wanted))));
  }
  ExchangeLock lock(*this);
  // Nothing was asked of the device yet: it has certainly not changed.
  if (auto err = ctx.Err()) return Fail(JoinWrap(ErrConnectionChangeRejected(), *err));
  // A failed open still precedes the request, so it carries the "not changed" marker as well.
  if (auto opened = EnsurePort(path); !opened) return Fail(JoinWrap(ErrConnectionChangeRejected(), opened.error()));
  Request req{"set-connection-mode", SetConnectionModeLine(TrimSpace(device_id), wanted), kRecoverySelectedRetry};
  // From this write on, errors are returned without the marker, because the device may have
  // received the request even if the write failed or no answer came. Only its explicit rejection
  // code brings the marker back.
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return st;
  if (auto st =
          ReadConnectionModeSwitchFromPort(ctx, port_, options_.hello_window, device_id, wanted, kModeRejectedCode);
      !st) {
    return Fail(Wrapf(st.error(), "set connection mode on {}", path));
  }
  // The device is changing its link; the next exchange opens afresh.
  CloseCurrentLocked();
  return Ok();
}

// Hands over the network name and password, and expects the same "switching" answer as a change to
// wifi. As in SetConnectionMode, failures before the write are marked as rejected and later ones
// are not, unless the device says so.
Status Sender::ConfigureWiFi(const Context& ctx, const std::string& path, const std::string& device_id,
                             const std::string& ssid, const std::string& password) {
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(JoinWrap(ErrConnectionChangeRejected(), *err));
  if (auto opened = EnsurePort(path); !opened) return Fail(JoinWrap(ErrConnectionChangeRejected(), opened.error()));
  // The name and password go through JsonWriter exactly as given, without trimming, since blanks
  // can be a real part of either.
  Request req{"configure-wifi", RecordLine("configure-wifi", TrimSpace(device_id),
                                           [&](JsonWriter& w) { w.Field("ssid", ssid).Field("password", password); }),
              kRecoverySelectedRetry};
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return st;
  if (auto st =
          ReadConnectionModeSwitchFromPort(ctx, port_, options_.hello_window, device_id, "wifi", kWiFiRejectedCode);
      !st) {
    return Fail(Wrapf(st.error(), "configure WiFi on {}", path));
  }
  // Forgets the hello but leaves the port open, whereas SetConnectionMode closes it after the same
  // acknowledgement.
  hello_seen_ = false;
  return Ok();
}

// Asks the device for a Cable pairing token and returns it in checked form. A blank id is refused
// first, before any lock or port is involved.
Result<std::string> Sender::PairDevice(const Context& ctx, const std::string& path, const std::string& device_id) {
  std::string id = TrimSpace(device_id);
  if (id.empty()) return Fail(NewError("cable pairing deviceId is required"));
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "pair Glowdeck on {}", path));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  Request req{"pair", RecordLine("pair", id), kRecoverySelectedTryAgain};
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return Fail(st.error());
  auto token = ReadPairingFromPort(ctx, port_, options_.hello_window, id);
  if (!token) return Fail(Wrapf(token.error(), "pair Glowdeck on {}", path));
  return token;
}

Status Sender::FactoryReset(const Context& ctx, const std::string& path, const std::string& device_id) {
  std::string id = TrimSpace(device_id);
  if (id.empty()) return Fail(NewError("factory reset deviceId is required"));
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "erase Glowdeck on {}", path));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  Request req{"factory-reset", RecordLine("factory-reset", id), kRecoverySelectedTryAgain};
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return st;
  // The result is held back instead of being returned at once, so that the hello is forgotten on
  // failure too. A missing answer does not prove that nothing was erased.
  auto st = ReadFactoryResetFromPort(ctx, port_, options_.hello_window, id);
  // Whatever the outcome, the device may have erased its identity.
  hello_seen_ = false;
  if (!st) return Fail(Wrapf(st.error(), "erase Glowdeck on {}", path));
  return Ok();
}

namespace {

// Shared body of ReadSettings and WriteSettings. It is a free function, so it reaches the sender's
// lock and port through SenderInternals, but follows the same order of steps as the member
// operations.
Result<protocol::DeviceSettings> RequestSettings(const Context& ctx, Sender& s, const std::string& path,
                                                 const std::string& device_id,
                                                 const protocol::DeviceSettingsPatch* patch) {
  auto lock = SenderInternals::Exchange(s);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "settings on {}", path));
  if (auto opened = SenderInternals::EnsurePort(s, path); !opened) return Fail(opened.error());
  Request req{"settings", RecordLine("settings", TrimSpace(device_id),
                                     [&](JsonWriter& w) {
                                       // With no patch the line has no "settings" member, and that
                                       // absence is what makes it a read; the op is "settings" in
                                       // both cases.
                                       if (!patch) return;
                                       w.Key("settings");
                                       protocol::WriteJSON(w, *patch);
                                     }),
              kRecoverySelectedRetry};
  if (auto st = WriteRequestLocked(s, path, req, s.options().write_timeout); !st) return Fail(st.error());
  auto settings = ReadSettingsFromPort(ctx, SenderInternals::Port(s), s.options().hello_window, device_id);
  if (!settings) return Fail(Wrapf(settings.error(), "settings on {}", path));
  return settings;
}

}  // namespace

Result<protocol::DeviceSettings> Sender::ReadSettings(const Context& ctx, const std::string& path,
                                                      const std::string& device_id) {
  return RequestSettings(ctx, *this, path, device_id, nullptr);
}

// Returns the settings as the device reports them after the request, which callers should prefer
// over their own patch when showing the current state.
Result<protocol::DeviceSettings> Sender::WriteSettings(const Context& ctx, const std::string& path,
                                                       const std::string& device_id,
                                                       const protocol::DeviceSettingsPatch& patch) {
  return RequestSettings(ctx, *this, path, device_id, &patch);
}

// Unlike the other requests, this one is sent again when the device stays silent. The lock is kept
// over all attempts, so other exchanges on this sender wait until it ends.
Result<std::string> Sender::ReadHealth(const Context& ctx, const std::string& path, const std::string& device_id) {
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "health on {}", path));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  Request req{"health", RecordLine("health", TrimSpace(device_id)), kRecoverySelectedRetry};
  // Fixed once before the loop, so resending divides the window instead of extending it.
  const auto deadline = std::chrono::steady_clock::now() + options_.hello_window;
  for (;;) {
    // Each attempt first discards unread input, so a late answer to the previous attempt may be
    // dropped; the new request brings its own.
    if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return Fail(st.error());
    Duration left = deadline - std::chrono::steady_clock::now();
    // The wait is the shorter of the retry step and the time left. With a window of 2 s and a step
    // of 800 ms, the waits are about 800, 800 and 400 ms.
    auto health = ReadHealthFromPort(ctx, port_, std::min(left, request_retry_step_), device_id);
    if (health) return health;
    // Only silence is worth another try. A refusal, a wrong identity, an empty report, a lost port
    // or an ended context returns at once, as does silence once the deadline has passed.
    if (Is(health.error(), ErrHealthNotAcknowledged()) && std::chrono::steady_clock::now() < deadline) continue;
    return Fail(Wrapf(health.error(), "health on {}", path));
  }
}

// Asks the device to scan and returns what it found. The exchange lock is held for the whole wait,
// so other operations on this sender can be held up for up to kScanWiFiWait.
Result<std::vector<protocol::WiFiNetwork>> Sender::ScanWiFi(const Context& ctx, const std::string& path,
                                                            const std::string& device_id) {
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "scan WiFi on {}", path));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  Request req{"scan-wifi", RecordLine("scan-wifi", TrimSpace(device_id)), kRecoverySelectedRetry};
  if (auto st = WriteRequestLocked(*this, path, req, options_.write_timeout); !st) return Fail(st.error());
  auto networks = ReadWiFiNetworksFromPort(ctx, port_, kScanWiFiWait, device_id);
  if (!networks) return Fail(Wrapf(networks.error(), "scan WiFi on {}", path));
  return networks;
}

// ---- Module-level functions ---------------------------------------------------

Status SetConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id,
                         const std::string& mode) {
  // These free functions run on the sender that DefaultSender returns, so they take turns on its
  // exchange lock and follow the rules of the member functions, including which errors carry
  // ErrConnectionChangeRejected.
  return DefaultSender().SetConnectionMode(ctx, path, device_id, mode);
}
Status ConfirmConnectionMode(const Context& ctx, const std::string& path, const std::string& device_id) {
  return DefaultSender().ConfirmConnectionMode(ctx, path, device_id);
}
Result<std::string> PairDevice(const Context& ctx, const std::string& path, const std::string& device_id) {
  return DefaultSender().PairDevice(ctx, path, device_id);
}
Result<protocol::DeviceSettings> ReadSettings(const Context& ctx, const std::string& path,
                                              const std::string& device_id) {
  return DefaultSender().ReadSettings(ctx, path, device_id);
}
Result<protocol::DeviceSettings> WriteSettings(const Context& ctx, const std::string& path,
                                               const std::string& device_id,
                                               const protocol::DeviceSettingsPatch& patch) {
  return DefaultSender().WriteSettings(ctx, path, device_id, patch);
}
Status ConfigureWiFi(const Context& ctx, const std::string& path, const std::string& device_id, const std::string& ssid,
                     const std::string& password) {
  return DefaultSender().ConfigureWiFi(ctx, path, device_id, ssid, password);
}
Status FactoryReset(const Context& ctx, const std::string& path, const std::string& device_id) {
  return DefaultSender().FactoryReset(ctx, path, device_id);
}
Result<std::vector<protocol::WiFiNetwork>> ScanWiFi(const Context& ctx, const std::string& path,
                                                    const std::string& device_id) {
  return DefaultSender().ScanWiFi(ctx, path, device_id);
}
Result<std::string> ReadHealth(const Context& ctx, const std::string& path, const std::string& device_id) {
  return DefaultSender().ReadHealth(ctx, path, device_id);
}

}  // namespace glowdeck::usb
