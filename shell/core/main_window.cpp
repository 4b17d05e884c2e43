/*
 * Finds or builds the main window, puts it back where it was, brings it forward and turns its
 * events into further work. CreateMainWindow builds under a lock, applies the planned placement
 * and attaches HandleWindowEvent last; move and resize events then lead to RememberWindowGeometry,
 * whose record a later build reads. The lasting state is in Shell, and the handlers and threads
 * hold copies of MainWindows, so Shell and WindowSystem must outlive them.
 */
#include "shell/core/main_window.hpp"

#include <algorithm>

#include "shell/core/config.hpp"

namespace glowdeck::shell {

std::shared_ptr<ShellWindow> MainWindows::MainWindow() const { return windows->Find(shell->MainWindowLabel()); }

bool MainWindows::CreateMainWindow() const {
  shell->WaitSetupDone(setup_wait);
  // Held across look-up and build, so two callers cannot both find no window and build one each.
  std::lock_guard create(shell->window_create_lock);
  if (MainWindow()) return true;
  const bool shortcut = shell->provider_shortcut_registered.load();
  const PlacementPlan plan = PlanPlacement(shell->WindowGeometry(), [&] { return windows->Monitors(); });

  WindowOptions options;
  options.label = shell->MainWindowLabel();
  options.url = kStatusPageUrl;
  options.title = kProductName;
  // A window with a placement to apply starts hidden, so it is not seen at the default place
  // first.
  options.visible = plan.kind == PlacementPlan::Kind::kDefault;
  options.user_agent = UserAgent(shortcut);
  options.navigation_filter = filter_navigation;
  options.page_loaded = handle_page_load;
  auto built = windows->Build(options);
  if (!built) {
    log("could not create the window again: " + built.error().Message());
    return false;
  }
  const std::shared_ptr<ShellWindow> window = *built;
  if (plan.kind != PlacementPlan::Kind::kDefault) {
    if (plan.kind == PlacementPlan::Kind::kRectangle) {
      window->SetOuterPosition(plan.x, plan.y);
      uint32_t w = plan.width;
      uint32_t h = plan.height;
      auto outer = window->OuterSize();
      auto inner = window->InnerSize();
      if (outer && inner) {
        // The frame's share is taken off, so the outer size comes out as
        // remembered.
        const int64_t fw = int64_t{outer->first} - inner->first;
        const int64_t fh = int64_t{outer->second} - inner->second;
        // A remembered 1000 x 700 with a frame of 2 x 30 gives 998 x 670. Signed 64-bit sums and
        // the floor at 0 keep a frame larger than the remembered size from wrapping round to a
        // huge unsigned one.
        w = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{plan.width} - fw));
        h = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{plan.height} - fh));
      }
      window->SetInnerSize(w, h);
    }
    if (plan.maximized || plan.kind == PlacementPlan::Kind::kMaximizedOnly) window->Maximize();
    window->Show();
  }
  // Raised before the events are attached, so kDestroyed reports a generation that counts this
  // window.
  shell->window_generation.fetch_add(1);
  window->AttachEvents([self = *this, window](WindowEvent event) { return self.HandleWindowEvent(window, event); });
  return true;
}

void MainWindows::ShowMainWindow() const {
  shell->show_requests.fetch_add(1);
  {
    std::lock_guard lock(shell->update_mu);
    const uint8_t phase = shell->update_state.update_phase;
    if (phase == kPhaseIdleCheck || phase == kPhaseIdleCheckUserWaiting) {
      shell->update_state.window_opened_during_update = true;
    } else if (phase == kPhaseIdleInstallStarting && remove_idle_relaunch_marker) {
      remove_idle_relaunch_marker();
    }
  }
  if (auto window = MainWindow()) {
    window->Show();
    window->Unminimize();
    window->Focus();
    return;
  }
  if (ensure_runtime_with_window) spawn(ensure_runtime_with_window);
}

void MainWindows::RememberWindowGeometry(const std::shared_ptr<ShellWindow>& window, uint64_t sequence) const {
  const Placement stored = shell->WindowGeometry();
  auto minimized = window->IsMinimized();
  if (!minimized) return;
  auto position = window->OuterPosition();
  if (!position) return;
  auto size = window->OuterSize();
  if (!size) return;
  auto maximized = window->IsMaximized();
  if (!maximized) return;
  // A minimized window's rectangle is not where the user left it.
  if (*minimized) return;
  const ObservedPlacement observed{position->first, position->second, size->first, size->second, *maximized};
  shell->StoreWindowGeometry(NextPlacement(stored, observed, sequence));
}

bool MainWindows::HandleWindowEvent(const std::shared_ptr<ShellWindow>& window, WindowEvent event) const {
  switch (event) {
    case WindowEvent::kMoved:
    case WindowEvent::kResized: {
      // The number is taken here, in event order, because the threads may finish in another. The
      // queries wait for the event loop, so they must not run on this thread.
      const uint64_t sequence = shell->placement_sequence.fetch_add(1) + 1;
      spawn([self = *this, window, sequence] { self.RememberWindowGeometry(window, sequence); });
      return false;
    }
    case WindowEvent::kCloseRequested:
      if (handle_close_request) handle_close_request();
      return true;
    case WindowEvent::kDestroyed: {
      // Reading and clearing the mark in one step lets one mark start at most one watcher.
      const uint64_t mark = shell->close_mark.exchange(0);
      if (mark != 0 && start_after_close_watcher) start_after_close_watcher(shell->window_generation.load(), mark);
      return false;
    }
    case WindowEvent::kOther:
      return false;
  }
  return false;
}

}  // namespace glowdeck::shell
