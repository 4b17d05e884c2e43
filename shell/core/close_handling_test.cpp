/*
 * Drives the close sequence against a fake host whose spawned work waits in a queue until
 * RunSpawned, so each test decides what happens between the stages. A fake window only records the
 * destroy request; the tests then remove it and deliver the destroyed event themselves. Most
 * checks read the counters in the shared Shell, the recorded sleeps and the boxes shown.
 */
#include "shell/core/close_handling.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/fake_shell/fake_shell_host.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeShellHost;

class CloseTest : public ::testing::Test {
 protected:
  CloseTest() {
    host_.app_data = dir_ / "share/glowdeck.control-center";
    host_.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
  }
  std::shared_ptr<testing::FakeWindow> Open() {
    EXPECT_TRUE(host_.services.main.CreateMainWindow());
    return host_.Window();
  }
  // The close request as the window's hook delivers it.
  static void RequestClose(const std::shared_ptr<testing::FakeWindow>& window) {
    EXPECT_TRUE(window->events(WindowEvent::kCloseRequested));
  }
  // The toolkit destroys the window the close watcher asked to go.
  void Destroyed(const std::shared_ptr<testing::FakeWindow>& window) {
    // Removed before the event is delivered, so the watcher's first poll finds no window and does
    // not sleep.
    host_.windows.Remove(window->Label());
    window->events(WindowEvent::kDestroyed);
  }
  bool MarkerExists() { return ::access((*host_.app_data + "/tray-hint-shown.txt").c_str(), F_OK) == 0; }

  testing::TempDir dir_{"close-handling"};
  FakeShellHost host_;
};

// Runs three full closes on one host. The marker file, not anything kept in memory, decides
// whether the box appears: the second round finds it and stays quiet, the third has it deleted and
// shows the box again.
TEST_F(CloseTest, FirstCloseShowsTheHintOnce) {
  // Boxes shown after each close: once, not again, again after the marker
  // was deleted by hand.
  const size_t want_boxes[] = {1, 1, 2};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      ASSERT_EQ(0, ::unlink((*host_.app_data + "/tray-hint-shown.txt").c_str()));
    }
    auto window = Open();
    // A recognisable position, looked up again below to show that the geometry was saved on the
    // way to the destroy.
    window->x = 300;
    RequestClose(window);
    // A completed close stays counted, unlike a cancelled one, so the earlier rounds are
    // subtracted: in round 2 the counter is 3 and the difference 1.
    EXPECT_EQ(1u, host_.shell.close_requests.load() - round);
    EXPECT_EQ(std::vector<std::string>{"window.dispatchEvent(new Event('glowdeck:native-window-will-close'))"},
              window->requests("script "));
    host_.RunSpawned();
    EXPECT_EQ(std::vector<std::string>{""}, window->requests("destroy"));
    EXPECT_EQ(300, host_.shell.WindowGeometry().x);
    Destroyed(window);
    // The destroyed event has already taken the mark, before the queued watcher runs.
    EXPECT_EQ(0u, host_.shell.close_mark.load());
    host_.RunSpawned();
    EXPECT_TRUE(MarkerExists());
    EXPECT_EQ(want_boxes[round], host_.boxes.size());
  }
  EXPECT_EQ(kTrayHintText, host_.boxes.at(0));
  // Only the one-second grace was slept: the window was gone at once.
  EXPECT_EQ(std::chrono::milliseconds(1000), host_.sleeps.at(0));
  // One grace per round and no poll pauses: 3 closes, 3 sleeps.
  EXPECT_EQ(3u, host_.sleeps.size());
}

// The show arrives inside the grace sleep, after the snapshot was taken, so the watcher sees a
// changed count. It must then take back its close request and leave no trace: no mark, no saved
// geometry, no box.
TEST_F(CloseTest, AShowRequestDuringTheGraceCancels) {
  auto window = Open();
  RequestClose(window);
  host_.during_sleep = [&] {
    host_.during_sleep = nullptr;
    host_.services.main.ShowMainWindow();
  };
  host_.RunSpawned();
  EXPECT_TRUE(window->requests("destroy").empty());
  EXPECT_EQ(0u, host_.shell.close_requests.load());
  EXPECT_EQ(0u, host_.shell.close_mark.load());
  // Still zero because the sequence number is drawn only when the geometry is about to be saved,
  // past the cancel check.
  EXPECT_EQ(0u, host_.shell.placement_sequence.load());
  EXPECT_TRUE(host_.boxes.empty());
  EXPECT_FALSE(MarkerExists());
}

// Covers what the second watcher decides once the destroy was requested. The expected generation
// tells whether a second window was built, and the box count whether the hint appeared.
TEST_F(CloseTest, AfterTheClose) {
  enum class Show { kNone, kWhileGoing, kAfterGone };
  const struct {
    const char* name;
    Show show;
    bool data_folder;
    size_t boxes;
    uint64_t generation;  // windows built in all
  } cases[] = {
      {"hinted", Show::kNone, true, 1, 1},
      {"no data folder: quiet", Show::kNone, false, 0, 1},
      {"asked for while going: rebuilt", Show::kWhileGoing, true, 0, 2},
      {"asked for when gone: built by the show, quiet", Show::kAfterGone, true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and folder per case, so counters start afresh and no marker is left over from the
    // case before.
    FakeShellHost host;
    testing::TempDir dir("close-handling");
    if (c.data_folder) host.app_data = dir / "glowdeck.control-center";
    host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
    ASSERT_TRUE(host.services.main.CreateMainWindow());
    auto window = host.Window();
    ASSERT_TRUE(window->events(WindowEvent::kCloseRequested));
    host.RunSpawned();
    ASSERT_EQ(1u, window->requests("destroy").size());
    // The old window is still found here, so this show only raises the count. The watcher then
    // sees the same generation but a mark that no longer matches, and has the window rebuilt.
    if (c.show == Show::kWhileGoing) host.services.main.ShowMainWindow();
    host.windows.Remove("main");
    window->events(WindowEvent::kDestroyed);
    if (c.show == Show::kAfterGone) {
      // The show's own runtime operation builds the window before the
      // watcher looks.
      auto watcher = host.TakeSpawned();
      ASSERT_TRUE(watcher);
      host.services.main.ShowMainWindow();
      host.RunSpawned();
      watcher();
    }
    host.RunSpawned();
    EXPECT_EQ(c.boxes, host.boxes.size());
    EXPECT_EQ(c.generation, host.shell.window_generation.load());
    if (c.generation == 2) {
      EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:47832/control-center"},
                host.Window()->requests("navigate "));
    }
  }
}

// Polling is bounded: a window that never disappears delays the outcome by 40 pauses of 25 ms, one
// second, and the hint still follows.
TEST_F(CloseTest, AWindowThatStaysIsPolledFortyTimes) {
  auto window = Open();
  RequestClose(window);
  host_.RunSpawned();
  // The destroyed event comes while the window is still found.
  window->events(WindowEvent::kDestroyed);
  host_.RunSpawned();
  // One grace sleep plus 40 poll pauses.
  ASSERT_EQ(41u, host_.sleeps.size());
  EXPECT_EQ(std::chrono::milliseconds(25), host_.sleeps.back());
  EXPECT_EQ(1u, host_.boxes.size());
}

// Without a window, a close request must neither count nor queue anything, since no destroyed
// event would follow to finish it.
TEST_F(CloseTest, NoWindowNoClose) {
  host_.services.close.HandleCloseRequest();
  EXPECT_EQ(0u, host_.shell.close_requests.load());
  EXPECT_EQ(0u, host_.Queued());
  // Quitting destroys a window without a close mark: no watcher.
  auto window = Open();
  Destroyed(window);
  EXPECT_EQ(0u, host_.Queued());
}

}  // namespace
}  // namespace glowdeck::shell
