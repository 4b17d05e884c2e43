#include "shell/gtk/shell_app.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/filepath.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "shell/core/config.hpp"
#include "shell/core/icons.hpp"
#include "shell/core/startup.hpp"

namespace glowdeck::shell::gtkui {
namespace {

// A short thread of its own, never joined; the process ends when one cannot
// be started.
void SpawnDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    LogLine(fmt::format("could not start a thread: {}", e.what()));
    std::abort();
  }
}

std::string QuotedArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += Quote(a);
  }
  return out;
}

// The folder the tray takes its picture from: "icons" in the shell's data
// folder, written there at every start; none (the icon theme) when it
// cannot be written.
std::optional<std::string> TrayPictureFolder(const ShellServices& s) {
  auto dir = s.app_data_dir();
  if (!dir) return std::nullopt;
  const std::string folder = filepath::Join({*dir, "icons"});
  if (auto written = WriteTrayPicture(folder); !written) {
    LogLine("could not write the tray picture: " + written.error().Message());
    return std::nullopt;
  }
  return folder;
}

void SetupShell(GApplication* /*application*/, gpointer data) {
  auto& self = *static_cast<ShellApp*>(data);
  // The process stays when its last window goes; only Quit ends it.
  g_application_hold(G_APPLICATION(self.app));
  self.windows = std::make_unique<GtkWindowSystem>(self.app);
  ShellServices& s = self.services;
  s.shell = &self.shell;
  s.windows = self.windows.get();
  // Tests bring their own to wait for the shell's threads.
  if (!s.spawn) s.spawn = &SpawnDetached;
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.show_message_box = &ShowMessageBoxAndWait;
  s.quit = [&self](int code) { self.Quit(code); };
  s.restart = [&self] { self.Restart(); };
  s.check_for_updates_now = [&self] { self.check_for_updates_now(); };
  s.Wire();
  SetProgramIcon();
  self.tray = std::make_unique<Tray>();
  if (auto tray = self.tray->Build(&s.tray, TrayPictureFolder(s)); !tray) {
    std::fprintf(stderr, "%s could not build its shell: %s\n", kProductName, tray.error().Message().c_str());
    self.Quit(1);
    return;
  }

  // Start at logon, refreshed on every start.
  auto exe = s.runner.own_executable();
  auto config = runtimepaths::UserConfigDir();
  Status autostart = !exe ? Status(Fail(exe.error())) : !config ? Status(Fail(config.error()))
                                                                  : WriteAutostartEntry(*config, *exe);
  if (!autostart) LogLine("could not enable autostart: " + autostart.error().Message());

  WireUpdatesAndShortcut(self);
  self.shell.MarkSetupDone();
  const uint64_t close_snapshot = self.shell.close_requests.load();
  if (!self.started_after_idle_update) self.main.CreateMainWindow();
  // One argument: a theme link (an argument that is not UTF-8 is no link).
  if (self.args.size() == 2) {
    std::optional<std::string> link;
    if (g_utf8_validate(self.args[1].data(), static_cast<gssize>(self.args[1].size()), nullptr)) link = self.args[1];
    (void)s.links.HandleInstallThemeLink(link);
  }

  if (self.run_supervisor) {
    s.spawn([&self, close_snapshot] {
      RunSupervisorWithUpdates(self, [&self, close_snapshot] {
        self.shell.SetCompanionBusy(false);
        // A hidden start (after an unattended install) gets no window from it.
        (void)self.services.ensurer.EnsureRuntime(!self.started_after_idle_update &&
                                                  self.shell.close_requests.load() == close_snapshot);
      });
    });
  }
  if (self.after_setup) self.after_setup(self);
}

int OnCommandLine(GApplication* /*application*/, GApplicationCommandLine* command_line, gpointer data) {
  auto& self = *static_cast<ShellApp*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  const std::string folder = cwd ? cwd : "";
  LogLine(fmt::format("second start in {} with arguments {}", Quote(folder), QuotedArgs(args)));
  if (self.on_second_start) self.on_second_start(args, folder);
  self.services.links.HandleSecondInstance(args);
  return 0;
}

}  // namespace

void ShellApp::Quit(int code) {
  exit_code = code;
  PostToMainLoop([this] { g_application_quit(G_APPLICATION(app)); });
}

void ShellApp::Restart() {
  restart_requested = true;
  Quit(0);
}

namespace {

// Gives the single-instance name back before the new image asks for it.
void HandOverBusName(GDBusConnection* bus) {
  if (bus == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", kIdentifier), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

int RunAgain(const std::vector<std::string>& args) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe, argv.data());
  LogLine(fmt::format("could not restart: {}", std::strerror(errno)));
  return 1;
}

}  // namespace

int RunShell(ShellApp& self, int argc, char** argv) {
  self.args.assign(argv, argv + argc);
  // Help and mistakes end here, before a display, a window or a file.
  if (const CommandLineVerdict verdict = ReadCommandLine(self.args); !verdict.run) {
    std::fputs(verdict.out.c_str(), stdout);
    std::fputs(verdict.err.c_str(), stderr);
    return verdict.exit_code;
  }
  // The window's class is the program's name however it was started, so the
  // desktop matches the window to its launcher (StartupWMClass).
  g_set_prgname(kExecutableName);
  // The shell is an X11 program (the web view and window placement need it).
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "%s could not build its shell: cannot open display %s\n", kProductName,
                 display && *display ? display : "(DISPLAY is not set)");
    return 1;
  }
  self.app = gtk_application_new(kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(self.app, "startup", G_CALLBACK(&SetupShell), &self);
  g_signal_connect(self.app, "command-line", G_CALLBACK(&OnCommandLine), &self);
  const int status = g_application_run(G_APPLICATION(self.app), argc, argv);
  // Windows and the tray go with the run: their handlers point into it.
  if (self.windows) self.windows->DestroyEveryWindow();
  self.tray.reset();
  g_object_unref(self.app);
  self.app = nullptr;
  if (self.restart_requested && status == 0) {
    // The application's own connection is the shared session one.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    HandOverBusName(bus);
    return self.run_again ? self.run_again(self.args) : RunAgain(self.args);
  }
  // A second start ends here with the first instance's answer (0).
  return status != 0 ? status : self.exit_code;
}

}  // namespace glowdeck::shell::gtkui
