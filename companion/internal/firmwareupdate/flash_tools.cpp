/*
 * Runs the outside programs needed for cable flashing and turns their outcome into a Status. Both
 * operations take the same path: trim and check the input, find the tool through FlashTools, run
 * it, and fold its output into the error text. They judge a run differently: for the port check,
 * output from a clean run means failure, while flashing goes by the run's error alone.
 */
#include "firmwareupdate/flash_tools.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "childproc/childproc.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::optional<std::string> FindFlashTool(const FlashTools& tools, std::string_view name) {
  return tools.look_path ? tools.look_path(name) : childproc::LookPath(name);
}

ToolRun RunWithFlashTools(const FlashTools& tools, const Context& ctx, const std::string& path,
                          const std::vector<std::string>& args) {
  return tools.run ? tools.run(ctx, path, args) : RunFlashTool(ctx, path, args);
}

}  // namespace

// Blanks around the name are dropped, but the match is exact otherwise: "esp8266-smalltv-st7789"
// with hyphens gives nullopt.
std::optional<FirmwareFlashSpec> FirmwareFlashSpecFor(std::string_view env) {
  if (TrimSpaceView(env) == "esp8266_smalltv_st7789") return FirmwareFlashSpec{"esp8266", "460800", "0x000000"};
  return std::nullopt;
}

ToolRun RunFlashTool(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  childproc::Command cmd{.path = path, .args = args, .env = childproc::Environ()};
  childproc::Hide(cmd);
  childproc::RunResult r = childproc::Run(ctx, cmd);
  ToolRun out{std::move(r.out), std::move(r.err)};
  if (out.err) {
    // Standard error is appended only for an ExitError, with nothing put between the two texts;
    // any other failure keeps standard output alone.
    if (const auto* exit = As<childproc::ExitError>(*out.err)) out.output += exit->stderr_text();
  }
  return out;
}

Error ExecutableNotFound(std::string_view name) {
  return Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

Status EnsureSerialPortNotBusy(const Context& ctx, std::string_view port_in, const FlashTools& tools) {
  const std::string port = TrimSpace(port_in);
  if (port.empty()) return Fail(NewError("serial port is empty"));
  const std::optional<std::string> lsof = FindFlashTool(tools, "lsof");
  if (!lsof) return Ok();
  // Derived from ctx, so the caller's own cancellation ends the run as well as the time limit.
  auto [bounded, cancel] = WithTimeout(ctx, kPortHoldersTimeout);
  ToolRun r = RunWithFlashTools(tools, bounded, *lsof, {port});
  cancel();
  const std::string output = TrimSpace(r.output);
  if (r.err) {
    const auto* exit = As<childproc::ExitError>(*r.err);
    // Status 1 arrives as an error too, so it has to be picked out before the failures below.
    // Status 2 with the output "no such file" goes on to give "unable to check serial port holders
    // (exit status 2): no such file".
    if (exit != nullptr && exit->exit_code() == 1) return Ok();  // nobody holds it
    if (!output.empty()) {
      return Fail(WrapWithMessage(
          fmt::format("unable to check serial port holders ({}): {}", r.err->Message(), output), *r.err));
    }
    return Fail(Wrap("unable to check serial port holders", *r.err));
  }
  // A run without error whose output is blank after trimming counts as a free port.
  if (!output.empty()) return Fail(Errorf("serial port is busy: {}\n{}", port, output));
  return Ok();
}

Status FlashReleaseFirmwareImage(const Context& ctx, std::string_view port_in, std::string_view image,
                                 std::string_view env, const FlashTools& tools) {
  // Environment, port and tool are checked in this order before anything is started, so the first
  // one that fails decides the message.
  const std::optional<FirmwareFlashSpec> spec = FirmwareFlashSpecFor(env);
  if (!spec) return Fail(Errorf("release firmware flashing is not implemented for env {}", Quote(TrimSpace(env))));
  const std::string port = TrimSpace(port_in);
  if (port.empty()) return Fail(NewError("serial port is empty"));
  const std::optional<std::string> pio = FindFlashTool(tools, "pio");
  if (!pio) return Fail(Wrap("PlatformIO CLI not found", ExecutableNotFound("pio")));
  // What follows "--" is the command pio executes, not options of pio itself. Port and image are
  // arguments of their own, so blanks in a path need no quoting.
  ToolRun r = RunWithFlashTools(tools, ctx, *pio,
                                {"pkg", "exec", "--package", "platformio/tool-esptoolpy", "--", "esptool.py",
                                 "--chip", spec->Chip, "--port", port, "--baud", spec->Baud, "write_flash",
                                 "--flash_size", "detect", spec->Address, std::string(image)});
  if (!r.err) return Ok();
  const std::string output = TrimSpace(r.output);
  // A silent failure returns the run's error as it is; otherwise the output joins the message and
  // the error stays wrapped inside.
  if (output.empty()) return Fail(*r.err);
  return Fail(WrapWithMessage(fmt::format("{}: {}", r.err->Message(), output), *r.err));
}

}  // namespace glowdeck::firmwareupdate
