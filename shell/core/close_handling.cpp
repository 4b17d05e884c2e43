/*
 * Closes the main window in stages joined by counters in the shared Shell. The request handler
 * takes a snapshot of the show count and queues a watcher, which after the grace either cancels or
 * leaves a mark and destroys the window. The later watcher compares that mark with the current
 * count to choose between a new window and the hint.
 */
#include "shell/core/close_handling.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "shell/core/config.hpp"
#include "shell/core/page_bridge.hpp"

namespace glowdeck::shell {

void CloseHandler::HandleCloseRequest() const {
  auto window = main->MainWindow();
  if (!window) return;
  shell->close_requests.fetch_add(1);
  window->EvaluateScript(PlainEventScript(kWindowWillClose));
  // Read before spawning, so a show that arrives before the watcher starts still cancels.
  const uint64_t shows = shell->show_requests.load();
  spawn([self = *this, window, shows] { self.CloseWatcher(window, shows); });
}

void CloseHandler::CloseWatcher(const std::shared_ptr<ShellWindow>& window, uint64_t shows) const {
  sleep(kCloseGrace);
  if (shell->show_requests.load() != shows) {
    // Asked for again during the grace: the window stays.
    shell->close_requests.fetch_sub(1);
    return;
  }
  main->RememberWindowGeometry(window, shell->placement_sequence.fetch_add(1) + 1);
  // Set before Destroy so the destroyed event finds it. With 3 shows the mark is 4; a later show
  // makes shows + 1 equal 5, and the mismatch reveals it.
  shell->close_mark.exchange(shows + 1);
  window->Destroy();
}

void CloseHandler::AfterCloseWatcher(uint64_t generation, uint64_t mark) const {
  for (int i = 0; i < kGonePolls; ++i) {
    if (!main->MainWindow()) break;
    sleep(kGonePollPause);
  }
  const bool same_generation = shell->window_generation.load() == generation;
  const uint64_t shows = shell->show_requests.load();
  if (same_generation && shows + 1 != mark) {
    // Asked for after the close was decided, and no window since.
    ensure_runtime();
    return;
  }
  ShowTrayHintOnce(mark, shows, !same_generation);
}

void CloseHandler::ShowTrayHintOnce(uint64_t mark, uint64_t shows, bool new_window_built) const {
  auto dir = app_data_dir();
  if (!dir) return;
  if (mark != shows + 1 || new_window_built) return;
  (void)MakeDirs(*dir, 0700);
  const std::string marker = filepath::Join({*dir, kTrayHintMarker});
  // O_EXCL makes creating the marker the test itself: an existing file fails the open, and no box
  // appears.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(fd);
  show_message_box(kTrayHintText);
}

}  // namespace glowdeck::shell
