/*
 * Polls a Glowdeck after an upload until its hello reports the wanted firmware or the time is up.
 * The cable wait is one loop over port, hello, identity and version. The WiFi wait with
 * rediscovery first runs the plain WiFi wait on the known address, then alternates a discovery
 * round with a plain wait on the address found, all under one deadline. A failed round does not
 * end a wait; its error is kept and shows up in the final message if no later round succeeds. The
 * methods change no member, so each call starts afresh.
 */
#include "firmwareupdate/reboot_wait.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "firmwareupdate/release.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string RebootWaitTrimSlashes(std::string_view target) {
  std::string out = TrimSpace(target);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Only the address of d is kept, so d must outlive the waiter. Its clock is read when a wait
// starts and may be set after construction.
RebootWaiter::RebootWaiter(const FirmwareDeviceClient& d)
    : device(&d),
      resolve_cable_port([](const Context& ctx, const std::string& device_id) {
        return usb::ResolveGlowdeckControlPortContext(ctx, "", device_id);
      }),
      read_cable_hello(
          [](const Context& ctx, const std::string& port) { return usb::ReadDeviceHelloContext(ctx, port); }),
      discover(transport::DiscoverWiFiDevice),
      emit([](const Event& e) { EmitFirmwareUpdateEvent(e); }) {}

Result<protocol::DeviceHello> RebootWaiter::WaitForCableFirmwareVersion(const Context& ctx, std::string_view wanted_raw,
                                                                        std::string_view device_id_raw,
                                                                        std::string_view port_raw,
                                                                        Duration timeout) const {
  Clock& clock = *device->clock;
  const std::string wanted = NormalizeReleaseVersion(wanted_raw);
  const std::string device_id = TrimSpace(device_id_raw);
  const std::string given_port = TrimSpace(port_raw);
  const Time deadline = clock.Now() + timeout;
  // last is why the latest round failed; ended is set only when the pause itself fails and cuts
  // the wait short.
  std::optional<Error> last;
  std::optional<Error> ended;
  while (clock.Now() < deadline) {
    // A placeholder that never reaches the caller: without a port the port's error is taken below,
    // and with one this value is overwritten.
    Result<protocol::DeviceHello> hello = Fail(NewError("no cable port"));
    // Without a given port it is looked up again in each round, because a rebooting USB device can
    // come back under another name.
    Result<std::string> port =
        given_port.empty() ? resolve_cable_port(ctx, device_id) : Result<std::string>(given_port);
    if (port) hello = read_cable_hello(ctx, *port);
    const std::string reported_id = hello ? TrimSpace(hello->DeviceID) : std::string();
    // The identity is checked before the version, so another device that already runs the wanted
    // firmware does not pass. A hello without an id is refused even when the caller gave no id to
    // match.
    if (!port) {
      last = port.error();
    } else if (!hello) {
      last = hello.error();
    } else if (reported_id.empty()) {
      last = NewError("cable Glowdeck has not reported its identity yet");
    } else if (!device_id.empty() && !EqualFold(reported_id, device_id)) {
      // A foreign id does not end the wait either; the expected device may answer in a later
      // round.
      last =
          Errorf("cable Glowdeck identity changed from {} to {}", PrintableText(device_id), PrintableText(reported_id));
    } else if (NormalizeReleaseVersion(hello->Firmware) == wanted) {
      return hello;
    } else {
      last = Errorf("cable Glowdeck still reports firmware {}", PrintableText(TrimSpace(hello->Firmware)));
    }
    const Duration left = deadline - clock.Now();
    if (left <= Duration::zero()) break;
    // The pause is cut to the time left: with 0.4 s to go it lasts 0.4 s and not the full second.
    if (auto st = clock.Sleep(ctx, std::min(cable_poll_pause, left)); !st) {
      ended = st.error();
      break;
    }
  }
  // The ending error is wrapped as the cause, so callers can still test for DeadlineExceeded,
  // while the text also names the last round's failure.
  const Error end = ended ? *ended : DeadlineExceeded();
  return Fail(WrapWithMessage(
      fmt::format("cable Glowdeck did not report firmware {}: {}: {}", wanted, MessageOf(last), end.Message()), end));
}

Status RebootWaiter::WaitForHTTPFirmwareVersion(const Context& ctx, std::string_view target,
                                                std::string_view wanted_raw, Duration timeout) const {
  Clock& clock = *device->clock;
  const std::string wanted = NormalizeReleaseVersion(wanted_raw);
  const Time deadline = clock.Now() + timeout;
  std::optional<Error> last;
  while (clock.Now() < deadline) {
    // A cancelled context is returned as it is, without the "timed out" text and before another
    // hello is sent.
    if (auto err = ctx.Err()) return Fail(*err);
    const Duration left = deadline - clock.Now();
    // With 1.2 s left the hello gets 1.2 s and not the usual 2 s, so a silent device cannot
    // stretch the wait much.
    auto [hello_ctx, cancel] = WithTimeout(ctx, std::min(wifi_hello_limit, left));
    auto hello = device->FetchDeviceHello(hello_ctx, target, "");
    cancel();
    if (hello && NormalizeReleaseVersion(hello->Firmware) == wanted) return Ok();
    last = hello ? Errorf("device reported firmware {}, want {}", Quote(TrimSpace(hello->Firmware)), Quote(wanted))
                 : hello.error();
    // The clock is read again because the hello itself may have used up the rest; then there is no
    // pause and the loop ends.
    const Duration pause = std::min(wifi_poll_pause, deadline - clock.Now());
    if (pause > Duration::zero()) {
      if (auto st = clock.Sleep(ctx, pause); !st) return Fail(st.error());
    }
  }
  // Reached without an error when no round ran at all, as with a timeout of zero.
  if (!last) return Fail(Errorf("timed out waiting for firmware {}", wanted));
  return Fail(Wrapf(*last, "timed out waiting for firmware {}", wanted));
}

Result<std::string> RebootWaiter::WaitForHTTPFirmwareVersionWithDiscovery(const Context& ctx, std::string_view home,
                                                                          std::string_view target_raw,
                                                                          std::string_view wanted, Duration timeout,
                                                                          std::string_view device_id) const {
  Clock& clock = *device->clock;
  const std::string target(target_raw);
  // Taken before the direct wait, so that wait counts too: of 120 s at least 110 s remain for
  // rediscovery. With a timeout of 6 s the direct wait may use it all and no round follows.
  const Time deadline = clock.Now() + timeout;
  auto first = WaitForHTTPFirmwareVersion(ctx, target, wanted, std::min(direct_wait, timeout));
  // The caller's target comes back exactly as given, whereas a rediscovered address is normalised.
  if (first) return target;
  // Sent once, before the first round and not per round; an empty emit is allowed.
  if (emit) {
    emit({.Stage = kStageRediscovering,
          .Phase = kPhaseInstalling,
          .Firmware = std::string(wanted),
          .Target = target,
          .DeviceID = std::string(device_id),
          .ArtifactValidated = true,
          .UploadAccepted = true,
          .HelloVerified = true});
  }
  std::optional<Error> last;
  while (clock.Now() < deadline) {
    auto found = DiscoverInstallUpdateTarget(ctx, home, target, device_id);
    if (!found) {
      last = found.error();
    } else if (!TrimSpace(*found).empty() && clock.Now() < deadline) {
      // Discovery may have taken seconds, so the time left is measured anew before it limits this
      // wait.
      const Duration left = deadline - clock.Now();
      if (auto st = WaitForHTTPFirmwareVersion(ctx, *found, wanted, std::min(rediscovered_wait, left)); st) {
        // The device may simply be back at its old address; a mere difference in trailing slashes
        // is not announced as a new one.
        if (RebootWaitTrimSlashes(*found) != RebootWaitTrimSlashes(target)) {
          device->Print(PrintableText(fmt::format("Using rediscovered Glowdeck address: {}", *found)) + "\n");
        }
        return *found;
      } else {
        last = st.error();
      }
    }
    if (clock.Now() >= deadline) break;
    if (auto st = clock.Sleep(ctx, rediscovery_pause); !st) return Fail(st.error());
  }
  // No round left an error, for instance because the direct wait used up the time, so its error
  // stands alone. Otherwise both texts are joined, but the cause stays the direct wait's error.
  if (!last) return Fail(first.error());
  return Fail(WrapWithMessage(fmt::format("{}; rediscovery failed: {}", first.error().Message(), last->Message()),
                              first.error()));
}

Result<std::string> RebootWaiter::DiscoverInstallUpdateTarget(const Context& ctx, std::string_view home,
                                                              std::string_view target,
                                                              std::string_view device_id_raw) const {
  const std::string device_id = TrimSpace(device_id_raw);
  transport::WiFiDiscoveryOptions options;
  options.Candidates.push_back(std::string(target));
  // The configured address is an extra hint; when the config cannot be loaded, discovery goes on
  // without it.
  if (auto config = runtimeconfig::Load(home)) options.Candidates.push_back(config->DeviceTarget);
  options.Scan = true;
  options.Timeout = discovery_limit;
  options.ExpectedDeviceID = device_id;
  auto found = discover(ctx, std::move(options));
  if (!found) return Fail(found.error());
  const std::string found_id = TrimSpace(found->Hello.DeviceID);
  // Checks the answer even though discovery was given the expected id. A blank id on either side
  // is let through, since there is nothing to compare.
  if (!found_id.empty() && !device_id.empty() && !EqualFold(found_id, device_id)) {
    return Fail(
        Errorf("rediscovered deviceId {} does not match original deviceId {}", Quote(found_id), Quote(device_id)));
  }
  return NormalizeHTTPBaseURL(found->Target);
}

}  // namespace glowdeck::firmwareupdate
