// GlowdeckControlCenter: the desktop shell.
#include "shell/gtk/shell_app.hpp"
#include "shell/gtk/shell_updates.hpp"

int main(int argc, char** argv) {
  // Never destroyed: detached worker threads may still use it while the
  // process ends.
  auto* app = new glowdeck::shell::gtkui::ShellApp;
  app->update_settings = glowdeck::shell::gtkui::BuiltInUpdateSettings();
  return glowdeck::shell::gtkui::RunShell(*app, argc, argv);
}
