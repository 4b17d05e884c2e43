// The cable rescue marker: a small file that says a rescue write through the
// ESP8266 ROM loader has begun and may have left the board without a working
// application. It is saved before the first byte goes to the loader and
// names the port, the image and the chip, so that a later install-update
// resumes the write instead of starting another, the local API can offer the
// half-written board as an update target, and a board that came back under
// another port name is found again.
//
// The install-update child writes the file; the local API process only reads
// it. No lock: a save goes through a temporary file and a durable rename, so
// a reader sees the old file or the new one, never half of either. Every
// function is stateless and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr char kRescueMarkerFileName[] = "cable-rescue-pending.json";
// A marker older than this is ignored (the file stays).
inline constexpr Duration kRescueMarkerMaxAge = std::chrono::hours(14 * 24);
// A marker stamped further ahead than this is ignored too.
inline constexpr Duration kRescueMarkerFutureSlack = std::chrono::seconds(60);

// A time written as RFC 3339 with up to nine fractional digits in the
// machine's local zone offset; any offset reads back.
struct LocalTimestamp {
  Time value;
  static constexpr std::string_view kJsonTypeName = "time.Time";
  bool operator==(const LocalTimestamp&) const = default;
};
// "2026-01-31T10:05:00.5+01:00"; "Z" for a zero offset; the zero time as
// "0001-01-01T00:00:00Z".
[[nodiscard]] std::string FormatLocalRFC3339Nano(Time t);

}  // namespace glowdeck::firmwareupdate

namespace glowdeck::record {

template <>
struct Codec<firmwareupdate::LocalTimestamp> {
  static void Write(JsonWriter& w, const firmwareupdate::LocalTimestamp& v);
  static Status Read(const Json& v, std::string_view name, firmwareupdate::LocalTimestamp& out,
                     std::optional<std::string_view> text);
};

}  // namespace glowdeck::record

namespace glowdeck::firmwareupdate {

// One pending rescue write.
struct RescueMarker {
  std::string Port;            // where the write began (moved when the board re-enumerates)
  std::string Board;           // from the last hello before the write, when known
  std::string Firmware;        // reported before the write, when known
  std::string TargetFirmware;  // the image's version
  std::string ImagePath;
  std::string ImageSHA256;  // 64 hex digits, lower case when written
  std::string ChipMAC;      // 16 lower-case hex digits; empty until the loader answered
  // The ports present when the write began; nullopt (written null) when
  // unknown, which turns off the search for a moved board.
  std::optional<std::vector<std::string>> Ports;
  LocalTimestamp WriteStartedAt;

  bool operator==(const RescueMarker&) const = default;

  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using M = RescueMarker;
    return std::tuple{F("port", &M::Port),
                      F("board", &M::Board, kOmitEmpty),
                      F("firmware", &M::Firmware, kOmitEmpty),
                      F("targetFirmware", &M::TargetFirmware),
                      F("imagePath", &M::ImagePath),
                      F("imageSha256", &M::ImageSHA256),
                      F("chipMac", &M::ChipMAC, kOmitEmpty),
                      F("ports", &M::Ports),
                      F("writeStartedAt", &M::WriteStartedAt)};
  }
};

// <root>/updates/firmware/cable-rescue-pending.json; "" when the state root
// is unknown. home "" means the user's own.
[[nodiscard]] std::string RescueMarkerPath(std::string_view home);

// Writes the marker as compact JSON (no trailing newline, mode 0644; the
// folder 0755) through a temporary file in the same folder that is synced,
// then renamed durably. Any failure leaves the previous file as it was and
// no temporary behind. An unknown state root fails as a missing file.
[[nodiscard]] Status SaveRescueMarker(std::string_view home, const RescueMarker& marker);

// The marker when the file holds a valid one: port, target firmware and
// image path not blank, and the write started at most 14 days before now and
// at most 60 s after it (both ends included). Every defect reads as no
// marker; nothing is deleted.
[[nodiscard]] std::optional<RescueMarker> LoadRescueMarker(std::string_view home, Time now);

// Removes the file; a missing file or an unknown root is no error.
[[nodiscard]] Status ClearRescueMarker(std::string_view home);

// The image file's SHA-256 equals imageSha256 (trimmed, either case); an
// unreadable file is not intact.
[[nodiscard]] bool RescueImageIntact(const RescueMarker& marker);

// The device id the firmware reports for a chip identity: the low 24 bits of
// the high word followed by the top 8 bits of the low word, in decimal.
// nullopt unless the trimmed identity is exactly 16 hex digits.
[[nodiscard]] std::optional<std::string> ChipDeviceID(std::string_view chip_mac);

using HelloReader = std::function<Result<protocol::DeviceHello>(const std::string& port)>;

// The port a half-written board moved to: among the current ports that are
// neither the marked one nor among those present when the write began
// (compared trimmed, without regard to case), the one whose hello fails or
// answers with neither a device id nor a firmware. Every such port is
// probed; exactly one candidate is the answer (as listed), none or several
// give nullopt, as does a marker whose port list is unknown.
[[nodiscard]] std::optional<std::string> MovedRescuePort(const std::vector<std::string>& current_ports,
                                                        const HelloReader& hello, const RescueMarker& marker);

// Renames from over to and syncs the folder of to, so the new name has
// reached the disk when it returns.
[[nodiscard]] Status DurableRename(const std::string& from, const std::string& to);

// Lower-case hex SHA-256 of bytes.
[[nodiscard]] std::string SHA256Hex(std::string_view bytes);
// Streams a file through SHA-256; lower-case hex.
[[nodiscard]] Result<std::string> SHA256File(const std::string& path);

}  // namespace glowdeck::firmwareupdate

