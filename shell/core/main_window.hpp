// The main window: look-up by label from any thread, building it with its
// options and its remembered placement, recording placements, bringing it
// forward, and the events of every main window. The window system itself
// (GTK and the web view) sits behind WindowSystem, so all of this runs in
// tests without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "shell/core/placement.hpp"
#include "shell/core/shell_state.hpp"

namespace glowdeck::shell {

enum class WindowEvent { kMoved, kResized, kCloseRequested, kDestroyed, kOther };

// One top-level window with its web view. Requests are posted to the event
// loop and never wait; queries wait for its answer and are made from worker
// threads only. Physical pixels throughout.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string Label() const = 0;
  virtual void SetOuterPosition(int32_t x, int32_t y) = 0;
  virtual void SetInnerSize(uint32_t width, uint32_t height) = 0;
  virtual void Maximize() = 0;
  virtual void Show() = 0;
  virtual void Unminimize() = 0;
  virtual void Focus() = 0;
  virtual void Destroy() = 0;
  virtual void EvaluateScript(std::string script) = 0;
  // Asks the web view to load url; false when the request was refused.
  virtual bool Navigate(std::string url) = 0;
  virtual void Reload() = 0;
  // The URL the web view shows.
  virtual Result<std::string> CurrentUrl() = 0;
  virtual Result<bool> IsVisible() = 0;
  virtual Result<bool> IsMinimized() = 0;
  virtual Result<bool> IsMaximized() = 0;
  virtual Result<std::pair<int32_t, int32_t>> OuterPosition() = 0;
  virtual Result<std::pair<uint32_t, uint32_t>> OuterSize() = 0;
  virtual Result<std::pair<uint32_t, uint32_t>> InnerSize() = 0;
  // Events go to handler from now on (on the event loop's thread); a true
  // answer to kCloseRequested keeps the window open.
  virtual void AttachEvents(std::function<bool(WindowEvent)> handler) = 0;
};

// Who asked for a navigation, as the window saw it.
struct NavigationSource {
  // The window's top-level page itself asked, by activating a link in its
  // own document; false for a frame inside it and for navigations that no
  // link activation of the page explains (scripted ones included).
  bool main_frame = false;
  // The URL of the page that asked, or of the page the window shows when
  // that is not known.
  std::string page_url;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  bool visible = true;
  // Logical pixels.
  uint32_t inner_width = 1280;
  uint32_t inner_height = 900;
  uint32_t min_inner_width = 960;
  uint32_t min_inner_height = 640;
  // Keep inside the primary monitor's work area and centre on it.
  bool fit_work_area = true;
  bool centred = true;
  std::string user_agent;
  // Called on the event loop before the web view follows a navigation;
  // false cancels it.
  std::function<bool(const std::string&, const NavigationSource&)> navigation_filter;
  // Called on the event loop when a page has finished loading.
  std::function<void(const std::string&)> page_loaded;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The window with that label, if any; callable from any thread.
  virtual std::shared_ptr<ShellWindow> Find(const std::string& label) = 0;
  // Builds a window (on the event loop; blocks a worker until it exists).
  virtual Result<std::shared_ptr<ShellWindow>> Build(const WindowOptions& options) = 0;
  // Every monitor in the system's order; an empty list when they cannot be
  // listed.
  virtual std::vector<Monitor> Monitors() = 0;
};

struct MainWindows {
  Shell* shell = nullptr;
  WindowSystem* windows = nullptr;
  // Starts a short thread that is never joined.
  std::function<void(std::function<void()>)> spawn;
  // A show request with no window: make the runtime ready with a window.
  std::function<void()> ensure_runtime_with_window;
  // The close request of a main window.
  std::function<void()> handle_close_request;
  // The after-close watcher, given the window generation and the close mark.
  std::function<void(uint64_t, uint64_t)> start_after_close_watcher;
  // The navigation and page-load hooks every main window gets.
  std::function<bool(const std::string&, const NavigationSource&)> filter_navigation;
  std::function<void(const std::string&)> handle_page_load;
  // Deletes the idle-update relaunch marker, ignoring errors.
  std::function<void()> remove_idle_relaunch_marker;
  std::function<void(std::string_view)> log = &LogLine;
  std::chrono::milliseconds setup_wait{std::chrono::seconds(5)};

  std::shared_ptr<ShellWindow> MainWindow() const;
  // True when a main window exists afterwards.
  bool CreateMainWindow() const;
  void ShowMainWindow() const;
  void RememberWindowGeometry(const std::shared_ptr<ShellWindow>& window, uint64_t sequence) const;
  // The hook of every main window; true keeps a window whose close was
  // requested.
  bool HandleWindowEvent(const std::shared_ptr<ShellWindow>& window, WindowEvent event) const;
};

}  // namespace glowdeck::shell
