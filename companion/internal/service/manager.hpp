// The background service that runs `tallymeter-display daemon` for the user:
// install, start, stop, remove and inspect it. Here it is a systemd user
// unit "<config folder>/systemd/user/<label>.service", started at logon
// (default.target) and driven by `systemctl --user`; the unit starts the
// executable with the words stored in the task configuration.
//
// Every outside program runs through a Runner, so tests drive a fake
// systemctl. A Manager keeps no state: each operation asks afresh. No locks;
// the context bounds each child.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::service {

// `systemctl --user` found no per-user service manager to talk to
// (containers, ssh and some minimal sessions run none). Its message names
// the missing manager and systemctl's own words once; its recovery says what
// to do instead. Callers find it with As<NoUserManagerError>.
class NoUserManagerError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  NoUserManagerError(std::string output, Error cause) : output_(std::move(output)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  errcode::Code ErrorCode() const override { return errcode::kServiceNoUserManager; }
  std::string RecoveryAction() const override;

 private:
  std::string output_;
  Error cause_;
};

// The state of the background service.
struct ServiceStatus {
  bool Enabled = false;
  // "running", "stopped", "queued", "disabled", "not-loaded" or "unknown".
  std::string State;
  std::string PID;  // always empty here
  std::string Raw;  // the whole output of the inspecting program
};

// Status and its failure together: on failure the status is still the best
// record known.
struct StatusResult {
  ServiceStatus status;
  std::optional<Error> err;
};

struct RunOutput {
  std::string out;  // standard output and error together
  std::optional<Error> err;
};
// (context, program, arguments) -> output. The program is a bare name.
using Runner = std::function<RunOutput(const Context&, const std::string&, const std::vector<std::string>&)>;

// Runs program (found on PATH) with args through childproc, bounded by ctx
// and by a 60 s limit of its own.
RunOutput RunProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual glowdeck::Status Install(const Context& ctx) = 0;
  [[nodiscard]] virtual glowdeck::Status Start(const Context& ctx) = 0;
  [[nodiscard]] virtual StatusResult Status(const Context& ctx) = 0;
  [[nodiscard]] virtual glowdeck::Status Stop(const Context& ctx, bool disable) = 0;
  [[nodiscard]] virtual glowdeck::Status Uninstall(const Context& ctx) = 0;
};

// The systemd user unit of label. home "" means the user's home. managed is
// accepted and has no effect here. A null run means RunProgram.
std::unique_ptr<Manager> New(std::string label, std::string home, bool managed, Runner run = nullptr);

// Lines of Raw that begin "path = " (trimmed), then "state = <State>", then
// "pid = <PID>" when there is one; joined with "\n".
std::string DiagnosticOutput(const ServiceStatus& status);

}  // namespace glowdeck::service
