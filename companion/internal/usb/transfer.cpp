/*
 * Moves an asset or firmware image to the display over the serial port, or asks it to prepare for
 * a theme, using one JSON request per line. Sender's methods take the exchange lock, check their
 * arguments and open the port before anything is sent. A transfer then runs in a fixed order:
 * transfer-start, numbered chunks that are each acknowledged, and transfer-finish. TransferSession
 * does the single exchanges, sharing the sender's current port, which a failed write closes. Once
 * the announcement has been attempted, a failure goes through an abort that also closes the port.
 */
#include "usb/transfer.hpp"


#include <algorithm>
#include <chrono>
#include <optional>

#include "base/encoding.hpp"
#include "base/filepath.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "usb/joined_error.hpp"
#include "usb/sender_internals.hpp"

namespace glowdeck::usb {

namespace {

using std::chrono::milliseconds;

// Upper limit only: SendChunk uses the hello window instead when that is shorter.
constexpr Duration kChunkAckWait = std::chrono::seconds(2);
constexpr Duration kResendPause = milliseconds(300);
constexpr Duration kBaudSettle = milliseconds(20);
constexpr int kChunkSends = 3;
constexpr char kRecoveryTransferWrite[] = "Keep the selected Glowdeck connected by Cable and retry.";

Error Interrupted(const Error& cause) { return JoinWrap(ErrCableTransferInterrupted(), cause); }

// Transfer recognises a refusal by testing for ErrCableTransferRejected, so the wrapping must stay
// when the text changes.
Error Rejected(std::string_view code) {
  return WrapWithMessage("cable transfer rejected: " + TrimSpace(code), ErrCableTransferRejected());
}

// The local static is built on first use and the same object is returned from then on.
const Error& ErrNotAcknowledged() {
  static const Error err = NewError("Glowdeck did not acknowledge the Cable transfer");
  return err;
}

const Error& ErrUnexpectedAck() {
  static const Error err = NewError("cable transfer returned unexpected acknowledgement");
  return err;
}

struct TransferReply {
  std::string kind;
  std::string status;
  int64_t next = 0;
  std::string code;
};

// Gives nothing for a line that is not a JSON object or has a field ReadField refuses. The caller
// then skips the line and reads on, so other output from the display does not end the wait.
std::optional<TransferReply> DecodeTransferReply(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  TransferReply r;
  for (auto st : {ReadField(*j, "kind", r.kind), ReadField(*j, "status", r.status), ReadField(*j, "next", r.next),
                  ReadField(*j, "code", r.code)}) {
    if (!st) return std::nullopt;
  }
  return r;
}

// Returns the request without a line feed; ExchangeWithin adds one, while Abort has to add its
// own.
std::string SimpleRequest(std::string_view op) {
  JsonWriter w;
  w.BeginObject().Field("kind", "request").Field("op", op).EndObject();
  return w.text();
}

// One transfer's exchanges on a sender whose exchange lock is held.
class TransferSession {
 public:
  TransferSession(Sender& sender, std::string path) : s_(sender), path_(std::move(path)) {}

  // Writes request and waits up to timeout for a "transfer" or "error" line.
  Result<TransferReply> ExchangeWithin(const std::string& request, Duration timeout) {
    // The line feed ends the request. A failed write closes the port here, which later stops
    // SendChunk from resending and makes Abort do nothing.
    if (auto st = WriteWithTimeout(Port(), request + "\n", s_.options().write_timeout); !st) {
      SenderInternals::CloseCurrentLocked(s_);
      return Fail(WrapTransportError(errcode::kTransportSerialWrite, "cable-transfer", path_, st.error(),
                                     kRecoveryTransferWrite));
    }
    std::optional<TransferReply> reply;
    // Returning true ends the read. The kind is trimmed before it is compared and stored, while
    // status is kept as received and must match exactly.
    auto read = ReadPortLinesUntil(Port(), timeout, nullptr, false, [&](std::string_view line) {
      auto r = DecodeTransferReply(line);
      if (!r) return false;
      std::string kind = TrimSpace(r->kind);
      if (kind != "transfer" && kind != "error") return false;
      r->kind = kind;
      reply = std::move(r);
      return true;
    });
    // A captured reply wins over whatever the read returned. Without one, a read that ended
    // normally means the display stayed silent, and a failed read passes on its own error.
    if (!reply) return Fail(read ? ErrNotAcknowledged() : read.error());
    if (reply->kind == "error") return Fail(Rejected(reply->code));
    return *reply;
  }

  // One exchange within the hello window expecting status and next.
  Status Expect(const std::string& request, std::string_view status, int64_t next) {
    // Leaves the port open on a mismatch; the caller decides whether to close it or to abort the
    // transfer.
    auto r = ExchangeWithin(request, s_.options().hello_window);
    if (!r) return Fail(r.error());
    if (r->status != status || r->next != next) return Fail(ErrUnexpectedAck());
    return Ok();
  }

  // Sends a chunk up to three times; between sends a bare line feed ends any
  // half-read line on the display and stale replies are drained.
  Status SendChunk(const std::string& request, int64_t want_next) {
    // With a hello window of 5 s each send waits 2 s, and with one of 1 s it waits 1 s.
    const Duration wait = std::min(s_.options().hello_window, kChunkAckWait);
    std::optional<Error> last;
    // A refusal or an unexpected reply counts as a failed send and is retried like silence. The
    // error returned is that of the latest send.
    for (int send = 1;; ++send) {
      auto r = ExchangeWithin(request, wait);
      if (r && r->status == "chunk" && r->next == want_next) return Ok();
      last = r ? ErrUnexpectedAck() : r.error();
      // Stops after the third send, or at once when the write closed the port, since there is
      // nothing left to resend on.
      if (send == kChunkSends || !Port()) return Fail(*last);
      // If even the line feed cannot be written, the chunk's own error is returned because it says
      // more about the cause.
      if (!WriteWithTimeout(Port(), "\n", s_.options().write_timeout)) return Fail(*last);
      (void)ReadPortLinesUntil(Port(), std::min(s_.options().hello_window, kResendPause), nullptr, false,
                               [](std::string_view) { return false; });
    }
  }

  // Tells the display to drop the transfer, without waiting for a reply,
  // and closes the port. A port already closed by a failed write gets
  // nothing.
  void Abort() {
    if (!Port()) return;
    (void)WriteWithTimeout(Port(), SimpleRequest("transfer-abort") + "\n", s_.options().write_timeout);
    SenderInternals::CloseCurrentLocked(s_);
  }

  // Looked up on each call and not kept, because the port can be closed in the middle of a
  // session.
  const SerialPortPtr& Port() { return SenderInternals::Port(s_); }

 private:
  Sender& s_;
  std::string path_;
};

}  // namespace

const Error& ErrCableTransferInterrupted() {
  static const Error err = NewError("cable transfer interrupted");
  return err;
}

const Error& ErrCableTransferRejected() {
  static const Error err = NewError("cable transfer rejected");
  return err;
}

std::string MD5Hex(std::string_view data) {
  return crypto::Hex(crypto::Md5(data));
}

// Keeps the first 8 hex digits, which are the first 4 bytes of the MD5 digest.
std::string ChunkChecksum(std::string_view chunk) { return MD5Hex(chunk).substr(0, 8); }

// Accepts only paths that are already in clean form: "a//b" and "a/../b" fail the comparison with
// Clean, and "../b" passes it but is caught by the loop. Only a whole ".." element is refused, so
// "..b" is allowed.
bool ValidAssetDestination(std::string_view path) {
  if (path.empty() || filepath::Clean(path) != path) return false;
  // Clean keeps a leading "..", which would climb out of the display's
  // asset folder.
  size_t start = 0;
  // The bound includes size() for the path "/", where start becomes 1 after the slash and the last
  // element is empty. The loop normally ends at the break.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view element = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start);
    if (element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Status Sender::PrepareThemeInstall(const Context& ctx, const std::string& path, const std::string& device_id,
                                   const std::string& token, const std::string& activate) {
  ExchangeLock lock(*this);
  // Checked after the lock is held, since the wait for another exchange may have outlasted the
  // caller.
  if (auto err = ctx.Err()) return Fail(*err);
  if (TrimSpace(device_id).empty() || TrimSpace(token).empty() || (activate != "live" && activate != "screensaver")) {
    return Fail(NewError("invalid Cable theme preparation"));
  }
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());
  // The display is sent "theme" for "live"; the only other value that passed the check above is
  // "screensaver", which goes out unchanged.
  JsonWriter w;
  w.BeginObject()
      .Field("kind", "request")
      .Field("op", "transfer-start")
      .Field("deviceId", device_id)
      .Field("token", token)
      .Field("sink", kSinkPrepareTheme)
      .Field("activate", activate == "live" ? "theme" : "screensaver")
      .EndObject();
  TransferSession session(*this, path);
  if (auto st = session.Expect(w.text(), "prepared", 0); !st) {
    // A failed preparation gives up the port, while a successful one leaves it open for the
    // following transfer.
    CloseCurrentLocked();
    return st;
  }
  return Ok();
}

Status Sender::Transfer(const Context& ctx, const std::string& path, const std::string& device_id,
                        const std::string& token, const TransferSink& sink, const std::string& asset_path,
                        const std::string& activate, std::string_view payload, bool fast,
                        const TransferProgress& progress) {
  // Held until return, so no other exchange can slip its lines between the chunks. Failures up to
  // the opening of the port return directly, because the display has not heard of a transfer yet.
  ExchangeLock lock(*this);
  if (auto err = ctx.Err()) return Fail(*err);
  if (sink != kSinkAsset && sink != kSinkFirmware) return Fail(Errorf("unsupported Cable transfer sink {}", Quote(sink)));
  const std::string id = TrimSpace(device_id);
  const std::string secret = TrimSpace(token);
  const std::string dest = TrimSpace(asset_path);
  const std::string activation = TrimSpace(activate);
  if (id.empty()) return Fail(NewError("cable transfer deviceId is required"));
  if (secret.empty()) return Fail(NewError("cable transfer pairing token is required"));
  if (sink == kSinkAsset && !ValidAssetDestination(dest)) return Fail(NewError("cable asset destination is invalid"));
  if (payload.empty()) return Fail(NewError("cable transfer payload is empty"));
  if (auto opened = EnsurePort(path); !opened) return Fail(opened.error());

  // Covers the whole payload and travels in the announcement; each chunk carries its own short
  // checksum as well.
  const std::string hash = MD5Hex(payload);
  // The fast flag picks the encoding as well as the chunk size. Base64 needs 400 characters for
  // 300 bytes where hex needs 600.
  const size_t chunk_bytes = fast ? kFastChunkBytes : kSlowChunkBytes;
  // Only fast firmware changes speed; 0 stands for staying at the current one.
  const int baud = fast && sink == kSinkFirmware ? kFastFirmwareBaud : 0;
  TransferSession session(*this, path);
  // From the announcement on, every failure aborts on the display.
  auto abort = [&](Error err) -> Status {
    session.Abort();
    return Fail(std::move(err));
  };

  JsonWriter start;
  start.BeginObject()
      .Field("kind", "request")
      .Field("op", "transfer-start")
      .Field("deviceId", id)
      .Field("token", secret)
      .Field("sink", sink)
      .FieldOmitEmpty("path", dest)
      .FieldOmitEmpty("activate", activation)
      .Field("bytes", static_cast<int64_t>(payload.size()))
      .Field("hash", hash)
      .FieldOmitEmpty("baud", baud)
      .EndObject();
  if (auto st = session.Expect(start.text(), "ready", 0); !st) {
    // A refusal of the announcement is returned as it is, so callers can tell it from a broken
    // exchange. Errors from later steps are wrapped as interrupted.
    if (Is(st.error(), ErrCableTransferRejected())) return abort(st.error());
    return abort(Interrupted(st.error()));
  }

  // The switch has to wait for "ready", because the announcement and its reply still travel at the
  // old speed. The short sleep comes before the first chunk at the new speed.
  if (baud != 0) {
    SerialMode mode;
    mode.baud_rate = baud;
    mode.initial_dtr = false;
    mode.initial_rts = false;
    if (auto st = port_->SetMode(mode); !st) return abort(Interrupted(st.error()));
    options_.sleep(kBaudSettle);
  }

  const int64_t total = static_cast<int64_t>(payload.size());
  int64_t seq = 0;
  // For 10 bytes in chunks of 4, the offsets are 0, 4 and 8 with seq 0, 1 and 2, and the
  // acknowledgements must carry next 1, 2 and 3. The last chunk holds 2 bytes, and progress
  // reports 4, 8 and then 10, because 12 is capped at the total.
  for (size_t offset = 0; offset < payload.size(); offset += chunk_bytes, ++seq) {
    // Cancellation is noticed between chunks; a chunk already being sent runs through its retries
    // first.
    if (auto err = ctx.Err()) return abort(Interrupted(*err));
    std::string_view chunk = payload.substr(offset, chunk_bytes);
    JsonWriter w;
    w.BeginObject().Field("kind", "request").Field("op", "transfer-chunk").Field("seq", seq);
    if (fast) {
      w.Field("b64", Base64Encode(chunk));
    } else {
      w.Field("data", crypto::Hex(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())));
    }
    w.Field("checksum", ChunkChecksum(chunk)).EndObject();
    if (auto st = session.SendChunk(w.text(), seq + 1); !st) return abort(Interrupted(st.error()));
    if (progress) progress(std::min<int64_t>(static_cast<int64_t>(offset + chunk_bytes), total), total);
  }

  // Last point at which cancelling still aborts the transfer; the context is not consulted again
  // once the finish request goes out.
  if (auto err = ctx.Err()) return abort(Interrupted(*err));
  // Sent only once, unlike a chunk: a missing reply here ends in an abort.
  auto done = session.ExchangeWithin(SimpleRequest("transfer-finish"), options_.hello_window);
  if (!done) return abort(Interrupted(done.error()));
  if (done->status != "complete") {
    return abort(WrapWithMessage("cable transfer interrupted: completion did not match the payload",
                                 ErrCableTransferInterrupted()));
  }
  // A firmware image restarts the display; the next open starts at the
  // normal speed.
  if (sink == kSinkFirmware) CloseCurrentLocked();
  return Ok();
}

// ---- Module-level functions ---------------------------------------------------

Status PrepareThemeInstall(const Context& ctx, const std::string& path, const std::string& device_id,
                           const std::string& token, const std::string& activate) {
  // The module-level functions go through DefaultSender, so they queue behind one another on its
  // exchange lock.
  return DefaultSender().PrepareThemeInstall(ctx, path, device_id, token, activate);
}

Status TransferAsset(const Context& ctx, const std::string& path, const std::string& device_id,
                     const std::string& token, const std::string& asset_path, const std::string& activate,
                     std::string_view payload) {
  // Assets use the slow settings: hex chunks, no speed change and no progress reports.
  return DefaultSender().Transfer(ctx, path, device_id, token, kSinkAsset, asset_path, activate, payload, false,
                                  nullptr);
}

Status TransferFirmware(const Context& ctx, const std::string& path, const std::string& device_id,
                        const std::string& token, std::string_view payload, bool fast,
                        const TransferProgress& progress) {
  // The destination and activation are empty because they apply to assets; FieldOmitEmpty keeps
  // them out of the announcement.
  return DefaultSender().Transfer(ctx, path, device_id, token, kSinkFirmware, "", "", payload, fast, progress);
}

}  // namespace glowdeck::usb
