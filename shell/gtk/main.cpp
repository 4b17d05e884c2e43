// GlowdeckControlCenter: the desktop shell.
#include <cstdio>
#include <cstdlib>

#include "shell/gtk/shell_app.hpp"
#include "shell/gtk/shell_updates.hpp"

int main(int argc, char** argv) {
  // Never destroyed: detached worker threads may still use it while the
  // process ends.
  auto* app = new glowdeck::shell::gtkui::ShellApp;
  app->update_settings = glowdeck::shell::gtkui::BuiltInUpdateSettings();
  const int code = glowdeck::shell::gtkui::RunShell(*app, argc, argv);
  // Ends without running static destructors: detached workers (the
  // supervisor, the shortcut worker, spawned tasks) may still be inside
  // libraries whose globals those would tear down.
  std::fflush(nullptr);
  std::_Exit(code);
}
