#include "shell/gtk/shell_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "shell/core/config.hpp"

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

void SetupShell(GApplication* /*application*/, gpointer data) {
  auto& self = *static_cast<ShellApp*>(data);
  // The process stays when its last window goes; only Quit ends it.
  g_application_hold(G_APPLICATION(self.app));
  self.windows = std::make_unique<GtkWindowSystem>(self.app);
  self.main.shell = &self.shell;
  self.main.windows = self.windows.get();
  self.main.spawn = &SpawnDetached;
  // Until close handling exists, a close request closes the window; the
  // shell itself keeps running.
  self.main.handle_close_request = [&self] {
    if (auto window = self.main.MainWindow()) window->Destroy();
  };
  self.main.ensure_runtime_with_window = [&self] { self.main.CreateMainWindow(); };

  // Start at logon, refreshed on every start.
  auto exe = self.startup_check.runner.own_executable();
  auto config = runtimepaths::UserConfigDir();
  Status autostart = !exe ? Status(Fail(exe.error())) : !config ? Status(Fail(config.error()))
                                                                  : WriteAutostartEntry(*config, *exe);
  if (!autostart) LogLine("could not enable autostart: " + autostart.error().Message());

  WireUpdatesAndShortcut(self);
  self.shell.MarkSetupDone();
  const uint64_t close_snapshot = self.shell.close_requests.load();
  if (!self.started_after_idle_update) self.main.CreateMainWindow();

  if (self.run_supervisor) {
    self.startup_check.shell = &self.shell;
    self.startup_check.run_script_in_window = [&self](std::string script) {
      if (auto window = self.main.MainWindow()) window->EvaluateScript(std::move(script));
    };
    SpawnDetached([&self, close_snapshot] {
      RunSupervisorWithUpdates(self, [&self, close_snapshot] {
        self.shell.SetCompanionBusy(false);
        (void)close_snapshot;
        (void)self.startup_check.Run();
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
  self.main.ShowMainWindow();
  return 0;
}

}  // namespace

void ShellApp::Quit(int code) {
  exit_code = code;
  PostToMainLoop([this] { g_application_quit(G_APPLICATION(app)); });
}

int RunShell(ShellApp& self, int argc, char** argv) {
  self.args.assign(argv, argv + argc);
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
  g_object_unref(self.app);
  self.app = nullptr;
  // A second start ends here with the first instance's answer (0).
  return status != 0 ? status : self.exit_code;
}

}  // namespace glowdeck::shell::gtkui
