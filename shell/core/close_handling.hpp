// Closing the main window does not end the shell: the page is told, the
// shell waits a second (the page saves its draft), remembers where the
// window was and destroys it. A show request during that second cancels the
// close; one that comes while the window goes brings a new one. The first
// close for a user explains, once, where the shell went.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/core/main_window.hpp"

namespace glowdeck::shell {

inline constexpr char kTrayHintMarker[] = "tray-hint-shown.txt";
inline constexpr char kTrayHintText[] =
    "Glowdeck keeps running in the tray, so your display stays up to date.\n\n"
    "To open it again, click the Glowdeck icon next to the clock. If you don't see it, click the ^ arrow first.";
inline constexpr auto kCloseGrace = std::chrono::seconds(1);
inline constexpr int kGonePolls = 40;
inline constexpr auto kGonePollPause = std::chrono::milliseconds(25);

struct CloseHandler {
  Shell* shell = nullptr;
  const MainWindows* main = nullptr;
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The shell's app data folder ("<data home>/glowdeck.control-center").
  std::function<Result<std::string>()> app_data_dir;
  // Shows the hint box and waits until it is dismissed.
  std::function<void(std::string)> show_message_box;
  // ensure_runtime with the window.
  std::function<bool()> ensure_runtime;

  // The close request of the main window (event loop; returns at once).
  void HandleCloseRequest() const;
  void CloseWatcher(const std::shared_ptr<ShellWindow>& window, uint64_t shows) const;
  void AfterCloseWatcher(uint64_t generation, uint64_t mark) const;
  void ShowTrayHintOnce(uint64_t mark, uint64_t shows, bool new_window_built) const;
};

}  // namespace glowdeck::shell
