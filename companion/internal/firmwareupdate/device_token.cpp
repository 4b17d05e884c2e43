/*
 * Finds a token the device accepts and records it in the configuration.
 * EnsureFirmwareUpdateDeviceToken drives the work: it looks for a stored token, pairs when there
 * is none, proves the token with a hello, and pairs once more if a stored one is refused. The
 * configuration is written last, after the device's identity has been checked, so a failure before
 * that leaves the file as it was.
 */
#include "firmwareupdate/device_token.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "protocol/hello.hpp"
#include "base/text.hpp"
#include "firmwareupdate/release.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string DeviceTokenTrimSlashes(std::string_view target) {
  std::string out = TrimSpace(target);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<std::string> PairFirmwareUpdateDevice(const FirmwareDeviceClient& device, const Context& ctx,
                                             std::string_view target) {
  httpclient::Request req;
  req.method = "POST";
  req.url = DeviceTokenTrimSlashes(target) + "/api/pair";
  req.ctx = ctx;
  req.body = "api=1";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("User-Agent", kUpdateUserAgent);
  req.max_body_bytes = 4096;
  auto res = device.http->Do(std::move(req));
  if (!res) return Fail(res.error());
  // Checked ahead of the general failure so that the user reads what to do rather than a status
  // and body.
  if (res->status == 404) {
    return Fail(NewError(
        "Glowdeck pairs only over the USB cable: connect it to this Mac, press Connect in the Mac App, then run the "
        "update again"));
  }
  if (!res->Success()) {
    std::string_view body = res->body;
    body = body.substr(0, std::min(body.size(), kDeviceErrorBodyBytes));
    return Fail(Errorf("POST /api/pair returned {} body={}", HTTPStatusText(res->status), Quote(TrimSpace(body))));
  }
  auto parsed = ParseFirstJSON(res->body, protocol::kMaxDeviceReplyValues);
  if (!parsed) return Fail(parsed.error());
  const Json& answer = parsed->first;
  // Both start as failures: a missing field, a wrong type such as "ok":"true", or an answer that
  // is no object leaves them so, and the one check below catches it.
  bool ok = false;
  std::string token;
  if (answer.is_object()) {
    if (auto it = answer.find("ok"); it != answer.end() && it->is_boolean()) ok = it->get<bool>();
    if (auto it = answer.find("token"); it != answer.end() && it->is_string())
      token = TrimSpace(it->get<std::string>());
  }
  if (!ok || token.empty()) return Fail(NewError("pairing response did not include token"));
  return token;
}

std::string StoredFirmwareUpdateToken(const runtimeconfig::Config& config, std::string_view target,
                                      std::string_view device_id) {
  if (auto known = config.LookupKnownDevice(device_id)) {
    // An entry with a blank token doesn't end the search; the configuration's own token may still
    // belong to this device.
    std::string token = TrimSpace(known->DeviceToken);
    if (!token.empty()) return token;
  }
  const std::string configured_id = TrimSpace(config.DeviceID);
  // A configured id decides alone, whatever the address says. Without one the addresses are
  // compared, ignoring case and trailing slashes, and a blank configured address matches nothing.
  const bool same_device =
      configured_id.empty() ? !TrimSpace(config.DeviceTarget).empty() &&
                                  EqualFold(DeviceTokenTrimSlashes(config.DeviceTarget), DeviceTokenTrimSlashes(target))
                            : EqualFold(configured_id, TrimSpace(device_id));
  return same_device ? TrimSpace(config.DeviceToken) : std::string();
}

Result<std::string> EnsureFirmwareUpdateDeviceToken(const FirmwareDeviceClient& device, const Context& ctx,
                                                    std::string_view home, std::string_view target_raw,
                                                    std::string_view device_id_raw) {
  const std::string target = TrimSpace(target_raw);
  const std::string device_id = TrimSpace(device_id_raw);
  if (device_id.empty()) return Fail(NewError("Glowdeck /hello response did not include deviceId"));
  auto config = runtimeconfig::Load(home);
  if (!config) return Fail(config.error());

  std::string token = StoredFirmwareUpdateToken(*config, target, device_id);
  // Kept apart because token may be overwritten below; it tells a remembered token, which may be
  // stale, from one just issued.
  const bool stored = !token.empty();
  if (!stored) {
    auto paired = PairFirmwareUpdateDevice(device, ctx, target);
    if (!paired) return Fail(paired.error());
    token = *paired;
  }
  auto hello = device.FetchDeviceHelloRetry(ctx, target, token);
  // Other failures, such as no answer, say nothing about the token and so don't cost a pairing.
  if (!hello && stored && FirmwareOTAAuthError(hello.error())) {
    auto paired = PairFirmwareUpdateDevice(device, ctx, target);
    if (!paired) return Fail(Wrap("repair Glowdeck pairing", paired.error()));
    token = *paired;
    hello = device.FetchDeviceHelloRetry(ctx, target, token);
  }
  if (!hello) return Fail(Wrap("authenticate Glowdeck /hello", hello.error()));
  const std::string reported = TrimSpace(hello->DeviceID);
  // The address may by now belong to another device, so the id in the authenticated reply must
  // match before the token is saved under it.
  if (!EqualFold(reported, device_id)) {
    return Fail(Errorf("authenticated Glowdeck identity changed before OTA: expected={} got={}", Quote(device_id),
                       Quote(reported)));
  }
  config->SetActiveDevice(device_id, target, token);
  if (auto st = runtimeconfig::Save(home, *config); !st) return Fail(st.error());
  return token;
}

}  // namespace glowdeck::firmwareupdate
