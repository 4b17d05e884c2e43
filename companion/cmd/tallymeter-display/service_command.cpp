/*
 * Runs the service subcommands and opens the local Control Center in a browser. RunService settles
 * the home folder and label, claims the update hold for subcommands that change the service, and
 * then hands over to the service manager. Opening the Control Center builds a URL, refuses it
 * unless it is http on this machine, makes sure the service runs, polls until the page answers,
 * and only then starts xdg-open. The replaceable hooks live in one process-wide object, which
 * stands in for the start and open steps when set.
 */
#include "service_command.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "daemon_command.hpp"
#include "daemonhost/runtime_clients.hpp"
#include "daemonhost/runtime_endpoint.hpp"
#include "httpclient/client.hpp"
#include "httpclient/url.hpp"
#include "options.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/manager.hpp"
#include "service/operations.hpp"
#include "service/task_config.hpp"

namespace glowdeck::cli {

namespace {

constexpr char kSubcommands[] = "expected start, stop, status, install, or uninstall";

// A missing file is fine; other failures are returned.
Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(PathError("remove", path, errno));
}

// Retires the default label's service once another label is installed.
Status RetireLegacyTask(const std::string& home, std::string_view label, Io& io) {
  // The default label is the legacy one, so installing under it must not uninstall what is being
  // installed.
  if (label == service::kDefaultLabel) return Ok();
  const std::string legacy_config = service::TaskConfigPath(home, service::kDefaultLabel);
  struct stat st{};
  // Only a config file known to be absent means there is nothing to retire; any other stat failure
  // goes on to the uninstall.
  if (::stat(legacy_config.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  // The hold RunService claimed covers the label being installed. The old service is a separate
  // runtime, so it needs a claim of its own before it is removed.
  if (auto held = daemonhost::ClaimRuntimeUpdateHold(home, service::kDefaultLabel); !held) return held;
  auto legacy = service::New(service::kDefaultLabel, home, false);
  if (auto st2 = legacy->Uninstall(Context::Background()); !st2) {
    return Fail(Wrap("retire legacy background task", st2.error()));
  }
  // Deleted last because this file marks that a legacy task exists. If the uninstall fails, the
  // file stays and the next install tries again.
  if (auto removed = RemoveIfPresent(legacy_config); !removed) return removed;
  io.out << "background service: retired legacy task " << service::kDefaultLabel << "\n";
  return Ok();
}

Status PrintStatus(std::string_view label, const std::string& home, Io& io) {
  auto r = service::QueryLaunchAgentStatus(label);
  if (r.err) return Fail(*r.err);
  io.out << "tallymeter-display service\n"
         << "label: " << label << "\n"
         << "enabled: " << (r.status.Enabled ? "yes" : "no") << "\n"
         << "state: " << r.status.State << "\n";
  if (!r.status.PID.empty()) io.out << "pid: " << r.status.PID << "\n";
  io.out << "task configuration: " << service::TaskConfigPath(home, label) << "\n";
  return Ok();
}

// Checks the daemon options before writing anything, so a bad option leaves the present
// configuration alone. The parsed result is dropped and the raw arguments are stored after the
// word "daemon": `service install A B` stores daemon, A, B. The restart comes last, once the new
// configuration is written and the legacy task is gone.
Status Install(const Args& daemon_args, const std::string& home, const std::string& label, Io& io) {
  const std::string program = ExecutablePath("");
  if (auto parsed = ParseDaemonCommandOptions(daemon_args, io.err); !parsed) return Fail(parsed.error());
  Args stored{"daemon"};
  stored.insert(stored.end(), daemon_args.begin(), daemon_args.end());
  if (auto written = service::WriteTaskConfig(home, label, program, stored); !written) return Fail(written.error());
  if (auto retired = RetireLegacyTask(home, label, io); !retired) return retired;
  if (auto st = service::RestartLaunchAgent(home); !st) return st;
  io.out << "background service: installed and started\n";
  return Ok();
}

}  // namespace

Status RunService(const Args& given, Io& io) {
  if (given.empty()) return Fail(Errorf("missing service subcommand: {}", kSubcommands));
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home directory", home.error()));
  Args args = given;
  // The label option is recognised only straight after the subcommand, and three arguments are
  // needed for it to have a value. {"install", "--label", "x", "A"} becomes {"install", "A"};
  // elsewhere --label stays among the arguments.
  if (args.size() >= 3 && args[1] == "--label") {
    // Goes through the environment because DisplayStreamLaunchAgentLabel takes no argument, and
    // start and stop are handed no label either. It must be set before the label is read below.
    if (::setenv(runtimepaths::kLaunchAgentLabelEnv, TrimSpace(args[2]).c_str(), 1) != 0) {
      return Fail(SyscallError("setenv", errno));
    }
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  const std::string label = runtimepaths::DisplayStreamLaunchAgentLabel();
  const std::string sub = ToLower(TrimSpace(args[0]));
  // status only reads, so it claims no hold and works during an update. An unknown word also skips
  // the claim and ends in the error at the bottom.
  if (sub == "start" || sub == "stop" || sub == "install" || sub == "uninstall") {
    if (auto held = daemonhost::ClaimRuntimeUpdateHold(*home, label); !held) return held;
  }
  if (sub == "start") {
    if (auto st = service::StartLaunchAgent(*home); !st) return st;
    io.out << "background service: enabled and started\n";
    return Ok();
  }
  if (sub == "stop") {
    if (auto st = service::StopLaunchAgent(true); !st) return st;
    io.out << "background service: stopped and disabled\n";
    return Ok();
  }
  if (sub == "status") return PrintStatus(label, *home, io);
  if (sub == "install") return Install(Args(args.begin() + 1, args.end()), *home, label, io);
  if (sub == "uninstall") {
    auto manager = service::New(label, *home, service::ManagedLabel(label));
    if (auto st = manager->Uninstall(Context::Background()); !st) return st;
    // Runs only after the uninstall succeeded, so a failed attempt keeps its configuration.
    if (auto removed = RemoveIfPresent(service::TaskConfigPath(*home, label)); !removed) return removed;
    io.out << "background service: uninstalled\n";
    return Ok();
  }
  return Fail(Errorf("unknown service subcommand {}: {}", Quote(given[0]), kSubcommands));
}

// ---- open-control-center ------------------------------------------------------

OpenControlCenterDeps& OpenControlCenterHooks() {
  // One object for the whole process: a test that sets a hook through the returned reference
  // leaves it set until it is put back.
  static OpenControlCenterDeps deps;
  return deps;
}

namespace {

bool IsLoopbackHostname(const std::string& host) {
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

Status CheckLocalControlCenterURL(const std::string& url) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed || parsed->scheme != "http" || parsed->has_userinfo || !IsLoopbackHostname(parsed->Hostname())) {
    return Fail(Errorf("refusing to open {}: only http addresses on this machine are opened", Quote(url)));
  }
  return Ok();
}

Status OpenURL(const std::string& url) {
  // Checked here as well as in RunOpenControlCenter, since OpenURL is declared in the header and
  // can be called on its own.
  if (auto st = CheckLocalControlCenterURL(url); !st) return st;
  auto opener = childproc::LookPath("xdg-open");
  if (!opener) return Fail(NewError("exec: \"xdg-open\": executable file not found in $PATH"));
  // Detached: where no desktop service takes the address, xdg-open runs the
  // browser in its place, and the browser stays when this command ends.
  childproc::Command cmd{.path = *opener, .args = {url}, .env = childproc::Environ()};
  if (auto st = childproc::StartDetachedAndWait(cmd, kOpenControlCenterWait); !st) {
    return Fail(Wrap("xdg-open", st.error()));
  }
  return Ok();
}

namespace {

// A healthy runtime of this label is left alone; otherwise the service is
// started, after the update hold (a runtime that answers but is not healthy
// may still be installing firmware).
Status EnsureServiceRunning(const std::string& home) {
  const std::string label = runtimepaths::DisplayStreamLaunchAgentLabel();
  const auto origins = daemonhost::RuntimeHealthOrigins(home);
  // The callback does nothing because only the outcome counts: success ends the function without a
  // claim or a start.
  if (daemonhost::ForEachOwnedRuntimeOrigin(origins, label, [](const std::string&) { return Ok(); })) return Ok();
  if (auto held = daemonhost::ClaimRuntimeUpdateHoldAt(origins, label); !held) return held;
  return service::StartLaunchAgent(home);
}

// Asks for the page, then pauses half a second, until a success status arrives or the timeout
// ends. Requests and pauses share one context, so a hanging request cannot outlast the deadline.
// The last HTTP status is kept for the error: a server that kept answering 503 is reported as
// "last HTTP 503", while one that never answered gives the deadline error.
Status WaitForLocalControlCenter(const std::string& url, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  httpclient::Client client;
  client.follow_redirects = true;
  int last_status = 0;
  for (;;) {
    httpclient::Request req;
    req.url = url;
    req.ctx = ctx;
    req.max_body_bytes = 64 << 10;
    if (auto res = client.Do(std::move(req))) {
      if (res->Success()) {
        cancel();
        return Ok();
      }
      last_status = res->status;
    }
    // A false result means the context ended during the pause, which is the only way out of the
    // loop without a ready page.
    if (!SystemClock().Sleep(ctx, std::chrono::milliseconds(500))) {
      Error deadline = ctx.Err().value_or(DeadlineExceeded());
      cancel();
      if (last_status != 0) {
        return Fail(Errorf("local Control Center did not become ready at {} (last HTTP {})", url, last_status));
      }
      return Fail(Wrapf(deadline, "local Control Center did not become ready at {}", url));
    }
  }
}

}  // namespace

Status RunOpenControlCenter(const Args& args, Io& io) {
  std::string addr, path;
  Duration timeout{};
  bool no_open = false;
  OptionSet set("open-control-center", io.err);
  set.String(&addr, "addr", "127.0.0.1:47832", "local companion API address");
  set.String(&path, "path", "/control-center", "local Control Center path");
  set.Duration(&timeout, "timeout", std::chrono::seconds(15), "maximum time to wait for the local Control Center");
  set.Bool(&no_open, "no-open", false, "verify the local Control Center without opening the browser");
  if (auto st = set.Parse(args); !st) return Fail(st.error());
  auto home = runtimepaths::UserHomeDir();
  if (!home) return Fail(Wrap("resolve home directory", home.error()));

  addr = TrimSpace(addr);
  // The option defaults do not cover an address or path given as blanks, so they are applied again
  // after trimming.
  if (addr.empty()) addr = "127.0.0.1:47832";
  path = TrimSpace(path);
  if (path.empty()) path = "/control-center";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string url = "http://" + addr + path;
  // An address that would never be opened is refused before anything is
  // started or waited for.
  if (auto st = CheckLocalControlCenterURL(url); !st) return st;

  const OpenControlCenterDeps& hooks = OpenControlCenterHooks();
  Status started = hooks.startService ? hooks.startService(*home) : EnsureServiceRunning(*home);
  if (!started) return Fail(Wrap("start local Control Center service", started.error()));

  // The timeout starts counting here; the time spent starting the service is not part of it.
  if (auto ready = WaitForLocalControlCenter(url, timeout); !ready) return ready;
  if (no_open) {
    io.out << "Control Center ready: " << url << "\n";
    return Ok();
  }
  Status opened = hooks.openURL ? hooks.openURL(url) : OpenURL(url);
  if (!opened) return Fail(Wrap("open local Control Center", opened.error()));
  io.out << "Control Center opened: " << url << "\n";
  return Ok();
}

}  // namespace glowdeck::cli
