/*
 * Asks a device for a pairing token over HTTP and turns a failed pairing into the answer the API
 * gives. Pair repeats PairOnce under one lock. PairOnce wraps a 401, 403, 404 or 429 in a
 * PairingAuthorizationError, and that mark both stops the retries and later lets PairingRefusal
 * pick its answer. Other failures stay unmarked, may be retried and end as a 502.
 */
#include "devicemgmt/pairing.hpp"

#include <fmt/format.h>

#include "base/record.hpp"
#include "base/text.hpp"
#include "devicemgmt/target.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::devicemgmt {
namespace {

struct PairingResponse {
  bool OK = false;
  std::string Token;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("ok", &PairingResponse::OK), F("token", &PairingResponse::Token)};
  }
};

// PairOnce uses this set to mark an error and PairingAuthorizationStatus to read it back, so an
// authorization error built with, say, 500 counts as no refusal.
bool RefusalStatus(int status) { return status == 401 || status == 403 || status == 404 || status == 429; }

constexpr char kConnectFailedMessage[] = "Glowdeck could not connect.";
constexpr char kConnectFailedNext[] = "Press Connect again. If it still fails, create a report.";

}  // namespace

Refusal DeviceNotFound() {
  return {404, "device_not_found", "No Glowdeck device was found.",
          "Restart Glowdeck, wait until it shows WiFi connected, then run setup again."};
}

std::vector<Error> PairingAuthorizationError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

Error NewPairingAuthorizationError(int status, std::optional<Error> cause) {
  return Error(std::make_shared<PairingAuthorizationError>(status, std::move(cause)));
}

std::optional<int> PairingAuthorizationStatus(const Error& err) {
  const auto* e = As<PairingAuthorizationError>(err);
  if (e && RefusalStatus(e->StatusCode)) return e->StatusCode;
  return std::nullopt;
}

bool IsLegacyPairingFirmware(std::string_view firmware) { return EqualFold(TrimSpaceView(firmware), "1.0.38"); }

// The firmware matters only for 401 and 403: a 403 from " 1.0.38 " gives
// legacy_pairing_recovery_required, from "1.0.39" a 409 connect_failed. An unmarked error, such as
// a reply without a token, gives connect_failed with 502 instead.
Refusal PairingRefusal(const Error& err, std::string_view firmware) {
  auto status = PairingAuthorizationStatus(err);
  if (!status) return {502, "connect_failed", kConnectFailedMessage, kConnectFailedNext};
  switch (*status) {
    case 404:
      return {409, "cable_pairing_required", "Glowdeck pairs only over the USB cable.",
              "Connect Glowdeck to this Mac with the USB cable, then press Connect."};
    case 429:
      return {429, "connect_temporarily_unavailable", "Glowdeck is temporarily unavailable.",
              "Wait one minute, then press Connect again."};
    default:
      if (IsLegacyPairingFirmware(firmware)) {
        return {409, "legacy_pairing_recovery_required", "This Glowdeck uses an older recovery method.",
                "Follow the recovery steps in Control Center, then press Connect."};
      }
      return {409, "connect_failed", kConnectFailedMessage, kConnectFailedNext};
  }
}

Pairer::Pairer(std::shared_ptr<DeviceClient> client) : client_(std::move(client)) {
  sleep = [](const Context& ctx, Duration d) { return ctx.Sleep(d); };
}

// Takes no lock and does not retry; a direct call is not serialised with Pair.
Result<std::string> Pairer::PairOnce(const Context& ctx, std::string_view target, std::string_view token) {
  httpclient::Request req;
  req.method = "POST";
  req.url = Endpoint(target, "/api/pair") + "?api=1";
  req.ctx = ctx;
  req.close = true;
  ApplyDeviceToken(req, token);
  PairingResponse reply;
  if (auto st = client_->Do(std::move(req), DecodeInto(reply)); !st) {
    int status = DeviceHTTPStatus(st.error());
    if (RefusalStatus(status)) return Fail(NewPairingAuthorizationError(status, st.error()));
    return Fail(st.error());
  }
  std::string got = TrimSpace(reply.Token);
  // The token goes back out in request heads: anything but a plain header
  // value is no token.
  if (!reply.OK || got.empty() || !httpclient::PlainHeaderValue(got)) {
    return Fail(NewError("pairing response did not include token"));
  }
  return got;
}

Result<std::string> Pairer::Pair(const Context& ctx, std::string_view target, std::string_view token) {
  // Held through the waits too: with the defaults, three 5 s attempts and two 0.5 s gaps can keep
  // the next caller waiting about 16 s.
  std::lock_guard lock(mu_);
  const int tries = std::max(attempts, 1);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    // Looks at the caller's context, not the bounded one, so an attempt that merely timed out is
    // retried while a cancelled caller stops here.
    if (auto err = ctx.Err()) return Fail(*err);
    Result<std::string> got = [&] {
      if (attemptTimeout <= Duration::zero()) return PairOnce(ctx, target, token);
      auto [bounded, cancel] = WithTimeout(ctx, attemptTimeout);
      auto r = PairOnce(bounded, target, token);
      cancel();
      return r;
    }();
    if (got) return got;
    last = got.error();
    // Leaving before the sleep spares a pointless wait after the last attempt.
    if (PairingAuthorizationStatus(*last) || attempt == tries) break;
    if (auto st = sleep(ctx, retryGap); !st) return Fail(st.error());
  }
  // Wrapping keeps the cause in the chain, where PairingAuthorizationStatus can still find the
  // refusal.
  return Fail(Wrap(fmt::format("pairing failed after {} attempts", attempts), *last));
}

}  // namespace glowdeck::devicemgmt
