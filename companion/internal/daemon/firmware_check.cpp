/*
 * Finds out whether a release manifest lists newer firmware for a device and puts the answer into
 * a frame. AttachFirmwareUpdateState is the cycle's way in: it reuses the answer kept in
 * RuntimeState while that is fresh, else runs a check. FetchFirmwareUpdateState settles the URL,
 * downloads, decodes and selects, and returns an error at the first step that fails; the attach
 * step turns such an error into a "check_failed" answer. The board and firmware the device reports
 * decide both which release is chosen and whether a cached answer still applies.
 */
#include "daemon/firmware_check.hpp"

#include "base/json.hpp"
#include "daemon/build_defaults.hpp"
#include "base/text.hpp"
#include "httpclient/url.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::daemon {

namespace {

// Applies to the client built here; a client passed in the options keeps its own limit.
constexpr Duration kManifestRequestTimeout = std::chrono::seconds(5);
constexpr size_t kMaxErrorBodyBytes = 256;

// Expects a trimmed value. The words match in any case, so "OFF" works too.
bool TurnsCheckOff(std::string_view value) {
  return value == "-" || EqualFold(value, "off") || EqualFold(value, "disabled");
}

// Also used when the release is not newer, so a "current" answer still carries the version,
// message and URLs of the newest release.
protocol::UpdateState FromArtifact(const FirmwareArtifact& a, bool newer) {
  protocol::UpdateState u;
  u.Available = newer;
  u.Status = newer ? "update_available" : "current";
  u.LatestVersion = TrimSpace(a.FirmwareVersion);
  u.Severity = a.Severity;
  u.Message = a.Message;
  u.FirmwareURL = a.FirmwareURL;
  u.FilesystemURL = a.FilesystemURL;
  u.SHA256 = a.SHA256;
  return u;
}

}  // namespace

std::string_view BuildFirmwareManifestURL() { return build::kFirmwareManifestURL; }

// A blank environment value falls back to the default, but "off" is not blank: it replaces a
// configured default and turns the check off.
std::optional<std::string> FirmwareManifestURL(const FirmwareCheckOptions& options) {
  std::string url;
  if (options.env) {
    if (auto v = options.env(kFirmwareManifestURLEnv)) url = TrimSpace(*v);
  }
  if (url.empty()) url = TrimSpace(options.defaultManifestURL);
  if (url.empty() || TurnsCheckOff(url)) return std::nullopt;
  return url;
}

// Lenient about absence, strict about type: a null document or a missing or null list gives no
// artifacts, while a value of the wrong type fails the whole manifest.
Result<std::vector<FirmwareArtifact>> DecodeFirmwareManifest(std::string_view body) {
  auto parsed = ParseFirstJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& root = parsed->first;
  std::vector<FirmwareArtifact> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return Fail(NewError("cannot unmarshal " + std::string(root.type_name()) + " into manifest"));
  const Json* list = FindMember(root, "artifacts");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return Fail(NewError("cannot unmarshal " + std::string(list->type_name()) + " into artifacts"));
  for (const Json& item : *list) {
    FirmwareArtifact a;
    // A null entry becomes an artifact with empty fields instead of an error.
    if (item.is_null()) {
      out.push_back(a);
      continue;
    }
    if (!item.is_object()) return Fail(NewError("cannot unmarshal " + std::string(item.type_name()) + " into artifact"));
    // Pairs each JSON key with the member it fills; the pointers refer to a, so it may be moved
    // into the list only after this loop.
    for (auto [key, field] : {std::pair{"board", &a.Board}, {"firmwareVersion", &a.FirmwareVersion},
                              {"severity", &a.Severity}, {"message", &a.Message}, {"firmwareUrl", &a.FirmwareURL},
                              {"filesystemUrl", &a.FilesystemURL}, {"sha256", &a.SHA256}}) {
      if (auto st = ReadField(item, key, *field); !st) return Fail(st.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<protocol::UpdateState> SelectFirmwareUpdate(const std::vector<FirmwareArtifact>& artifacts,
                                                   const protocol::DeviceCapabilities& caps) {
  // Without a readable current version there is nothing to compare with, so this is an error even
  // if the board has releases.
  auto current = versioning::ParseSemVer(caps.Firmware);
  if (!current) {
    return Fail(Wrapf(current.error(), "parse current firmware version {}", Quote(caps.Firmware)));
  }
  std::string board = TrimLower(caps.Board);
  const FirmwareArtifact* chosen = nullptr;
  versioning::SemVer chosen_version;
  for (const auto& a : artifacts) {
    if (TrimLower(a.Board) != board) continue;
    auto v = versioning::ParseSemVer(a.FirmwareVersion);
    // One malformed version must not hide the board's other releases.
    if (!v) continue;
    // Strictly greater, so the first of two equal versions stays. Versions compare as numbers:
    // 1.10.0 beats 1.9.0.
    if (!chosen || v->Compare(chosen_version) > 0) {
      chosen = &a;
      chosen_version = *v;
    }
  }
  if (!chosen) {
    protocol::UpdateState u;
    u.Status = "no_board_release";
    return u;
  }
  // A device on 1.3.0 whose newest release is 1.2.0 gets "current", never an offer to go back.
  return FromArtifact(*chosen, chosen_version.Compare(*current) > 0);
}

Result<protocol::UpdateState> FetchFirmwareUpdateState(const Context& ctx, const protocol::DeviceCapabilities& caps,
                                                       const FirmwareCheckOptions& options) {
  auto url = FirmwareManifestURL(options);
  if (!url) {
    protocol::UpdateState u;
    u.Status = "disabled";
    return u;
  }
  // Parsed only to reject a malformed URL with its own message before a client is set up; the
  // request takes the original string.
  if (auto parsed = httpclient::ParseURL(*url); !parsed) {
    return Fail(Wrap("build firmware manifest request", parsed.error()));
  }
  httpclient::ClientPtr client = options.client;
  if (!client) {
    // A release host, unlike a device, may sit behind the user's proxy.
    auto c = std::make_shared<httpclient::Client>();
    c->timeout = kManifestRequestTimeout;
    c->proxy_from_environment = true;
    client = std::move(c);
  }
  httpclient::Request req;
  req.method = "GET";
  req.url = *url;
  req.ctx = ctx;
  req.max_body_bytes = kMaxFirmwareManifestBytes;
  auto resp = client->Do(std::move(req));
  if (!resp) return Fail(Wrap("fetch firmware manifest", resp.error()));
  // Tested before truncation, so an oversized error page is reported by its status.
  if (!resp->Success()) {
    std::string body = TrimSpace(std::string_view(resp->body).substr(0, kMaxErrorBodyBytes));
    return Fail(Errorf("fetch firmware manifest: status={} body={}", resp->status, Quote(body)));
  }
  // A manifest cut at the limit is not decoded: its tail may hold the
  // very release that matters.
  if (resp->body_truncated) return Fail(Wrap("decode firmware manifest", httpclient::ErrUnexpectedEOF()));
  auto artifacts = DecodeFirmwareManifest(resp->body);
  if (!artifacts) return Fail(Wrap("decode firmware manifest", artifacts.error()));
  return SelectFirmwareUpdate(*artifacts, caps);
}

std::string TruncateUpdateError(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() <= kMaxUpdateErrorBytes) return t;
  // The dots come on top of the limit, so the result can reach 163 bytes.
  return TrimSpace(TruncateUTF8Bytes(t, kMaxUpdateErrorBytes)) + "...";
}

void AttachFirmwareUpdateState(const Context& ctx, RuntimeState& state, protocol::Frame* frame, const RuntimeDeps& deps,
                               const protocol::DeviceCapabilities& caps) {
  if (!frame) return;
  if (TrimSpace(caps.Board).empty() || TrimSpace(caps.Firmware).empty()) return;
  // Read before the request, so the age of an answer includes the time spent fetching it.
  Time now = deps.Now();
  std::string board = TrimLower(caps.Board);
  std::string firmware = TrimSpace(caps.Firmware);
  if (state.hasFirmwareUpdate && state.updateCheckedBoard == board && state.updateCheckedFirmware == firmware) {
    Duration age = now - state.updateCheckedAt;
    // A negative age means the clock was set back; the answer is then fetched again, as it is at
    // exactly 6 hours.
    if (age >= Duration::zero() && age < kFirmwareUpdateCacheTTL) {
      frame->Update = state.firmwareUpdate;
      return;
    }
  }
  protocol::UpdateState answer;
  Result<protocol::UpdateState> fetched =
      deps.fetchUpdateState ? deps.fetchUpdateState(ctx, caps) : FetchFirmwareUpdateState(ctx, caps);
  // The cycle was abandoned: its own cancellation says nothing about the
  // release host, and must not stand as the answer for 6 hours.
  if (ctx.Done()) return;
  if (fetched) {
    answer = *fetched;
  } else {
    answer.Status = "check_failed";
    answer.LastError = TruncateUpdateError(fetched.error().Message());
  }
  // These five fields belong together: an answer stored without its time, board and firmware could
  // be served to another device or past its age.
  state.firmwareUpdate = answer;
  state.hasFirmwareUpdate = true;
  state.updateCheckedAt = now;
  state.updateCheckedBoard = board;
  state.updateCheckedFirmware = firmware;
  frame->Update = answer;
}

}  // namespace glowdeck::daemon
