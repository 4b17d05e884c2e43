// The outside tools the cable firmware commands lean on: `lsof` to see
// whether anyone holds the serial port, and PlatformIO's `pio` to write a
// release image with esptool. Both are found on PATH and run from an
// argument vector, never through a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::firmwareupdate {

inline constexpr Duration kPortHoldersTimeout = std::chrono::seconds(5);

// Flashing parameters of a build environment.
struct FirmwareFlashSpec {
  std::string Chip;
  std::string Baud;
  std::string Address;
};
// nullopt for an environment that cannot be flashed this way.
[[nodiscard]] std::optional<FirmwareFlashSpec> FirmwareFlashSpecFor(std::string_view env);

struct ToolRun {
  std::string output;  // standard output, then standard error of a failed run
  std::optional<Error> err;
};

// How the tools are found and run; tests swap either.
struct FlashTools {
  // A bare name on PATH; nullopt when there is none. Null: childproc::LookPath.
  std::function<std::optional<std::string>(std::string_view name)> look_path;
  // Runs the program at path to its end within ctx. Null: RunFlashTool.
  std::function<ToolRun(const Context& ctx, const std::string& path, const std::vector<std::string>& args)> run;
};

// Runs path with args and this process's environment until it ends or ctx
// does.
[[nodiscard]] ToolRun RunFlashTool(const Context& ctx, const std::string& path, const std::vector<std::string>& args);

// The text Go gives for a program missing from PATH.
[[nodiscard]] Error ExecutableNotFound(std::string_view name);

// Fails "serial port is busy: %s\n%s" when lsof lists holders of port; no
// lsof on PATH skips the check. lsof runs for at most 5 s.
[[nodiscard]] Status EnsureSerialPortNotBusy(const Context& ctx, std::string_view port, const FlashTools& tools = {});

// `pio pkg exec --package platformio/tool-esptoolpy -- esptool.py ...
// write_flash --flash_size detect <address> <image>`; no time limit beyond
// ctx's.
[[nodiscard]] Status FlashReleaseFirmwareImage(const Context& ctx, std::string_view port, std::string_view image,
                                               std::string_view env, const FlashTools& tools = {});

}  // namespace glowdeck::firmwareupdate
