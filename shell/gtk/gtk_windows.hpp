// The GTK 3 + WebKitGTK side of the main window: windows with one web view,
// the built-in page served under its own URL scheme, monitors, and the
// hand-over between worker threads and the event loop. Everything GTK is
// touched on the event loop's thread only; requests from other threads are
// posted there and queries wait for its answer.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/core/main_window.hpp"
#include "shell/core/page_bridge.hpp"

namespace glowdeck::shell::gtkui {

// Runs fn on the event loop (at once when called there).
void PostToMainLoop(std::function<void()> fn);
// Runs fn on the event loop and waits for its answer (at most 30 s).
Result<std::string> AskMainLoop(std::function<Result<std::string>()> fn);

class GtkShellWindow final : public ShellWindow, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::string label, GtkWidget* window, GtkWidget* view);
  ~GtkShellWindow() override;

  std::string Label() const override { return label_; }
  void SetOuterPosition(int32_t x, int32_t y) override;
  void SetInnerSize(uint32_t width, uint32_t height) override;
  void Maximize() override;
  void Show() override;
  void Unminimize() override;
  void Focus() override;
  void Destroy() override;
  void EvaluateScript(std::string script) override;
  bool Navigate(std::string url) override;
  void Reload() override;
  Result<std::string> CurrentUrl() override;
  Result<bool> IsVisible() override;
  Result<bool> IsMinimized() override;
  Result<bool> IsMaximized() override;
  Result<std::pair<int32_t, int32_t>> OuterPosition() override;
  Result<std::pair<uint32_t, uint32_t>> OuterSize() override;
  Result<std::pair<uint32_t, uint32_t>> InnerSize() override;
  void AttachEvents(std::function<bool(WindowEvent)> handler) override;

  // The script's result as text (worker threads only): for tests and checks
  // of what the page shows.
  Result<std::string> EvaluateForText(const std::string& script);
  // The window's title, asked on the event loop.
  Result<std::string> Title();
  // The toplevel widget (event loop only).
  GtkWidget* widget() const;
  // The X11 window id, 0 before it is realised.
  unsigned long XWindowId();

  // Event-loop side; called by the signal handlers.
  bool OnDelete();
  void OnDestroyed();
  void OnConfigure(int x, int y, int width, int height);
  // False cancels the navigation to url.
  bool OnNavigation(const std::string& url);
  // The shell's script in the top-level document saw the click numbered
  // click on a link to url begin in the page at page_url; then its turn end.
  void OnLinkActivated(uint64_t click, std::string url, std::string page_url);
  void OnLinkClickEnded(uint64_t click, bool default_prevented);
  // A new document has replaced the page.
  void OnLoadCommitted();
  void OnLoadFinished();
  // The web view started or ended a load.
  void OnLoadingChanged();
  void SetPageHooks(std::function<bool(const std::string&, const NavigationSource&)> navigation_filter,
                    std::function<void(const std::string&)> page_loaded);
  // Read from any thread; set on the event loop.
  bool destroyed() const { return destroyed_.load(); }

 private:
  template <class T>
  Result<T> Ask(std::function<Result<T>()> fn);
  void Post(std::function<void(GtkShellWindow&)> fn);

  std::string label_;
  GtkWidget* window_;
  GtkWidget* view_;
  std::atomic<bool> destroyed_{false};
  int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
  std::function<bool(WindowEvent)> handler_;  // event loop only
  // Scripts asked for while a page was loading: evaluated then, they would
  // reach the page that is going away (or a document whose listeners are
  // not there yet), so they wait for the load to end (event loop only).
  std::deque<std::string> waiting_scripts_;
  std::function<bool(const std::string&, const NavigationSource&)> navigation_filter_;
  PageLinkActivations link_activations_;  // event loop only
  std::function<void(const std::string&)> page_loaded_;
};

class GtkWindowSystem final : public WindowSystem {
 public:
  // On the event loop, once the application is registered; registers the
  // built-in page's URL scheme.
  explicit GtkWindowSystem(GtkApplication* app);

  std::shared_ptr<ShellWindow> Find(const std::string& label) override;
  Result<std::shared_ptr<ShellWindow>> Build(const WindowOptions& options) override;
  std::vector<Monitor> Monitors() override;

  std::shared_ptr<GtkShellWindow> FindGtk(const std::string& label);
  // Destroys every window (event loop's thread).
  void DestroyEveryWindow();

 private:
  Result<std::shared_ptr<GtkShellWindow>> BuildOnLoop(const WindowOptions& options);

  GtkApplication* app_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<GtkShellWindow>> windows_;
};

// Gives every window of the program, message boxes included, the
// program's own icon at all its sizes (event loop).
void SetProgramIcon();

// An information box with the product name as its caption; returns at once
// and several may be open together.
void ShowMessageBox(std::string text);
// The same box, kept above other windows; waits (worker threads only) until
// it is dismissed.
void ShowMessageBoxAndWait(std::string text);

}  // namespace glowdeck::shell::gtkui
