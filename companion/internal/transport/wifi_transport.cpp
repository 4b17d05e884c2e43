/*
 * Turns each operation on the display into HTTP requests and judges the replies. A call first
 * normalises the target's base, so a bad address fails before anything is sent; then it builds a
 * request, sends it through the shared client and checks, where they apply, for a missing reply,
 * the status, a cut body and the JSON. The decoders turn bodies into snapshot records, and an
 * upload reads such a snapshot back to settle a broken-off attempt. Calls keep no state between
 * them: PairDevice returns its token without storing it, so the caller must put it into later
 * targets.
 */
#include "transport/wifi_transport.hpp"

#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "protocol/hello.hpp"
#include "transport/device_gate.hpp"
#include "transport/wifi_target.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::transport {
namespace {

using namespace std::chrono_literals;
using httpclient::Request;
using httpclient::Response;

constexpr int kErrorBodyBytes = 512;
// With three attempts of up to 5 s each and two waits of 500 ms between them, a pairing that keeps
// timing out takes about 16 s.
constexpr int kPairAttempts = 3;
constexpr int kUploadAttempts = 3;
constexpr Duration kPairAttemptTimeout = 5s;
constexpr Duration kPairRetryWait = 500ms;
constexpr Duration kUploadRetryWait = 1500ms;
// The pacing in UploadAsset and the time allowance in AssetUploadTimeout both divide by this rate,
// so a change here moves them together. A full piece of 512 bytes takes 512 / 8192 s = 62.5 ms.
constexpr int64_t kUploadBytesPerSecond = 8192;
constexpr size_t kUploadPieceBytes = 512;

// The body is cut first and trimmed afterwards, so leading blanks use up part of the 512 bytes:
// two spaces followed by 600 letters give 510 letters. The status is kept as a number in the
// ReplyStatusError, which lets PairRejected test it without parsing text.
Error StatusError(std::string_view what, const Response& r) {
  std::string_view body = r.body;
  if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
  return Error(std::make_shared<ReplyStatusError>(std::string(what), r.status, std::string(TrimSpaceView(body))));
}

Error TooLarge(std::string_view what, int64_t cap) { return Errorf("{}: reply body larger than {} bytes", what, cap); }

// Bounds every reply by cap; a longer one comes back cut and flagged in body_truncated, which
// callers must test before trusting the JSON. Setting close gives each request its own connection,
// so none waits on a reused one.
Request NewRequest(std::string method, std::string url, int64_t cap) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.max_body_bytes = cap;
  r.close = true;
  return r;
}

// The client is shared by all copies of the transport, so a longer limit goes on a copy; raising
// it in place would change the limit of requests on other threads. A zero timeout is replaced as
// well.
httpclient::ClientPtr WithAtLeast(const httpclient::ClientPtr& client, Duration timeout) {
  if (client->timeout != Duration::zero() && client->timeout >= timeout) return client;
  auto copy = std::make_shared<httpclient::Client>(*client);
  copy->timeout = timeout;
  return copy;
}

// ---- JSON records -----------------------------------------------------------

Result<const Json*> Object(const Json& parent, std::string_view name) {
  const Json* v = FindMember(parent, name);
  // A missing key is a success holding a null pointer, so callers need two tests: first that the
  // result is no error, then that the pointer is set before reading through it.
  if (!v) return nullptr;
  if (!v->is_object())
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type object", JSONTypeName(*v), name));
  return v;
}

// Guards the decoders against replies that are valid JSON but not an object, such as a bare array
// or number.
Status RequireObject(const Json& j) {
  if (j.is_object()) return Ok();
  return Fail(Errorf("json: cannot unmarshal {} into a record", JSONTypeName(j)));
}

// Go's decoder reads the first value; trailing bytes do not matter.
Result<Json> FirstJSON(std::string_view body) {
  // A blank body is reported as an end of stream, so it reads differently from malformed JSON.
  if (TrimSpaceView(body).empty()) return Fail(httpclient::ErrEOF());
  // The value limit bounds the work and memory a small but densely nested or crowded reply can
  // cause, which the byte cap alone does not.
  auto parsed = ParseFirstJSON(body, protocol::kMaxDeviceReplyValues);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->first);
}

// Returns from the enclosing function on the first field that cannot be read, so it fits only in
// functions returning a Result. It is undefined again after the two decoders.
#define GD_READ(obj, key, field) \
  if (auto st = ReadField(obj, key, field); !st) return Fail(st.error())

// Walks from the outer record inward and reads a nested record only when its key is present, so
// older or smaller replies leave those parts at their defaults. One field of the wrong type fails
// the whole snapshot; a half-filled one is never returned.
Result<DeviceHealthSnapshot> DecodeHealth(const Json& j) {
  if (auto st = RequireObject(j); !st) return Fail(st.error());
  DeviceHealthSnapshot h;
  GD_READ(j, "ok", h.OK);
  auto display = Object(j, "display");
  if (!display) return Fail(display.error());
  if (*display) {
    const Json& d = **display;
    GD_READ(d, "activeTheme", h.Display.ActiveTheme);
    auto spec = Object(d, "themeSpec");
    if (!spec) return Fail(spec.error());
    if (*spec) {
      const Json& s = **spec;
      auto& t = h.Display.ThemeSpec;
      GD_READ(s, "active", t.Active);
      GD_READ(s, "path", t.Path);
      GD_READ(s, "hash", t.Hash);
      GD_READ(s, "renderOk", t.RenderOk);
      GD_READ(s, "renderError", t.RenderError);
      GD_READ(s, "renderErrorAsset", t.RenderErrorAsset);
      GD_READ(s, "renderFailures", t.RenderFailures);
    }
    auto gif = Object(d, "gif");
    if (!gif) return Fail(gif.error());
    if (*gif) {
      const Json& g = **gif;
      auto& t = h.Display.Gif;
      GD_READ(g, "activePath", t.ActivePath);
      GD_READ(g, "filePresent", t.FilePresent);
      GD_READ(g, "decoderAllocated", t.DecoderAllocated);
      GD_READ(g, "decoderOpen", t.DecoderOpen);
      GD_READ(g, "lastError", t.LastError);
      GD_READ(g, "lastErrorStage", t.LastErrorStage);
    }
  }
  auto standby = Object(j, "standby");
  if (!standby) return Fail(standby.error());
  if (*standby) {
    GD_READ(**standby, "active", h.Standby.Active);
    GD_READ(**standby, "liveThemePath", h.Standby.LiveThemePath);
  }
  return h;
}

Result<DeviceAssetsSnapshot> DecodeAssets(const Json& j) {
  if (auto st = RequireObject(j); !st) return Fail(st.error());
  DeviceAssetsSnapshot out;
  const Json* list = FindMember(j, "assets");
  // A record without the key is an empty listing, not an error, so an upload that lists first
  // treats the file as absent.
  if (!list) return out;
  if (!list->is_array())
    return Fail(Errorf("json: cannot unmarshal {} into field assets of type array", JSONTypeName(*list)));
  for (const Json& item : *list) {
    DeviceAsset a;
    // A null entry still takes its place in the list, with an empty path and size 0; only entries
    // that are neither null nor objects fail the listing.
    if (!item.is_null()) {
      if (auto st = RequireObject(item); !st) return Fail(st.error());
      GD_READ(item, "path", a.Path);
      GD_READ(item, "sizeBytes", a.SizeBytes);
    }
    out.Assets.push_back(std::move(a));
  }
  return out;
}

#undef GD_READ

// The last element of a slash-separated path ("." for an empty one).
std::string PathBase(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return ".";
  // Trailing slashes are already gone here, except that a path made of slashes alone keeps one:
  // "themes/a.json/" ends as "a.json", while "//" ends as "/".
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The device pairs over the cable only (it answered 404).
const Error& ErrPairsOverCableOnly() {
  // One shared instance serves as the mark: PairDeviceOnce attaches it and PairRejected looks for
  // it, so both must go through this function.
  static const Error e = NewError("device pairs over the cable only");
  return e;
}

// An answer that asking again will not change.
bool PairRejected(const Error& err) {
  // The 404 answer is built from plain text without a ReplyStatusError, so it is recognised by its
  // mark and the other refusals by their status.
  const int status = ReplyStatus(err);
  return status == 401 || status == 403 || status == 429 || Is(err, ErrPairsOverCableOnly());
}

// Compares path and size only, not content, so a match means something only if the listing before
// the upload did not already show that size. A listing that fails counts as not stored, which
// leads to another attempt.
bool AssetCommitted(const WiFiTransport& t, const DeviceTarget& target, const std::string& path, size_t size) {
  auto listing = t.DeviceAssets(target);
  if (!listing) return false;
  auto [got, found] = listing->AssetSize(path);
  return found && got == static_cast<int64_t>(size);
}

}  // namespace

// ---- Snapshots --------------------------------------------------------------

std::string DeviceHealthSnapshot::LiveThemeSpecPath() const {
  std::string live = TrimSpace(Standby.LiveThemePath);
  if (!live.empty()) return live;
  // With the screensaver active and no remembered path the result is empty even if a spec is
  // active, so the order of these tests matters.
  if (Standby.Active || !Display.ThemeSpec.Active) return "";
  return TrimSpace(Display.ThemeSpec.Path);
}

// The flag tells a stored file of 0 bytes from a missing one; both give size 0. Only the argument
// is trimmed, the device's paths are compared as received.
std::pair<int64_t, bool> DeviceAssetsSnapshot::AssetSize(std::string_view path) const {
  std::string_view want = TrimSpaceView(path);
  for (const auto& a : Assets) {
    if (a.Path == want) return {a.SizeBytes, true};
  }
  return {0, false};
}

std::vector<std::string> DeviceAssetsSnapshot::PathsWithPrefix(std::string_view prefix) const {
  std::string_view want = TrimSpaceView(prefix);
  std::vector<std::string> out;
  // Every string starts with an empty prefix, so without this test a blank argument would select
  // the whole store.
  if (want.empty()) return out;
  for (const auto& a : Assets) {
    if (std::string_view(a.Path).starts_with(want)) out.push_back(a.Path);
  }
  return out;
}

// ---- Timeouts and retry rules ------------------------------------------------

Duration FrameTimeout(Duration client_timeout) {
  constexpr Duration kFrame = 20s;
  // A client limit can only lengthen the frame's time: 5 s becomes 20 s, 60 s stays 60 s, and zero
  // gives 20 s.
  return client_timeout == Duration::zero() || client_timeout < kFrame ? kFrame : client_timeout;
}

Duration AssetUploadTimeout(int64_t body_bytes, Duration client_timeout) {
  Duration t = 30s;
  if (body_bytes > 0) {
    // Multiplying before dividing keeps fractions of a second. 1 MiB gives 128 s + 15 s = 143 s,
    // 10000 bytes give about 16.2 s and are raised to 30 s, and 4 MiB gives 527 s and is held at
    // 300 s.
    t = std::chrono::nanoseconds(body_bytes * 1'000'000'000LL / kUploadBytesPerSecond) + 15s;
    t = std::clamp<Duration>(t, 30s, 300s);
  }
  return client_timeout == Duration::zero() || client_timeout < t ? t : client_timeout;
}

bool RetryableAssetError(const std::optional<Error>& err) {
  if (!err) return false;
  // Known error values are tested first because they are found inside wrapped errors whatever the
  // text says; the text search below covers socket errors that carry no such value.
  if (Is(*err, DeadlineExceeded()) || Is(*err, httpclient::ErrEOF()) || Is(*err, httpclient::ErrUnexpectedEOF()) ||
      httpclient::IsTimeout(*err)) {
    return true;
  }
  // Lower-casing lets "Broken pipe" match too. The fragments in the list must therefore stay in
  // lower case.
  std::string text = ToLower(err->Message());
  for (const char* s :
       {"connection reset", "connection refused", "broken pipe", "server closed idle connection", "unexpected eof"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// ---- Transport ---------------------------------------------------------------

WiFiTransport::WiFiTransport() : WiFiTransport(httpclient::NewClient(5s)) {}

// The pauses run on the real context wait until sleep is replaced. Sleep is a plain member without
// a lock, so set it before other threads use the transport.
WiFiTransport::WiFiTransport(const httpclient::ClientPtr& client)
    : sleep([](const Context& ctx, Duration d) { return ctx.Sleep(d); }), client_(SerializeDeviceHTTPClient(client)) {}

// The copy takes the client and the current sleep function with it; later changes to sleep on
// either object do not reach the other.
WiFiTransport WiFiTransport::WithAssetUploadRetryObserver(AssetUploadRetryObserver observer) const {
  WiFiTransport copy = *this;
  copy.asset_upload_retry_observer_ = std::move(observer);
  return copy;
}

// Works on the text of the address alone and sends nothing, so success does not mean that a device
// answers there.
Result<DeviceTarget> WiFiTransport::ResolvePort(const DeviceTarget& target) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  return DeviceTarget{std::move(*base), target.token};
}

Result<protocol::DeviceCapabilities> WiFiTransport::DeviceCapabilities(const DeviceTarget& target) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  Request req = NewRequest("GET", *base + "/hello", kSmallReplyBytes);
  ApplyDeviceAuth(req, target);
  auto res = client_->Do(std::move(req));
  if (!res) return Fail(Wrap("get device hello", res.error()));
  if (!res->Success()) return Fail(StatusError("get device hello", *res));
  // A body past the cap is cut there, as the hello decoder reads no more.
  auto hello = protocol::DecodeWiFiHello(res->body);
  // The wrapped error keeps its cause, so a caller can still get the device's identity out of an
  // incomplete hello with protocol::HelloIdentity.
  if (!hello) return Fail(Wrap("decode device hello", hello.error()));
  return protocol::CapabilitiesFromHello(*hello);
}

// Inside the class this name means the method and hides the struct of the same name, so member
// code must write transport::DeviceHealthSnapshot for the type. No token is attached, as this
// route is read without one.
Result<DeviceHealthSnapshot> WiFiTransport::DeviceHealthSnapshot(const DeviceTarget& target) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  auto res = client_->Do(NewRequest("GET", *base + "/health", kSmallReplyBytes));
  if (!res) return Fail(Wrap("get device health", res.error()));
  // The status is judged before the length, so an oversized error page is still reported by its
  // status and a short extract.
  if (!res->Success()) return Fail(StatusError("get device health", *res));
  // FirstJSON ignores what follows the first value, so a cut body could still parse when that
  // value ends before the cap; this test refuses it.
  if (res->body_truncated) return Fail(TooLarge("decode device health", kSmallReplyBytes));
  auto j = FirstJSON(res->body);
  if (!j) return Fail(Wrap("decode device health", j.error()));
  auto h = DecodeHealth(*j);
  if (!h) return Fail(Wrap("decode device health", h.error()));
  return h;
}

// Reads the whole snapshot and drops it, so an unreadable body fails too. The record's own ok
// field is not looked at.
Status WiFiTransport::DeviceHealth(const DeviceTarget& target) const {
  auto h = DeviceHealthSnapshot(target);
  if (!h) return Fail(h.error());
  return Ok();
}

Result<DeviceAssetsSnapshot> WiFiTransport::DeviceAssets(const DeviceTarget& target) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  auto res = client_->Do(NewRequest("GET", *base + "/assets", kReplyBytes));
  if (!res) return Fail(Wrap("get device assets", res.error()));
  if (!res->Success()) return Fail(StatusError("get device assets", *res));
  if (res->body_truncated) return Fail(TooLarge("decode device assets", kReplyBytes));
  auto j = FirstJSON(res->body);
  if (!j) return Fail(Wrap("decode device assets", j.error()));
  auto a = DecodeAssets(*j);
  if (!a) return Fail(Wrap("decode device assets", a.error()));
  return a;
}

Status WiFiTransport::DeleteAsset(const DeviceTarget& target, std::string_view devicePath) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  std::string path = TrimSpace(devicePath);
  if (path.empty()) return Fail(NewError("asset path required"));
  // Escaping keeps slashes, spaces and ampersands inside the one parameter: "never/there.gif" goes
  // out as "never%2Fthere.gif".
  Request req = NewRequest("DELETE", *base + "/assets?path=" + httpclient::QueryEscape(path), kReplyBytes);
  ApplyDeviceAuth(req, target);
  auto res = client_->Do(std::move(req));
  if (!res) return Fail(Wrap(fmt::format("delete asset {}", path), res.error()));
  if (res->Success() || res->status == 404) return Ok();
  return Fail(StatusError(fmt::format("delete asset {}", path), *res));
}

Status WiFiTransport::ActivateStoredTheme(const DeviceTarget& target, std::string_view path) const {
  return ActivateSlot(target, "/theme/active", path);
}

Status WiFiTransport::ActivateScreensaver(const DeviceTarget& target, std::string_view path) const {
  return ActivateSlot(target, "/screensaver/active", path);
}

// Both activations share this request and differ only in the route. The slot must begin with a
// slash because the normalised base ends without one. A blank path is not refused here, unlike in
// DeleteAsset, but sent as an empty string.
Status WiFiTransport::ActivateSlot(const DeviceTarget& target, std::string_view slot, std::string_view path) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  JsonWriter w;
  w.BeginObject().Field("path", TrimSpace(path)).EndObject();
  auto body = w.Finish();
  if (!body) return Fail(Wrap("marshal theme activation", body.error()));
  Request req = NewRequest("POST", *base + std::string(slot), kReplyBytes);
  req.body = std::move(*body);
  req.headers.Set("Content-Type", "application/json");
  ApplyDeviceAuth(req, target);
  auto res = client_->Do(std::move(req));
  if (!res) return Fail(Wrap("post theme activation", res.error()));
  if (!res->Success()) return Fail(StatusError("post theme activation", *res));
  return Ok();
}

Status WiFiTransport::SendLine(const DeviceTarget& target, std::string_view line) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  Request req = NewRequest("POST", *base + "/frame", kReplyBytes);
  req.body = std::string(line);
  req.headers.Set("Content-Type", "application/json");
  ApplyDeviceAuth(req, target);
  // The default client gives up after 5 s, which is too short for a frame under the 20 s rule, so
  // this request runs on a copy with the longer limit.
  auto client = WithAtLeast(client_, FrameTimeout(client_->timeout));
  auto res = client->Do(std::move(req));
  if (!res) {
    // Only a clean end of stream counts as delivered; a reset connection is still an error.
    // Nothing is sent again in either case.
    if (Is(res.error(), httpclient::ErrEOF())) return Ok();
    return Fail(Wrap("post frame", res.error()));
  }
  if (!res->Success()) return Fail(StatusError("post frame", *res));
  return Ok();
}

Result<std::string> WiFiTransport::PairDevice(const DeviceTarget& target) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  // Normalised once for all attempts, because PairDeviceOnce appends its route to the base as it
  // stands.
  const DeviceTarget normalized{std::move(*base), target.token};
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kPairAttempts; ++attempt) {
    if (attempt > 1) {
      // Testing at the start of the next round means there is no wait after a refusal or after the
      // last attempt. The last error is set whenever attempt exceeds 1, and kPairAttempts must
      // stay at least 1 for the final return to have one.
      if (PairRejected(*last)) break;
      (void)sleep(Context::Background(), kPairRetryWait);
    }
    auto got = PairDeviceOnce(normalized);
    if (got) return got;
    last = got.error();
  }
  return Fail(Wrap(fmt::format("pair device failed after {} attempts", kPairAttempts), *last));
}

Result<std::string> WiFiTransport::PairDeviceOnce(const DeviceTarget& target) const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPairAttemptTimeout);
  // Ends the context on every return path below, so an attempt that finishes early does not leave
  // its 5 s timer behind. It refers to cancel, which is declared first and so outlives it.
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  Request req = NewRequest("POST", target.base + "/api/pair?api=1", kReplyBytes);
  req.ctx = ctx;
  ApplyDeviceAuth(req, target);
  auto res = client_->Do(std::move(req));
  if (!res) return Fail(Wrap("post device pair", res.error()));
  if (res->status == 404) {
    return Fail(Mark(NewError("post device pair: status=404: Glowdeck pairs only over the USB cable: connect it to "
                              "this Mac and press Connect in the Mac App"),
                     ErrPairsOverCableOnly()));
  }
  if (!res->Success()) return Fail(StatusError("post device pair", *res));
  if (res->body_truncated) return Fail(TooLarge("decode device pair", kReplyBytes));
  auto j = FirstJSON(res->body);
  if (!j) return Fail(Wrap("decode device pair", j.error()));
  if (auto st = RequireObject(*j); !st) return Fail(Wrap("decode device pair", st.error()));
  bool ok = false;
  std::string got;
  if (auto st = ReadField(*j, "ok", ok); !st) return Fail(Wrap("decode device pair", st.error()));
  if (auto st = ReadField(*j, "token", got); !st) return Fail(Wrap("decode device pair", st.error()));
  got = TrimSpace(got);
  // The token goes back out in request heads: anything but a plain header
  // value is no token.
  if (!ok || got.empty() || !httpclient::PlainHeaderValue(got)) {
    // This failure is not among the refusals, so PairDevice asks again. The text leaves the
    // received value out, since error texts must not show a token.
    return Fail(NewError("pairing response did not include token"));
  }
  return got;
}

Status WiFiTransport::UploadAsset(const DeviceTarget& target, std::string_view devicePath, std::string_view fileName,
                                  std::string_view data) const {
  auto base = NormalizeWiFiTarget(target.base);
  if (!base) return Fail(base.error());
  const std::string path = TrimSpace(devicePath);
  if (path.empty()) return Fail(NewError("asset path required"));
  const std::string form_name = TrimSpaceView(fileName).empty() ? PathBase(path) : std::string(fileName);
  // Built once and reused, so every attempt sends the same bytes under the same boundary.
  const auto form = httpclient::BuildMultipart({{"asset", form_name, "application/octet-stream", std::string(data)}});
  // The hash covers the file's data alone, not the multipart wrapping around it.
  const std::string url = *base + "/assets?path=" + httpclient::QueryEscape(path) + "&hash=" + usb::MD5Hex(data);
  auto upload_client =
      WithAtLeast(client_, AssetUploadTimeout(static_cast<int64_t>(form.body.size()), client_->timeout));

  // A broken-off attempt may still have stored the file; that can only be
  // told when the same file was not there before.
  bool commit_check = false;
  // If this listing fails, the check stays off and a broken-off attempt is simply repeated. For a
  // file of 8 bytes, a previous entry with the same path and 8 bytes turns it off too, as the
  // listing would look the same either way.
  if (auto before = DeviceAssets(target)) {
    auto [size, found] = before->AssetSize(path);
    commit_check = !(found && size == static_cast<int64_t>(data.size()));
  }

  const std::string what = fmt::format("post asset {}", path);
  // The loop has no end condition of its own: both branches below must return once attempt reaches
  // kUploadAttempts.
  for (int attempt = 1;; ++attempt) {
    Request req = NewRequest("POST", url, kReplyBytes);
    req.headers.Set("Content-Type", form.content_type);
    ApplyDeviceAuth(req, target);
    req.content_length = static_cast<int64_t>(form.body.size());
    // Declared inside the loop so each attempt sends the body from its start. The reader refers to
    // it and to the form, both of which outlive the Do call.
    size_t offset = 0;
    const std::string& body = form.body;
    const SleepFunc& pace = sleep;
    // Hands out at most 512 bytes per call, never more than the buffer takes, and ends the body
    // with 0.
    req.body_reader = [&body, &offset, &pace](const Context& ctx, std::span<char> buf) -> Result<size_t> {
      size_t n = std::min({buf.size(), kUploadPieceBytes, body.size() - offset});
      if (n == 0) return 0;
      std::memcpy(buf.data(), body.data() + offset, n);
      offset += n;
      Duration wait(static_cast<int64_t>(n) * 1'000'000'000LL / kUploadBytesPerSecond);
      // The wait comes before the piece is handed over and uses the request's context, so a
      // timeout ends the upload during a pause too.
      if (auto st = pace(ctx, wait); !st) return Fail(st.error());
      return n;
    };
    auto res = upload_client->Do(std::move(req));
    AssetUploadRetry retry{path, attempt, kUploadAttempts, std::nullopt, 0};
    if (!res) {
      const Error& cause = res.error();
      const bool retryable = RetryableAssetError(cause);
      // Asked before the attempt count is checked, so a last attempt that stored the file still
      // succeeds.
      if (retryable && commit_check && AssetCommitted(*this, target, path, data.size())) return Ok();
      Error err = Wrap(what, cause);
      if (!retryable || attempt == kUploadAttempts) return Fail(err);
      retry.Err = err;
    } else {
      if (res->Success()) return Ok();
      Error err = StatusError(what, *res);
      const int s = res->status;
      // Time-out, rate limit and server errors may pass; other statuses, such as 413, would be
      // repeated unchanged and end the upload at once.
      const bool retryable = s == 408 || s == 429 || (s >= 500 && s <= 599);
      if (!retryable || attempt == kUploadAttempts) return Fail(err);
      retry.StatusCode = s;
    }
    // Reached only when another attempt follows, so three failures give two reports. The record
    // holds either the error or the status, never both.
    if (asset_upload_retry_observer_) asset_upload_retry_observer_(retry);
    (void)sleep(Context::Background(), kUploadRetryWait);
  }
}

}  // namespace glowdeck::transport
