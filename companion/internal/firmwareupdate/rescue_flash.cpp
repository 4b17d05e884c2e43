/*
 * Writes a firmware image to a device over a cable and keeps a marker on disk, so that a write cut
 * short can be taken up again later. FlashCableRescueWithRetry saves the marker before it flashes,
 * adds the chip once that is identified, and clears it only when a fresh write fails without signs
 * of having touched the flash. ResumableRescueMarker reads the marker back and returns it, perhaps
 * with a new port, only if the port, the hello reply, the recorded chip and the image all allow a
 * resumption. Success leaves the marker in place; a later resume check drops it once the device
 * answers.
 */
#include "firmwareupdate/rescue_flash.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "errcode/errcode.hpp"
#include "usb/resolve.hpp"
#include "usb/sender.hpp"

namespace glowdeck::firmwareupdate {
namespace {

// A failure that left the flash as it was: the image was refused, the flasher
// stopped before the flash-begin command, or the port never opened.
bool RescueWroteNothing(const Error& err) {
  return Is(err, usb::ErrNotESP8266AppImage()) || Is(err, usb::ErrStoppedBeforeFlashErase()) ||
         errcode::Of(err) == errcode::kTransportSerialOpen;
}

// Writes by length because a string_view need not end in a null byte, and flushes so that progress
// appears at once.
void PrintToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

RescueFlasher::RescueFlasher()
    : list_ports([] { return usb::ListPorts(); }),
      read_hello([](const std::string& port) { return usb::ReadDeviceHelloContext(Context::Background(), port); }),
      flash(usb::FlashESP8266AppImageWithOptions),
      clock(&SystemClock()),
      print(PrintToStdout) {}

void RescueFlasher::Printf(std::string text) const {
  if (print) print(text);
}

bool RescueImageMatchesMarker(std::string_view image, const RescueMarker& marker) {
  return EqualFold(SHA256Hex(image), TrimSpaceView(marker.ImageSHA256));
}

// Ignores case and surrounding spaces, so "COM3" matches " com3 ".
bool PortListed(const std::vector<std::string>& ports, std::string_view port) {
  const std::string_view want = TrimSpaceView(port);
  for (const std::string& p : ports) {
    if (EqualFold(TrimSpaceView(p), want)) return true;
  }
  return false;
}

Status RescueFlasher::FlashCableRescueWithRetry(const Context& ctx, std::string_view home, std::string_view image,
                                                bool resume, RescueMarker marker) const {
  RescueMarker copy = std::move(marker);
  // A fresh write would overwrite the record of a device still half-written, so an existing marker
  // blocks it.
  if (!resume) {
    if (auto saved = LoadRescueMarker(home, clock->Now())) {
      return Fail(Errorf("the Glowdeck on {} is left half-written; connect it by Cable and update it first",
                         saved->Port));
    }
  }
  copy.WriteStartedAt.value = clock->Now();
  // A failed listing is tolerated and leaves Ports as the caller passed it.
  if (!resume) {
    if (auto ports = list_ports()) copy.Ports = std::move(*ports);
  }
  // A resumption that moved to another port keeps the saved file naming the
  // old one until the loader reports the chip there.
  auto saved = LoadRescueMarker(home, clock->Now());
  // With COM3 saved and COM5 passed in, the file goes on naming COM3 until ChipIdentified saves
  // the copy.
  const bool keep_saved = resume && saved && !EqualFold(TrimSpaceView(saved->Port), TrimSpaceView(copy.Port));
  if (!keep_saved) {
    if (auto st = SaveRescueMarker(home, copy); !st) {
      return Fail(Wrap("save the rescue marker before writing", st.error()));
    }
  }

  bool erased = false;
  // One failure that may have written turns this false for all later attempts.
  bool every_failure_wrote_nothing = true;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kRescueAttempts; ++attempt) {
    const int baud = attempt == 1 ? 0 : kRescueRetryBaud;
    const std::string label =
        attempt == 1 ? std::string("at the standard baud rate") : fmt::format("at {} baud", kRescueRetryBaud);
    Printf(fmt::format("Cable rescue write {}/{} {}\n", attempt, kRescueAttempts, label));

    usb::ROMFlashOptions options;
    options.Baud = baud;
    options.Progress = [this](int percent) { Printf(fmt::format("Writing firmware: {}%\n", percent)); };
    options.EraseStarted = [&erased] { erased = true; };
    // Options are rebuilt on each pass, so a retry expects the chip that an earlier attempt
    // identified.
    options.ExpectedChipID = copy.ChipMAC;
    // Records the chip on disk, without which ResumableRescueMarker refuses to resume. A failed
    // save is handed back to the flasher.
    options.ChipIdentified = [&](const std::string& chip) -> Status {
      copy.ChipMAC = chip;
      return SaveRescueMarker(home, copy);
    };
    auto st = flash(ctx, copy.Port, image, options);
    if (st) return Ok();

    const Error err = st.error();
    Printf(fmt::format("Cable rescue write {}/{} failed: {}\n", attempt, kRescueAttempts, err.Message()));
    every_failure_wrote_nothing = every_failure_wrote_nothing && RescueWroteNothing(err);
    last = err;
    // A refused image would be refused again, and the last attempt needs no pause after it.
    if (ctx.Done() || Is(err, usb::ErrNotESP8266AppImage()) || attempt == kRescueAttempts) break;
    if (!clock->Sleep(ctx, kRescueRetryPause)) break;
  }

  // If attempt 1 cannot open the port and attempt 2 identifies the chip, then fails in an
  // unclassified way, the marker stays even though no erase was reported.
  if (!resume && !erased && (every_failure_wrote_nothing || copy.ChipMAC.empty())) {
    if (auto st = ClearRescueMarker(home); !st) {
      Printf(fmt::format("warning: clearing the unused rescue marker failed: {}\n", st.error().Message()));
    }
  }
  return Fail(*last);
}

std::optional<RescueMarker> RescueFlasher::ResumableRescueMarker(std::string_view home) const {
  auto marker = LoadRescueMarker(home, clock->Now());
  if (!marker) return std::nullopt;
  // Leaves the marker on disk, so the device can still be resumed when it is plugged in again.
  auto not_present = [&] {
    Printf(fmt::format("Cable rescue: marked port {} is not present, nothing to resume\n", marker->Port));
    return std::nullopt;
  };
  auto ports = list_ports();
  if (!ports) return not_present();
  if (!PortListed(*ports, marker->Port)) {
    auto moved = MovedRescuePort(usb::WithoutTTYAliases(*ports), read_hello, *marker);
    if (!moved) return not_present();
    Printf(fmt::format("Cable rescue: the Glowdeck left half-written moved from {} to {}; resuming there\n",
                       marker->Port, *moved));
    // Changes only the copy in memory; the saved file still names the old port.
    marker->Port = *moved;
    marker->Ports = *ports;
  }

  auto hello = read_hello(marker->Port);
  // A device ID or a firmware name in the hello means an application is running. A failed or blank
  // hello falls through to the resume checks.
  if (hello && (!TrimSpaceView(hello->DeviceID).empty() || !TrimSpaceView(hello->Firmware).empty())) {
    const std::string board = TrimSpace(hello->Board);
    const std::string firmware = TrimSpace(hello->Firmware);
    const std::string device_id = TrimSpace(hello->DeviceID);
    const auto chip_id = ChipDeviceID(marker->ChipMAC);
    const bool same_board = EqualFold(board, TrimSpaceView(marker->Board));
    // A hello without a device ID passes, but one that gives an ID must match the ID derived from
    // the recorded chip.
    const bool same_chip = device_id.empty() || (chip_id && device_id == *chip_id);
    // Either the new firmware or the one from before the write counts.
    const bool known_firmware =
        firmware == TrimSpaceView(marker->TargetFirmware) || firmware == TrimSpaceView(marker->Firmware);
    if (same_board && same_chip && known_firmware) {
      Printf(fmt::format("Cable rescue: the Glowdeck on {} answers again (firmware {}); its marker is stale\n",
                         marker->Port, firmware));
      if (auto st = ClearRescueMarker(home); !st) {
        Printf(fmt::format("warning: clearing the stale rescue marker failed: {}\n", st.error().Message()));
      }
      return std::nullopt;
    }
    Printf(fmt::format("Cable rescue: another Glowdeck answers on {} (board {}, firmware {}); keeping the marker "
                       "for the half-written one and writing nothing there\n",
                       marker->Port, board, firmware));
    return std::nullopt;
  }

  struct stat st {};
  // Only a missing file ends here; other stat errors are left to the integrity check below.
  if (::stat(marker->ImagePath.c_str(), &st) != 0 && errno == ENOENT) {
    Printf(fmt::format("Cable rescue: marked image is gone, nothing to resume: {}\n",
                       PathError("stat", marker->ImagePath, ENOENT).Message()));
    return std::nullopt;
  }
  if (TrimSpaceView(marker->ChipMAC).empty()) {
    Printf(fmt::format("Cable rescue: port {} holds a half-written Glowdeck, but its marker records no chip; "
                       "nothing to resume\n",
                       marker->Port));
    return std::nullopt;
  }
  if (RescueImageIntact(*marker)) {
    Printf(fmt::format("Cable rescue: no Glowdeck said hello, but port {} holds one left half-written; resuming "
                       "through its ROM loader\n",
                       marker->Port));
    return marker;
  }
  Printf("Cable rescue: marked image does not match its checksum, nothing to resume\n");
  return std::nullopt;
}

}  // namespace glowdeck::firmwareupdate
