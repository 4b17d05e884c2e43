// File transfers over the Cable: theme assets and firmware images. A
// transfer announces the payload with its size and MD5, sends it in numbered
// chunks that the display acknowledges one by one (each with a short
// checksum, resent up to three times), and ends with a completion check. Any
// failure after the announcement sends an abort and closes the port, so the
// display never keeps half a file and the next open starts clean.
//
// The Sender operations are declared in sender.hpp; this header holds the
// error values, the chunk checksum and the module-level functions over the
// default sender.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {

// "cable transfer interrupted": the transfer stopped part way; the error
// text then names the cause. Callers retry whole uploads on it.
const Error& ErrCableTransferInterrupted();
// "cable transfer rejected": the display refused; the text ends with its code.
const Error& ErrCableTransferRejected();

inline constexpr size_t kSlowChunkBytes = 128;   // hex in "data"
inline constexpr size_t kFastChunkBytes = 1024;  // base64 in "b64"
inline constexpr int kFastFirmwareBaud = 230400;

// The first 4 bytes of the chunk's MD5 as 8 lower-case hex digits.
[[nodiscard]] std::string ChunkChecksum(std::string_view chunk);
// MD5 as 32 lower-case hex digits.
[[nodiscard]] std::string MD5Hex(std::string_view data);

// Whether path may name an asset on the display: non-empty, already in clean
// slash-separated form, and without any ".." element.
[[nodiscard]] bool ValidAssetDestination(std::string_view path);

// Module-level functions over the default sender.
[[nodiscard]] Status PrepareThemeInstall(const Context& ctx, const std::string& path, const std::string& device_id,
                                         const std::string& token, const std::string& activate);
[[nodiscard]] Status TransferAsset(const Context& ctx, const std::string& path, const std::string& device_id,
                                   const std::string& token, const std::string& asset_path,
                                   const std::string& activate, std::string_view payload);
[[nodiscard]] Status TransferFirmware(const Context& ctx, const std::string& path, const std::string& device_id,
                                      const std::string& token, std::string_view payload, bool fast,
                                      const TransferProgress& progress);

}  // namespace glowdeck::usb
