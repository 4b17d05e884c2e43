/*
 * Runs EnsureRuntime against a fake host with scripted companion and readiness answers, then
 * compares what was recorded: companion calls, wait limits, scripts sent to the page, navigations
 * and log lines. The table covers the ways through version, first wait, install and second wait.
 * The tests after it use hooks inside the wait or the navigation to place a second caller or a new
 * window at an exact moment, and the last ones vary whether a window exists and answers at all.
 */
#include "shell/core/ensure_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_shell/fake_shell_host.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeShellHost;

// On another port than the default, so a run that ignored the origin reported by the wait and used
// the fixed one would fail.
constexpr char kFallbackOrigin[] = "http://127.0.0.1:40001";
// Serves twice: as the call expected in the record and as the key under which a test stores the
// answer to the install command. A changed argument therefore has to be changed here as well.
const std::string kInstall =
    "service install --label glowdeck.control-center.runtime --transport wifi --interval 30s --api-addr "
    "127.0.0.1:47832 --api-dev-origin http://127.0.0.1:47832 --api-fallback --last-good-max-age 168h "
    "--native-shell --app-version 1.0.66 --app-build 40011006844 --runtime-label glowdeck.control-center.runtime";

// The details of the status events the window's page was sent.
std::vector<std::string> StatusDetails(const testing::FakeWindow& window) {
  std::vector<std::string> out;
  // The returned requests come without the prefix asked for, so what is left is the JSON detail
  // and the four closing characters " }))", which are cut off: {"error":null} remains for the
  // starting view.
  for (const auto& s : window.requests("script window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: ")) {
    EXPECT_TRUE(s.ends_with(" }))")) << s;
    out.push_back(s.substr(0, s.size() - 4));
  }
  return out;
}

Result<Url> Ready(const char* origin) { return *ParseUrl(origin); }
Result<Url> NotReady(const char* verdict) {
  return Fail(NewError(std::string("the Companion did not become ready: ") + verdict));
}

TEST(EnsureRuntimeTest, ServiceInstallArguments) {
  const std::vector<std::string> args = ServiceInstallArgs();
  // Counted apart from the joined text, because "--interval 30s" passed as one argument would join
  // to the same string as two.
  ASSERT_EQ(22u, args.size());
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  EXPECT_EQ(kInstall, joined);
}

// Each row says how far a run gets. A failed version call ends it before any wait, so its limits
// are empty; a failed install ends it after the 8 second wait; and only a run that installs waits
// the further 35 seconds.
TEST(EnsureRuntimeTest, RoadsThroughTheSteps) {
  const struct {
    const char* name;
    std::optional<std::string> version_failure;
    std::optional<std::string> install_failure;
    std::vector<Result<Url>> waits;
    std::optional<std::string> pending;
    bool want;
    std::vector<std::string> calls;
    std::vector<std::chrono::seconds> limits;
    std::string navigated;  // "" when no navigation
    std::string error;      // "" when no error is shown
  } cases[] = {
      {"already running", {}, {}, {Ready(kDefaultOrigin)}, {}, true, {"version --short"}, {std::chrono::seconds(8)},
       "http://127.0.0.1:47832/control-center", ""},
      {"installed for an older shell",
       {},
       {},
       {NotReady("runtime registered for app 1.0.65+1"), Ready(kFallbackOrigin)},
       {},
       true,
       {"version --short", kInstall},
       {std::chrono::seconds(8), std::chrono::seconds(35)},
       "http://127.0.0.1:40001/control-center",
       ""},
      {"pending theme", {}, {}, {Ready(kDefaultOrigin)}, "token-fire", true, {"version --short"},
       {std::chrono::seconds(8)}, "http://127.0.0.1:47832/control-center/install/token-fire", ""},
      {"companion missing", "could not run tallymeter-display version --short: no such file", {}, {}, {}, false,
       {"version --short"}, {}, "", "could not run tallymeter-display version --short: no such file"},
      {"install fails", {}, "tallymeter-display service install failed (exit code: 1): boom",
       {NotReady("no response")}, {}, false, {"version --short", kInstall}, {std::chrono::seconds(8)}, "",
       "tallymeter-display service install failed (exit code: 1): boom"},
      {"no user service manager", {}, "", {NotReady("no response")}, {}, false, {"version --short", kInstall},
       {std::chrono::seconds(8)}, "",
       "No per-user service manager is running (systemctl --user): log in to a desktop session and start "
       "Glowdeck Control Center again."},
      {"never ready", {}, {}, {NotReady("http://127.0.0.1:47832/: HTTP 404 Not Found")}, {}, false,
       {"version --short", kInstall}, {std::chrono::seconds(8), std::chrono::seconds(35)}, "",
       "the Companion did not become ready: http://127.0.0.1:47832/: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShellHost host;
    if (c.version_failure) host.companion_answers["version --short"] = Fail(NewError(*c.version_failure));
    // This failure carries an error code besides its text, and the code is what EnsureRuntime acts
    // on. The row wants the plain sentence alone on the page, without the companion's command line
    // or systemctl's words.
    if (c.install_failure && c.install_failure->empty()) {
      // The companion's report when systemctl --user reaches no manager.
      host.companion_answers[kInstall] = Fail(Error(std::make_shared<CompanionFailure>(
          "tallymeter-display " + kInstall + " failed (exit code: 1): error code=service/no-user-manager\nerror: "
          "no per-user service manager is running (systemctl --user: Failed to connect to bus: No medium found)",
          "service/no-user-manager")));
    } else if (c.install_failure) {
      host.companion_answers[kInstall] = Fail(NewError(*c.install_failure));
    }
    // Answers are taken in order and the last one serves again: the "never ready" row gives one
    // answer and still records two waits with the same verdict.
    host.waits = c.waits;
    host.shell.SetPendingThemeId(c.pending);
    // Kept to prove that a failed run leaves the stored origin as it was.
    const Url before = host.shell.CompanionOrigin();

    EXPECT_EQ(c.want, host.services.ensurer.EnsureRuntime(true));
    EXPECT_FALSE(host.shell.CompanionBusy());
    EXPECT_EQ(c.calls, host.companion_calls);
    EXPECT_EQ(c.limits, host.wait_limits);
    auto window = host.Window();
    ASSERT_NE(nullptr, window);
    // The starting view comes first in every row and wipes an older error; a failure adds a second
    // event with its text.
    std::vector<std::string> want_scripts = {R"({"error":null})"};
    if (!c.error.empty()) want_scripts.push_back(nlohmann::json({{"error", c.error}}).dump());
    EXPECT_EQ(want_scripts, StatusDetails(*window));
    if (c.navigated.empty()) {
      EXPECT_TRUE(window->requests("navigate ").empty());
      EXPECT_EQ(before, host.shell.CompanionOrigin());
      // The log gets the same text as the page, once. A failed first wait that leads to an install
      // is not logged.
      EXPECT_EQ(std::vector<std::string>{c.error}, host.logs);
    } else {
      // One navigation even with a theme pending: the closing look finds the window already on the
      // install page and does not ask again.
      EXPECT_EQ(std::vector<std::string>{c.navigated}, window->requests("navigate "));
      EXPECT_EQ(c.waits.back()->Href(), host.shell.CompanionOrigin().Href());
      // The pending id stays until its page has loaded.
      EXPECT_EQ(c.pending, host.shell.PendingThemeId());
      // The closing look for a pending install asks the runtime once more.
      EXPECT_EQ(std::vector<std::string>{c.waits.back()->Href()}, host.checked_origins);
    }
  }
}

// The second call is made from inside the first one's wait, on the same thread, so the busy flag
// is certain to be held at that moment.
TEST(EnsureRuntimeTest, ASecondCallWhileBusyOnlyShowsTheWindow) {
  FakeShellHost host;
  host.waits = {Ready(kDefaultOrigin)};
  std::optional<bool> second;
  host.during_wait = [&] {
    host.during_wait = nullptr;
    second = host.services.ensurer.EnsureRuntime(true);
  };
  EXPECT_TRUE(host.services.ensurer.EnsureRuntime(true));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // One run: one version, one wait, one starting view; the busy caller
  // showed the window (show, unminimize, focus) and sent nothing.
  EXPECT_EQ(std::vector<std::string>{"version --short"}, host.companion_calls);
  EXPECT_EQ(1u, host.wait_limits.size());
  auto window = host.Window();
  EXPECT_EQ(1u, window->requests("script ").size());
  // One focus comes from the run showing its window, the other from the refused caller.
  EXPECT_EQ(2u, window->requests("focus").size());
  EXPECT_FALSE(host.shell.CompanionBusy());
}

// Two promises fix the order: the second thread starts once the first is inside its wait, and the
// first may leave the wait only when the second has finished. The overlap therefore does not
// depend on timing.
TEST(EnsureRuntimeTest, TwoThreadsAtOnce) {
  FakeShellHost host;
  host.waits = {Ready(kDefaultOrigin)};
  // Built beforehand, so both threads start from the same existing window.
  ASSERT_TRUE(host.services.main.CreateMainWindow());
  std::promise<void> in_wait;
  std::promise<void> second_done;
  host.during_wait = [&] {
    in_wait.set_value();
    second_done.get_future().wait();
  };
  std::optional<bool> first;
  std::thread runner([&] { first = host.services.ensurer.EnsureRuntime(true); });
  in_wait.get_future().wait();
  std::optional<bool> second;
  std::thread other([&] { second = host.services.ensurer.EnsureRuntime(true); });
  // The first thread is still held in its wait here. A second call that queued behind the busy
  // flag instead of returning false would hang the test at this join.
  other.join();
  second_done.set_value();
  runner.join();
  // An empty optional is not equal to false, so this also fails if the second call never stored a
  // result.
  EXPECT_EQ(false, second);
  EXPECT_EQ(true, first);
  EXPECT_EQ(std::vector<std::string>{"version --short"}, host.companion_calls);
}

// The run reads window generation 1 before it navigates. The hook then swaps the window, which
// raises the number to 2, and the difference makes the run navigate once more, this time to the
// new window.
TEST(EnsureRuntimeTest, AWindowBuiltMeanwhileIsNavigatedToo) {
  FakeShellHost host;
  host.waits = {Ready(kDefaultOrigin)};
  ASSERT_TRUE(host.services.main.CreateMainWindow());
  auto old_window = host.Window();
  // The first window goes and another thread builds the next one right
  // after the run pointed the old one at the runtime.
  old_window->after_navigate = [&] {
    old_window->after_navigate = nullptr;
    // The old window is removed first, so the next one is built under the same label and the
    // lookup by default name finds it.
    host.windows.Remove("main");
    ASSERT_TRUE(host.services.main.CreateMainWindow());
  };
  EXPECT_TRUE(host.services.ensurer.EnsureRuntime(true));
  auto new_window = host.Window();
  ASSERT_NE(old_window, new_window);
  const std::vector<std::string> want = {"http://127.0.0.1:47832/control-center"};
  EXPECT_EQ(want, old_window->requests("navigate "));
  // Exactly one request here too: the closing look for a pending theme adds none when the slot is
  // empty.
  EXPECT_EQ(want, new_window->requests("navigate "));
  EXPECT_EQ(2u, host.shell.window_generation.load());
}

// The label counter tells how many windows were found dead. A failed build returns at once and
// leaves it at 0; one dead window moves it to 1 and "main-1" answers; when "main" and "main-1" are
// both dead it stands at 2 and no third window is tried.
TEST(EnsureRuntimeTest, WindowAttempts) {
  const struct {
    const char* name;
    bool build_fails;
    bool first_dead;
    bool all_dead;
    bool want;
    uint64_t label_generation;
    size_t label_logs;
  } cases[] = {
      {"no window can be built", true, false, false, false, 0, 0},
      {"a dead window is replaced under a new label", false, true, false, true, 1, 1},
      {"no live window after two attempts", false, true, true, false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShellHost host;
    host.waits = {Ready(kDefaultOrigin)};
    if (c.first_dead) {
      ASSERT_TRUE(host.services.main.CreateMainWindow());
      // The window still exists but no longer answers, so the visibility query gives no value and
      // it counts as dead.
      host.Window()->queries_fail = true;
    }
    host.windows.fail = c.build_fails;
    // Set after the first window was built, so it affects the replacements only; the first one is
    // governed by first_dead.
    host.windows.new_windows_dead = c.all_dead;
    EXPECT_EQ(c.want, host.services.ensurer.EnsureRuntime(true));
    EXPECT_EQ(c.label_generation, host.shell.window_label_generation.load());
    size_t label_logs = 0;
    for (const auto& line : host.logs) {
      // The comparison adds 1 for a matching line and 0 for another, so the "runtime ready" line
      // of a good run is not counted.
      label_logs += line == "the main window was not built; the next attempt uses a new window";
    }
    EXPECT_EQ(c.label_logs, label_logs);
    if (!c.want) {
      // Nothing of the runtime steps ran.
      EXPECT_TRUE(host.companion_calls.empty());
      EXPECT_FALSE(host.shell.CompanionBusy());
    } else {
      // The navigation must reach the replacement under its new label, not the dead window called
      // "main".
      EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:47832/control-center"},
                host.Window("main-1")->requests("navigate "));
    }
  }
}

// The result is true and the origin is stored although nothing could be navigated: with no main
// window the navigation step simply returns.
TEST(EnsureRuntimeTest, WithoutTheWindowOptionNoWindowIsBuilt) {
  FakeShellHost host;
  host.waits = {Ready(kDefaultOrigin)};
  EXPECT_TRUE(host.services.ensurer.EnsureRuntime(false));
  EXPECT_TRUE(host.windows.options.empty());
  EXPECT_EQ("http://127.0.0.1:47832/", host.shell.CompanionOrigin().Href());
}

}  // namespace
}  // namespace glowdeck::shell
