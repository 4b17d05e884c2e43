// Cable rescue flashing: writing a firmware image straight into an ESP8266
// Glowdeck's flash through the chip's ROM loader (usb/romflash.hpp), guarded
// by the rescue marker. The marker is saved before the first byte goes to the
// loader, saved again with the chip's identity, and removed only when the
// write failed without touching the flash; otherwise it stays, and the next
// rescue resumes the half-written board instead of starting another.
//
// Progress goes to the print function as plain lines. Runs in the calling
// thread; the only wait is the pause between the two attempts, on the
// injected clock, ended early by the context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "protocol/hello.hpp"
#include "usb/romflash.hpp"

namespace glowdeck::firmwareupdate {

// The second attempt's speed; the first uses the flasher's default (230400).
inline constexpr int kRescueRetryBaud = 115200;
inline constexpr int kRescueAttempts = 2;
inline constexpr Duration kRescueRetryPause = std::chrono::seconds(3);

struct RescueFlasher {
  // The machine's ports, the shared hello reader, the ROM flasher, the
  // system clock and standard output.
  RescueFlasher();

  // Every serial port (usb::ListPorts).
  std::function<Result<std::vector<std::string>>()> list_ports;
  // One hello over the Cable on a port, with no time limit of its own.
  HelloReader read_hello;
  // usb::FlashESP8266AppImageWithOptions.
  std::function<Status(const Context&, const std::string& port, std::string_view image,
                       const usb::ROMFlashOptions&)>
      flash;
  // Stamps the marker and paces the retry.
  Clock* clock;
  // One progress line at a time, with its line feed.
  std::function<void(std::string_view text)> print;

  // Writes image to the marker's port in up to two attempts (the standard
  // speed, then 115200 after a 3 s pause). marker carries at least port,
  // target firmware, image path and digest; for a resumption it is the one
  // ResumableRescueMarker returned. A valid saved marker refuses a fresh
  // rescue. On failure the marker is removed only when this is no
  // resumption, the erase never began, and every failure wrote nothing or
  // the chip never answered.
  [[nodiscard]] Status FlashCableRescueWithRetry(const Context& ctx, std::string_view home, std::string_view image,
                                                 bool resume, RescueMarker marker) const;

  // The saved marker when it names a half-written board to resume: the
  // board is on its marked port (or moved to exactly one new one), does not
  // answer hello, has a recorded chip, and its image is intact. A board that
  // answers again as the marked one makes the marker stale (removed); every
  // other "nothing to resume" keeps it.
  [[nodiscard]] std::optional<RescueMarker> ResumableRescueMarker(std::string_view home) const;

 private:
  void Printf(std::string text) const;
};

// SHA-256 of image equals the marker's digest (trimmed, either case).
[[nodiscard]] bool RescueImageMatchesMarker(std::string_view image, const RescueMarker& marker);

// Some listed port equals port, both trimmed, without regard to case.
[[nodiscard]] bool PortListed(const std::vector<std::string>& ports, std::string_view port);

}  // namespace glowdeck::firmwareupdate
