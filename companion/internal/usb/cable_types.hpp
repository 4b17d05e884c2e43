// Small records shared by the Cable's control requests, port resolution and
// file transfers, kept apart from the sender so each of those files can name
// them without pulling in the others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::usb {

// Destination of a transfer: "asset" (a file stored under a path) or
// "firmware" (an image). "prepare-theme" names the theme preparation.
using TransferSink = std::string;
inline constexpr char kSinkAsset[] = "asset";
inline constexpr char kSinkFirmware[] = "firmware";
inline constexpr char kSinkPrepareTheme[] = "prepare-theme";

// Called after each acknowledged chunk with the bytes sent so far and the
// payload's size. Runs on the transferring thread with the sender locked, so
// it must not call back into the sender.
using TransferProgress = std::function<void(int64_t sent, int64_t total)>;

// One display found over the Cable.
struct CableDevice {
  std::string Port;             // as listed, trimmed
  protocol::DeviceHello Hello;  // normalised
};

}  // namespace glowdeck::usb
