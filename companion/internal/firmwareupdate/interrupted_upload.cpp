/*
 * Settles what a broken-off upload left on the device, and separately switches its stored theme on
 * again. The first part asks the device which firmware it runs and turns the upload's error into
 * success or a verdict. The second waits for a hello, watches the health, posts the theme path and
 * reads the health once more to confirm. Neither part calls the other. Both borrow the waiter, and
 * through it the device client with its clock, HTTP client and printing, so these must outlive the
 * recovery object.
 */
#include "firmwareupdate/interrupted_upload.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "firmwareupdate/release.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string InterruptedTrimSlashes(std::string_view target) {
  std::string out = TrimSpace(target);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The cut to kDeviceErrorBodyBytes comes before the trimming, so the text can end up shorter than
// the limit even for a long body.
std::string InterruptedBodyText(std::string_view body) {
  return TrimSpace(body.substr(0, std::min(body.size(), kDeviceErrorBodyBytes)));
}

// Only a body that does not parse is an error. A member that is missing or of the wrong type
// leaves its field at the default, so {} gives two empty strings and active false. Callers must
// therefore take an empty path or boot id as unknown.
Result<StoredThemeReading> InterruptedDecodeHealth(std::string_view body) {
  auto parsed = ParseFirstJSON(body, protocol::kMaxDeviceReplyValues);
  if (!parsed) return Fail(parsed.error());
  StoredThemeReading reading;
  const Json& root = parsed->first;
  auto text = [](const Json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
  };
  // The pointer leads into the parsed document, which lives until the function returns.
  auto object = [](const Json& obj, const char* key) -> const Json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
  };
  if (const Json* system = object(root, "system")) reading.boot_id = text(*system, "bootId");
  if (const Json* display = object(root, "display")) {
    if (const Json* spec = object(*display, "themeSpec")) {
      reading.path = text(*spec, "path");
      if (auto it = spec->find("active"); it != spec->end() && it->is_boolean()) reading.active = it->get<bool>();
    }
  }
  return reading;
}

}  // namespace

// A single static instance, so the verdict wraps the same error that callers look for with Is.
const Error& ErrFirmwareMustRestart() {
  static const Error e = NewError("Glowdeck must restart before another firmware upload");
  return e;
}

Status InterruptedUploadRecovery::RecoverInterruptedFirmwareUpload(const Context& ctx, std::string_view target,
                                                                   std::string_view wanted_raw,
                                                                   std::string_view device_id_raw,
                                                                   Status upload_result) const {
  // Success is tested first because error() is there only on a failure. A plain refusal such as a
  // 401 reply comes back unchanged, without a request to the device.
  if (upload_result || !FirmwareUploadConnectionInterrupted(upload_result.error())) return upload_result;
  const Error& upload_error = upload_result.error();
  // The wait's own error is dropped; when it fails, the hello below decides what is reported.
  if (waiter->WaitForHTTPFirmwareVersion(ctx, target, wanted_raw, wanted_firmware_wait)) return Ok();
  auto hello = waiter->device->FetchDeviceHello(ctx, target, "");
  if (!hello) {
    // This verdict and the next wrap the upload's error, so Is still finds its kind.
    return Fail(WrapWithMessage(fmt::format("{}; could not verify Glowdeck after interrupted upload: {}",
                                            upload_error.Message(), hello.error().Message()),
                                upload_error));
  }
  const std::string device_id = TrimSpace(device_id_raw);
  const std::string reported_id = TrimSpace(hello->DeviceID);
  // Without an expected id the check is skipped. Letter case does not count: "gd-sim-0001" matches
  // "GD-SIM-0001".
  if (!device_id.empty() && !EqualFold(reported_id, device_id)) {
    return Fail(
        WrapWithMessage(fmt::format("{}; Glowdeck identity changed after interrupted upload: expected={} got={}",
                                    upload_error.Message(), Quote(device_id), Quote(reported_id)),
                        upload_error));
  }
  // The new firmware may come up just after the wait ended, so the version in the hello gets one
  // more comparison.
  if (NormalizeReleaseVersion(hello->Firmware) == NormalizeReleaseVersion(wanted_raw)) return Ok();
  // Unlike the verdicts above, this one wraps ErrFirmwareMustRestart and keeps the upload's error
  // only as text, so Is finds the restart error and no longer the upload's.
  return Fail(WrapWithMessage(fmt::format("{}: interrupted upload left firmware {} installed on device {}: {}",
                                          ErrFirmwareMustRestart().Message(), PrintableText(TrimSpace(hello->Firmware)),
                                          PrintableText(reported_id), upload_error.Message()),
                              ErrFirmwareMustRestart()));
}

void InterruptedUploadRecovery::RestoreStoredThemeAfterAbortedUpload(const Context& ctx, std::string_view target,
                                                                     std::string_view token) const {
  const FirmwareDeviceClient& device = *waiter->device;
  Clock& clock = *device.clock;
  const Time deadline = clock.Now() + return_wait;
  bool back = false;
  // The deadline governs when a try may start, not when it ends. With the defaults and hellos that
  // fail at once, tries start at 0, 2, ... 58 s, which makes 30.
  while (clock.Now() < deadline) {
    auto [hello_ctx, cancel] = WithTimeout(ctx, return_hello_limit);
    auto hello = device.FetchDeviceHello(hello_ctx, target, "");
    cancel();
    if (hello) {
      back = true;
      break;
    }
    // When the sleep fails, the method leaves without a warning.
    if (!clock.Sleep(ctx, return_pause)) return;
  }
  if (!back) {
    device.Print(
        fmt::format("warning: could not check stored theme after aborted upload: Glowdeck did not return within {}\n",
                    FormatDuration(return_wait)));
    return;
  }
  auto [reading, err] = WatchStoredThemeAfterAbortedUpload(ctx, target);
  if (err) {
    device.Print(
        PrintableText(fmt::format("warning: could not read Glowdeck health after aborted upload: {}", err->Message())) +
        "\n");
    return;
  }
  // Without a path there is nothing to activate, and a theme already on needs no request.
  if (reading.path.empty() || reading.active) return;
  if (auto st = ActivateStoredThemeHTTP(ctx, target, token, reading.path); !st) {
    device.Print(PrintableText(fmt::format("warning: could not restore stored theme after aborted upload: {}",
                                           st.error().Message())) +
                 "\n");
    return;
  }
  // A success reply to the POST is not taken as proof; only a health reading that shows the theme
  // active is. When that reading arrives but the theme is still off, the warning says err=<nil>.
  auto after = FetchDeviceThemeSpecHealth(ctx, target);
  if (!after || !after->active) {
    device.Print(PrintableText(fmt::format(
                     "warning: stored theme activation did not take effect after aborted upload (path={}, err={})",
                     reading.path, after ? std::string("<nil>") : after.error().Message())) +
                 "\n");
    return;
  }
  device.Print("restored stored theme after aborted upload\n");
}

std::pair<StoredThemeReading, std::optional<Error>> InterruptedUploadRecovery::WatchStoredThemeAfterAbortedUpload(
    const Context& ctx, std::string_view target) const {
  Clock& clock = *waiter->device->clock;
  const Time deadline = clock.Now() + health_watch;
  // This reading sets the boot id that later ones are compared with. If it fails, the watch ends
  // at once with that error.
  auto first = FetchDeviceThemeSpecHealthWithBoot(ctx, target);
  if (!first) return {{}, first.error()};
  StoredThemeReading last = *first;
  std::optional<Error> last_error;
  for (;;) {
    // The loop reads before it pauses, so its first reading follows the one above directly. With
    // the defaults and instant replies it reads at 0, 2, ... 30 s: 16 times, besides the first
    // reading.
    auto reading = FetchDeviceThemeSpecHealthWithBoot(ctx, target);
    if (reading) {
      last = *reading;
      // A good reading clears an earlier failure, so at the deadline only a failure of the latest
      // read is reported.
      last_error.reset();
      if (!reading->path.empty() && !reading->active) return {last, std::nullopt};
      // Both ids must be known, or a reply without a bootId would pass for a restart.
      if (!first->boot_id.empty() && !reading->boot_id.empty() && first->boot_id != reading->boot_id) {
        return {last, std::nullopt};
      }
    } else {
      last_error = reading.error();
    }
    if (clock.Now() >= deadline) return {last, last_error};
    if (auto st = clock.Sleep(ctx, health_pause); !st) return {last, st.error()};
  }
}

// Decodes the same fields as FetchDeviceThemeSpecHealth, boot id included. The two differ in the
// User-Agent header, which this one does not set, and in the error for a bad status, which here
// holds the status without the body.
Result<StoredThemeReading> InterruptedUploadRecovery::FetchDeviceThemeSpecHealthWithBoot(
    const Context& ctx, std::string_view target) const {
  httpclient::Request req;
  req.url = InterruptedTrimSlashes(target) + "/health";
  req.ctx = ctx;
  req.max_body_bytes = 64 * 1024;
  auto res = waiter->device->http->Do(std::move(req));
  if (!res) return Fail(res.error());
  if (!res->Success()) return Fail(Errorf("GET /health returned {}", res->status));
  return InterruptedDecodeHealth(res->body);
}

Result<StoredThemeReading> InterruptedUploadRecovery::FetchDeviceThemeSpecHealth(const Context& ctx,
                                                                                 std::string_view target) const {
  httpclient::Request req;
  req.url = InterruptedTrimSlashes(target) + "/health";
  req.ctx = ctx;
  req.headers.Set("User-Agent", kUpdateUserAgent);
  req.max_body_bytes = 64 * 1024;
  auto res = waiter->device->http->Do(std::move(req));
  if (!res) return Fail(res.error());
  if (!res->Success()) {
    return Fail(
        Errorf("GET /health returned {} body={}", HTTPStatusText(res->status), Quote(InterruptedBodyText(res->body))));
  }
  return InterruptedDecodeHealth(res->body);
}

Status InterruptedUploadRecovery::ActivateStoredThemeHTTP(const Context& ctx, std::string_view target,
                                                          std::string_view token, std::string_view path) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = InterruptedTrimSlashes(target) + "/theme/active";
  req.ctx = ctx;
  JsonWriter w;
  w.BeginObject().Field("path", std::string(path)).EndObject();
  req.body = w.text();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", kUpdateUserAgent);
  // Of the three requests built in this file, this is the only one given the token; both health
  // reads go without.
  ApplyFirmwareUpdateToken(req, token);
  auto res = waiter->device->http->Do(std::move(req));
  if (!res) return Fail(res.error());
  if (res->Success()) return Ok();
  return Fail(Errorf("POST /theme/active returned {} body={}", HTTPStatusText(res->status),
                     Quote(InterruptedBodyText(res->body))));
}

}  // namespace glowdeck::firmwareupdate
