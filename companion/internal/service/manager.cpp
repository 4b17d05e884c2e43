/*
 * Runs the companion's daemon as a systemd user unit by writing a unit file and driving systemctl
 * --user. Install must come first: the other operations look for the unit file on disk, and
 * without it Start fails, Stop and Uninstall succeed at once, and Status reports "not-loaded".
 * Commands go through a replaceable Runner, by default RunProgram, whose combined output is
 * searched for signs that no user manager is there. Those cases become a distinct error type with
 * its own recovery advice.
 */
#include "service/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/systemd_unit.hpp"
#include "service/task_config.hpp"

namespace glowdeck::service {

namespace {

// Limit for one program run by RunProgram; a Runner supplied by the caller sets its own.
constexpr auto kProgramTimeout = std::chrono::seconds(60);

// What systemctl says when no per-user manager answers: no bus to reach it
// on, or a bus whose manager is gone.
bool NoUserManager(std::string_view output) {
  constexpr std::string_view kSigns[] = {"Failed to connect to bus", "Process org.freedesktop.systemd1 exited"};
  for (std::string_view sign : kSigns) {
    if (output.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// Depends on the runner putting systemctl's error text into output: the bus messages are matched
// there, not in cause. Other failures keep cause wrapped and show the trimmed output in brackets.
Error ScheduledTaskError(const Error& cause, std::string_view output) {
  if (NoUserManager(output)) return Error(std::make_shared<NoUserManagerError>(TrimSpace(output), cause));
  return WrapWithMessage(fmt::format("scheduled task: {} ({})", cause.Message(), TrimSpace(output)), cause);
}

// "Key=Value" lines of systemctl show.
std::string ShowValue(std::string_view text, std::string_view key) {
  std::string found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpaceView(rest.substr(0, nl));
    // The '=' must follow the key directly, so "LoadState" does not match a line such as
    // "LoadStateX=1". The size test keeps the index within the line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      found = std::string(line.substr(key.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return found;
}

class SystemdUnit final : public Manager {
 public:
  SystemdUnit(std::string label, std::string home, Runner run)
      : label_(std::move(label)),
        home_(std::move(home)),
        unit_(UnitName(label_)),
        unit_path_(UnitPath(home_, label_)),
        run_(std::move(run)) {}

  // Everything is checked before anything is written, so a bad configuration leaves an existing
  // unit file as it was. The reload comes before enable so that systemd works from the new text.
  // The service is not started here.
  glowdeck::Status Install(const Context& ctx) override {
    auto config = ReadTaskConfig(home_, label_);
    if (!config) return Fail(Wrap("read installed task configuration (rerun setup)", config.error()));
    // The emptiness test has to precede the look at the first argument.
    if (!filepath::IsAbs(config->Executable) || config->Arguments.empty() || config->Arguments[0] != "daemon") {
      return Fail(NewError("scheduled task requires an installed .exe and daemon arguments"));
    }
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
    // dangling link is not.
    struct stat st {};
    if (::stat(config->Executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(Errorf("installed companion executable unavailable: {}", config->Executable));
    }
    if (unit_path_.empty()) return Fail(NewError("write systemd unit: home directory is empty"));
    if (auto made = MakeDirs(filepath::Dir(unit_path_), 0700); !made) {
      return Fail(Wrap("write systemd unit", made.error()));
    }
    const std::string text = UnitFileText(config->Executable, config->Arguments);
    if (auto written = WriteFileAtomic(unit_path_, text, {.mode = 0644}); !written) {
      return Fail(Wrap("write systemd unit", written.error()));
    }
    if (auto ok = Systemctl(ctx, {"daemon-reload"}); !ok) return ok;
    return Systemctl(ctx, {"enable", unit_});
  }

  glowdeck::Status Start(const Context& ctx) override {
    if (!Installed()) return Fail(NewError("scheduled task: Task not installed; rerun setup"));
    // Enabling again undoes an earlier Stop with disable set, so the service also returns at the
    // next login.
    if (auto ok = Systemctl(ctx, {"enable", unit_}); !ok) return ok;
    // A running unit is stopped (its whole group, within 20 s) and run again.
    return Systemctl(ctx, {"restart", unit_});
  }

  glowdeck::Status Stop(const Context& ctx, bool disable) override {
    if (!Installed()) return Ok();
    // Disabling first means that a failure here leaves the service running and is reported, rather
    // than stopping it while it stays enabled.
    if (disable) {
      if (auto ok = Systemctl(ctx, {"disable", unit_}); !ok) return ok;
    }
    return Systemctl(ctx, {"stop", unit_});
  }

  // The unit is disabled and stopped while its file still exists, since systemctl finds it through
  // that file. If either step fails the file stays, so a repeated call tries everything again. The
  // final reload makes systemd drop the removed unit.
  glowdeck::Status Uninstall(const Context& ctx) override {
    if (!Installed()) return Ok();
    if (auto ok = Systemctl(ctx, {"disable", unit_}); !ok) return ok;
    if (auto ok = Systemctl(ctx, {"stop", unit_}); !ok) return ok;
    // A file that vanished since the check above counts as removed.
    if (::unlink(unit_path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap("remove systemd unit", PathError("remove", unit_path_, errno)));
    }
    return Systemctl(ctx, {"daemon-reload"});
  }

  StatusResult Status(const Context& ctx) override {
    if (!Installed()) return {{.Enabled = false, .State = "not-loaded"}, std::nullopt};
    RunOutput r = run_(ctx, "systemctl",
                       {"--user", "show", unit_, "--property=LoadState,ActiveState,UnitFileState"});
    ServiceStatus unknown{.Enabled = false, .State = "unknown", .Raw = r.out};
    if (r.err) return {unknown, ScheduledTaskError(*r.err, r.out)};
    const std::string load = ShowValue(r.out, "LoadState");
    const std::string active = ShowValue(r.out, "ActiveState");
    const std::string file_state = ShowValue(r.out, "UnitFileState");
    // Must be tested before ActiveState: systemctl reports a unit it can't find as "inactive" too,
    // which would otherwise come out as "disabled".
    if (load == "not-found") return {{.Enabled = false, .State = "not-loaded", .Raw = r.out}, std::nullopt};
    if (active.empty()) return {unknown, NewError("scheduled task status missing state")};
    ServiceStatus s{.Enabled = file_state == "enabled" || file_state == "enabled-runtime", .Raw = r.out};
    // A unit that is shutting down still counts as running. When nothing runs, the enabled flag
    // decides: "inactive" with "enabled" gives "stopped", with "disabled" gives "disabled". A
    // failed unit is treated the same way, and only Raw still shows the failure.
    if (active == "active" || active == "reloading" || active == "deactivating") s.State = "running";
    else if (active == "activating") s.State = "queued";
    else if (active == "inactive" || active == "failed") s.State = s.Enabled ? "stopped" : "disabled";
    else s.State = "unknown";
    return {s, std::nullopt};
  }

 private:
  bool Installed() const { return !unit_path_.empty() && FileExists(unit_path_); }

  // The arguments are taken by value, so the insertion stays local: {"stop", unit_} runs as
  // systemctl --user stop followed by the unit name.
  glowdeck::Status Systemctl(const Context& ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    RunOutput r = run_(ctx, "systemctl", args);
    if (r.err) return Fail(ScheduledTaskError(*r.err, r.out));
    return Ok();
  }

  // The declaration order matters: members are initialised in this order, and unit_ and unit_path_
  // are computed from label_ and home_ after the constructor parameters have been moved from.
  std::string label_;
  std::string home_;
  std::string unit_;
  std::string unit_path_;
  Runner run_;
};

}  // namespace

std::string NoUserManagerError::Message() const {
  return fmt::format("no per-user service manager is running (systemctl --user: {})", output_);
}

std::string NoUserManagerError::RecoveryAction() const {
  return "Log in to a desktop session, or run `tallymeter-display daemon` yourself.";
}

RunOutput RunProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  auto path = childproc::LookPath(program);
  if (!path) return {"", Errorf("exec: \"{}\": executable file not found in $PATH", program)};
  auto [bounded, cancel] = WithTimeout(ctx, kProgramTimeout);
  childproc::Command cmd{.path = *path, .args = args, .env = childproc::Environ()};
  childproc::Hide(cmd);
  childproc::RunResult r = childproc::Run(bounded, cmd);
  cancel();
  RunOutput out{std::move(r.out), std::move(r.err)};
  if (out.err) {
    // Error text is appended only when the program exits with an error, which lets
    // ScheduledTaskError find the bus messages. After a success, out holds standard output alone,
    // so Status parses nothing else.
    if (const auto* exit = As<childproc::ExitError>(*out.err)) out.out += exit->stderr_text();
  }
  return out;
}

// An empty home means the real one, and stays empty if that can't be found. An empty Runner
// selects RunProgram.
std::unique_ptr<Manager> New(std::string label, std::string home, bool /*managed*/, Runner run) {
  if (home.empty()) home = runtimepaths::UserHomeDir().value_or("");
  return std::make_unique<SystemdUnit>(std::move(label), std::move(home), run ? std::move(run) : RunProgram);
}

std::string DiagnosticOutput(const ServiceStatus& status) {
  std::vector<std::string> lines;
  std::string_view rest = status.Raw;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The trimmed view is used only for the test; the line is kept with its indentation.
    if (TrimSpaceView(line).starts_with("path = ")) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The state line is present even when Raw is empty, so the result is never blank. With State
  // "running" and PID "42" it ends in "state = running" and "pid = 42".
  lines.push_back("state = " + status.State);
  if (!status.PID.empty()) lines.push_back("pid = " + status.PID);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace glowdeck::service
