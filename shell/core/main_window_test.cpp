/*
 * Checks how a remembered placement becomes a plan, and how the main window is built, recorded,
 * shown and closed, all without a display. The placement test is a plain table; the fixture joins
 * a real Shell to fake windows that log the requests made to them, so tests compare whole request
 * lists and their order. Geometry recorded in one step is read back from Shell in the next, so the
 * order of steps inside a test matters. The update phases run against a full fake host, because
 * the relaunch marker is a real file there.
 */
#include "shell/core/main_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "shell/core/config.hpp"
#include "shell/core/update_markers.hpp"
#include "shell/core/update_state.hpp"
#include "testing/fake_shell/fake_shell_host.hpp"
#include "testing/fake_shell/fake_windows.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

using Kind = PlacementPlan::Kind;

// The centre of the remembered rectangle picks the monitor; without a monitor under it the plan
// falls back to the default. The rectangle is then limited to that work area, raised to the
// smallest window size and moved inside.
TEST(PlacementTest, PlansWithFakeMonitors) {
  const Monitor one{0, 0, 1920, 1040};
  const Monitor left{0, 0, 1920, 1080};
  const Monitor right = WithMinimumFor({1920, 0, 1280, 700}, 1.5);  // smallest window 1440 x 960
  // The work area is smaller than the smallest window at this scale (960 x 640 times 1.5), so this
  // monitor shows which limit wins.
  const Monitor beside{1920, 0, 1920, 1080};
  const Monitor top{0, 0, 1920, 1080};
  const Monitor below{0, 1080, 1920, 1080};
  // Extreme values show that the sums need more than 32 bits: a left edge at kMax plus half of
  // kHuge lies far off every monitor, while -kMax plus half of kHuge comes to exactly 0, which is
  // on the first one.
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const uint32_t kHuge = std::numeric_limits<uint32_t>::max();
  // Placements read sequence, state, x, y, width, height, maximized. State 1 carries a rectangle,
  // state 0 only the maximized flag, and state 2 stands for nothing remembered. In the clamped
  // case the centre is (3000, 150), on the second monitor; 1600 x 900 is cut to 1280 x 700, then
  // raised to 1440 x 960, so the minimum wins over the work area. In the case moved back inside, x
  // becomes 1920 - 1000 = 920 and y becomes 1080 - 800 = 280.
  const struct {
    const char* name;
    Placement remembered;
    std::vector<Monitor> monitors;
    PlacementPlan want;
  } cases[] = {
      {"nothing remembered", {0, 2, 5, 5, 100, 100, true}, {one}, {}},
      {"one monitor", {3, 1, 100, 50, 1280, 900, false}, {one}, {Kind::kRectangle, 100, 50, 1280, 900, false}},
      {"spanning two", {3, 1, 1500, 100, 1000, 500, true}, {left, right}, {Kind::kRectangle, 1500, 100, 1000, 500, true}},
      {"centred on the second, clamped, minimum size",
       {3, 1, 2200, -300, 1600, 900, false},
       {left, right},
       {Kind::kRectangle, 1920, 0, 1440, 960, false}},
      {"moved back inside its monitor", {3, 1, 1200, 500, 1000, 800, true}, {left}, {Kind::kRectangle, 920, 280, 1000, 800, true}},
      {"centre on no monitor", {3, 1, 5000, 5000, 800, 600, false}, {left, right}, {}},
      {"no monitors", {3, 1, 0, 0, 800, 600, false}, {}, {}},
      {"maximized only", {3, 0, 0, 0, 0, 0, true}, {one}, {Kind::kMaximizedOnly}},
      {"state 0 without maximized", {3, 0, 0, 0, 0, 0, false}, {one}, {}},
      {"far corner, huge size", {3, 1, kMax, kMax, kHuge, kHuge, false}, {one}, {}},
      {"huge size centred on the origin", {3, 1, -kMax, -kMax, kHuge, kHuge, false}, {one}, {Kind::kRectangle, 0, 0, 1920, 1040, false}},
      {"negative coordinates", {3, 1, -3000, -100, 1000, 800, false}, {{-3840, -200, 3840, 2160}},
       {Kind::kRectangle, -3000, -100, 1000, 800, false}},
      // A work area holds its left and top edges but not its right and
      // bottom ones: a centre on the shared edge belongs to the next monitor.
      {"centre on the right edge", {3, 1, 1420, -200, 1000, 800, false}, {left, beside},
       {Kind::kRectangle, 1920, 0, 1000, 800, false}},
      {"centre one pixel left of the right edge", {3, 1, 1419, -200, 1000, 800, false}, {left, beside},
       {Kind::kRectangle, 920, 0, 1000, 800, false}},
      {"centre on the bottom edge", {3, 1, -100, 680, 1000, 800, false}, {top, below},
       {Kind::kRectangle, 0, 1080, 1000, 800, false}},
      {"centre one pixel above the bottom edge", {3, 1, -100, 679, 1000, 800, false}, {top, below},
       {Kind::kRectangle, 0, 280, 1000, 800, false}},
      {"centre on the right edge of the last monitor", {3, 1, 1420, 100, 1000, 800, false}, {left}, {}},
      {"centre on the bottom edge of the last monitor", {3, 1, 100, 680, 1000, 800, false}, {left}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int listed = 0;
    // The monitors come through a callback so that the count shows whether the planner asked for
    // them at all.
    const PlacementPlan got = PlanPlacement(c.remembered, [&] {
      ++listed;
      return c.monitors;
    });
    EXPECT_EQ(c.want, got) << int(got.kind) << " " << got.x << "," << got.y << " " << got.width << "x" << got.height;
    // Monitors are asked for only when a rectangle is remembered.
    EXPECT_EQ(c.remembered.state == 1 ? 1 : 0, listed);
  }
  // The scaled minimum saturates at the ends of the unsigned range instead of wrapping: a huge
  // scale gives the largest value, a negative one 0.
  EXPECT_EQ(kHuge, WithMinimumFor({}, 1e10).min_width);
  EXPECT_EQ(0u, WithMinimumFor({}, -1).min_height);
  EXPECT_EQ(1200u, WithMinimumFor({}, 1.25).min_width);
  EXPECT_EQ(800u, WithMinimumFor({}, 1.25).min_height);
}

using testing::FakeWindow;
using testing::FakeWindows;

// Wires MainWindows to the fakes and counts what its hooks receive. Hooks left unset here are the
// ones the code passes on or tests before calling.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    // Without this each CreateMainWindow would wait out setup_wait, five seconds by default.
    shell_.MarkSetupDone();
    mw_.shell = &shell_;
    mw_.windows = &windows_;
    // Threads run at once, in order, so a test sees their effects directly.
    mw_.spawn = [](std::function<void()> fn) { fn(); };
    mw_.log = [this](std::string_view line) { logs_.emplace_back(line); };
    mw_.handle_close_request = [this] { ++close_requests_; };
    mw_.start_after_close_watcher = [this](uint64_t gen, uint64_t mark) { watchers_.emplace_back(gen, mark); };
    mw_.ensure_runtime_with_window = [this] { ++ensures_; };
  }

  Shell shell_;
  FakeWindows windows_;
  MainWindows mw_;
  std::vector<std::string> logs_;
  int close_requests_ = 0;
  int ensures_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> watchers_;
};

// Nothing is remembered in a new Shell, so the plan is the default one: the window is built
// visible and no placement request is made, only the attaching of events.
TEST_F(MainWindowTest, FirstWindowWithDefaultPlacement) {
  ASSERT_TRUE(mw_.CreateMainWindow());
  ASSERT_EQ(1u, windows_.options.size());
  const WindowOptions& o = windows_.options[0];
  EXPECT_EQ("main", o.label);
  EXPECT_EQ("glowdeck-shell://localhost/index.html", o.url);
  EXPECT_EQ("Glowdeck Control Center", o.title);
  EXPECT_TRUE(o.visible);
  EXPECT_EQ(1280u, o.inner_width);
  EXPECT_EQ(900u, o.inner_height);
  EXPECT_EQ(960u, o.min_inner_width);
  EXPECT_EQ(640u, o.min_inner_height);
  EXPECT_EQ("GlowdeckControlCenter/1.0.66+40011006844 ProviderShortcut/unavailable", o.user_agent);
  EXPECT_EQ(std::vector<std::string>{"attach"}, windows_.built["main"]->requests());
  EXPECT_EQ(1u, shell_.window_generation.load());
  // It exists now: nothing more is built.
  ASSERT_TRUE(mw_.CreateMainWindow());
  EXPECT_EQ(1u, windows_.options.size());
  EXPECT_EQ(1u, shell_.window_generation.load());
}

// The order of requests is the point: position and size come before maximize, and show comes after
// all of them, so the window first appears in its final place. The label follows
// window_label_generation, and the registered shortcut drops the last part of the user agent.
TEST_F(MainWindowTest, RememberedRectangleIsAppliedHiddenThenShown) {
  shell_.provider_shortcut_registered = true;
  shell_.window_label_generation = 2;
  ASSERT_TRUE(shell_.StoreWindowGeometry({4, 1, 300, 200, 1000, 700, true}));
  ASSERT_TRUE(mw_.CreateMainWindow());
  const WindowOptions& o = windows_.options.at(0);
  EXPECT_EQ("main-2", o.label);
  EXPECT_FALSE(o.visible);
  EXPECT_EQ("GlowdeckControlCenter/1.0.66+40011006844", o.user_agent);
  // The fake's frame is 2 x 30 pixels, taken off so the outer size comes out as remembered.
  EXPECT_EQ((std::vector<std::string>{"position 300,200", "inner 998x670", "maximize", "show", "attach"}),
            windows_.built["main-2"]->requests());
}

TEST_F(MainWindowTest, BuildFailureIsLoggedAndChangesNothing) {
  windows_.fail = true;
  EXPECT_FALSE(mw_.CreateMainWindow());
  EXPECT_EQ(std::vector<std::string>{"could not create the window again: no display"}, logs_);
  // The generation counts windows that were built, so a failed attempt must leave it alone.
  EXPECT_EQ(0u, shell_.window_generation.load());
}

// One window is recorded again and again with chosen numbers, and x tells which record won. Each
// step builds on the placement stored by the one before.
TEST_F(MainWindowTest, RememberingKeepsSequenceOrder) {
  auto window = std::make_shared<FakeWindow>("main");
  // The first record after start is taken whatever its number.
  window->x = 1;
  mw_.RememberWindowGeometry(window, 5);
  EXPECT_EQ((Placement{5, 1, 1, 20, 1000, 700, false}), shell_.WindowGeometry());
  // Saves that finish in reverse: the newer one (7) stays.
  window->x = 7;
  mw_.RememberWindowGeometry(window, 7);
  window->x = 6;
  mw_.RememberWindowGeometry(window, 6);
  EXPECT_EQ((Placement{7, 1, 7, 20, 1000, 700, false}), shell_.WindowGeometry());
  // The same number again is taken.
  window->x = 77;
  mw_.RememberWindowGeometry(window, 7);
  EXPECT_EQ(77, shell_.WindowGeometry().x);
  // Maximized: the normal rectangle stays, with the flag.
  window->maximized = true;
  window->x = 0;
  // x is 0 now, but the stored 77 must survive, since a maximized window's position is not the one
  // to restore.
  mw_.RememberWindowGeometry(window, 8);
  EXPECT_EQ((Placement{8, 1, 77, 20, 1000, 700, true}), shell_.WindowGeometry());
  // Minimized, or queries failing: nothing is stored.
  window->minimized = true;
  mw_.RememberWindowGeometry(window, 9);
  window->minimized = false;
  window->queries_fail = true;
  mw_.RememberWindowGeometry(window, 10);
  // Neither 9 nor 10 was stored, so the sequence is still that of the maximized record.
  EXPECT_EQ(8u, shell_.WindowGeometry().sequence);
}

TEST_F(MainWindowTest, RememberingInSequenceOrderFromThreads) {
  // Recording threads finishing in any order leave the highest sequence.
  auto window = std::make_shared<FakeWindow>("main");
  std::vector<std::thread> threads;
  for (uint64_t seq = 1; seq <= 16; ++seq) {
    // The numbers run from 16 down to 1, so the first thread started holds the highest one and
    // later threads must not replace it.
    threads.emplace_back([&, seq] { mw_.RememberWindowGeometry(window, 17 - seq); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(16u, shell_.WindowGeometry().sequence);
}

// With no earlier rectangle to keep, the record has state 0 and zeros. The next build must then
// maximize without asking for a position or size, which would otherwise shrink the window to
// nothing at the origin.
TEST_F(MainWindowTest, MaximizedBeforeAnyMoveRemembersOnlyTheFact) {
  auto window = std::make_shared<FakeWindow>("main");
  window->maximized = true;
  mw_.RememberWindowGeometry(window, 1);
  EXPECT_EQ((Placement{1, 0, 0, 0, 0, 0, true}), shell_.WindowGeometry());
  ASSERT_TRUE(mw_.CreateMainWindow());
  EXPECT_FALSE(windows_.options.at(0).visible);
  EXPECT_EQ((std::vector<std::string>{"maximize", "show", "attach"}), windows_.built["main"]->requests());
}

// Drives the handler that CreateMainWindow attached, as the event loop would. The fixture's spawn
// runs in place, so the geometry is stored by the time a move event returns.
TEST_F(MainWindowTest, EventsOfTheWindow) {
  ASSERT_TRUE(mw_.CreateMainWindow());
  auto window = windows_.built["main"];
  ASSERT_TRUE(window->events);
  window->x = 55;
  EXPECT_FALSE(window->events(WindowEvent::kMoved));
  EXPECT_FALSE(window->events(WindowEvent::kResized));
  EXPECT_EQ(2u, shell_.placement_sequence.load());
  // Both events recorded the same rectangle; sequence 2 shows that the resize came second and was
  // taken.
  EXPECT_EQ((Placement{2, 1, 55, 20, 1000, 700, false}), shell_.WindowGeometry());
  // A close request is forwarded and the window kept.
  EXPECT_TRUE(window->events(WindowEvent::kCloseRequested));
  EXPECT_EQ(1, close_requests_);
  // Destroyed without a close mark: nothing; with one: the watcher starts.
  EXPECT_FALSE(window->events(WindowEvent::kDestroyed));
  EXPECT_TRUE(watchers_.empty());
  shell_.close_mark = 4;
  window->events(WindowEvent::kDestroyed);
  // Generation 1 comes from the single window built above, and 4 is the mark set just before.
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 4}}), watchers_);
  // The mark is used up, so another destroyed event would start no second watcher.
  EXPECT_EQ(0u, shell_.close_mark.load());
}

TEST_F(MainWindowTest, ShowMainWindow) {
  // No window: a thread makes the runtime ready with one.
  mw_.ShowMainWindow();
  EXPECT_EQ(1, ensures_);
  ASSERT_TRUE(mw_.CreateMainWindow());
  auto window = windows_.built["main"];
  {
    // ShowMainWindow takes update_mu itself, so the lock is released before the call.
    std::lock_guard lock(shell_.update_mu);
    shell_.update_state.update_phase = kPhaseIdleCheck;
  }
  mw_.ShowMainWindow();
  EXPECT_EQ((std::vector<std::string>{"attach", "show", "unminimize", "focus"}), window->requests());
  // The request made while no window existed counts as well.
  EXPECT_EQ(2u, shell_.show_requests.load());
  std::lock_guard lock(shell_.update_mu);
  EXPECT_TRUE(shell_.update_state.window_opened_during_update);
}

// Showing the window tells a running update what the user did: during an
// idle check (with or without a handed-over request) the install must not
// go on unattended; while the unattended installer starts, the shell it
// brings back must open its window, so the relaunch marker goes.
TEST(ShowMainWindowTest, UpdatePhases) {
  // The flag and the marker are separate effects: no phase in the table causes both, and a
  // foreground check causes neither.
  const struct {
    uint8_t phase;
    bool flag;
    bool marker_removed;
  } cases[] = {
      {kPhaseIdleCheck, true, false},        {kPhaseIdleCheckUserWaiting, true, false},
      {kPhaseNone, false, false},            {kPhaseForegroundCheck, false, false},
      {kPhaseIdleInstallStarting, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.phase));
    // A new directory and host for each phase keep a flag or a removed marker from reaching the
    // next case. The directory is declared first, so it outlives the host that uses it.
    glowdeck::testing::TempDir data("show-main-window");
    glowdeck::testing::FakeShellHost host;
    host.app_data = data.path();
    const std::string marker = data / kIdleRelaunchMarker;
    ASSERT_TRUE(WriteFilePlain(marker, "1767225600", 0644));
    ASSERT_TRUE(host.services.main.CreateMainWindow());
    {
      std::lock_guard lock(host.shell.update_mu);
      host.shell.update_state.update_phase = c.phase;
    }
    host.services.main.ShowMainWindow();
    {
      std::lock_guard lock(host.shell.update_mu);
      EXPECT_EQ(c.flag, host.shell.update_state.window_opened_during_update);
      // Showing the window reports to the update but never moves its phase.
      EXPECT_EQ(c.phase, host.shell.update_state.update_phase);
    }
    EXPECT_EQ(!c.marker_removed, std::filesystem::exists(marker));
    EXPECT_EQ((std::vector<std::string>{"attach", "show", "unminimize", "focus"}), host.Window()->requests());
  }
}

// WaitSetupDone tells a timeout (false) from finished setup (true). The 60 seconds are only an
// upper bound, as the wait ends once the other thread marks setup done.
TEST(ShellStateTest, SetupWaitAndClock) {
  Shell shell;
  EXPECT_FALSE(shell.WaitSetupDone(std::chrono::milliseconds(1)));
  std::thread t([&] { shell.MarkSetupDone(); });
  EXPECT_TRUE(shell.WaitSetupDone(std::chrono::seconds(60)));
  t.join();
  EXPECT_EQ("http://127.0.0.1:47832/", shell.CompanionOrigin().Href());
  EXPECT_TRUE(shell.CompanionBusy());
  // Times before the epoch become 0 instead of wrapping to a huge unsigned number, and the 999
  // milliseconds in the next check are cut off, not rounded up.
  EXPECT_EQ(0u, UnixSeconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))));
  EXPECT_EQ(1767225600u, UnixSeconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600999))));
  EXPECT_EQ("1.0.66", ShellVersion());
}

}  // namespace
}  // namespace glowdeck::shell
