/*
 * Exercises the bridge and the click tracker against a fake shell host that queues spawned work
 * and records logs, companion commands, window scripts and restarts. Tests of the navigation hook
 * call RunSpawned to run what the hook queued, while tests of the actions call HandleNativeAction
 * directly and so bypass the source check. The click tracker is tested alone, without a host.
 * Table tests that need a host build a new BridgeFixture per row, so logs and answers of one row
 * cannot reach the next.
 */
#include "shell/core/page_bridge.hpp"

#include <gtest/gtest.h>

#include "shell/core/ensure_runtime.hpp"
#include "testing/fake_shell/fake_shell_host.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeShellHost;

TEST(PageBridgeTest, ActionNames) {
  const struct {
    const char* url;
    std::optional<std::string> name;
  } cases[] = {
      {"glowdeck://repair-runtime", "repair-runtime"},
      {"GLOWDECK://check-for-updates", "check-for-updates"},
      {"glowdeck://Check-For-Updates", "Check-For-Updates"},
      {"glowdeck://read-browser-sign-in?provider=claude", "read-browser-sign-in"},
      {"glowdeck://repair-runtime/extra/path#frag", "repair-runtime"},
      {"glowdeck://a%41b", "a%41b"},
      {"glowdeck:repair-runtime", ""},
      {"glowdeck:///repair-runtime", ""},
      {"https://example.com/", std::nullopt},
      {"glowdeck-shell://localhost/index.html", std::nullopt},
      {"glowdeckx://repair-runtime", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.name, NativeActionName(c.url));
  }
}

// Compares whole scripts, because the page's listeners depend on the exact event names and detail
// keys. The status detail is compact JSON without spaces, while the repair detail is a fixed
// template with them.
TEST(PageBridgeTest, EventScripts) {
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: {\"error\":null} }))",
            ShellStatusEventScript({{"error", nullptr}}));
  // Bad bytes in a failure text become U+FFFD instead of throwing.
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: "
            "{\"error\":\"a\\\"b\xEF\xBF\xBD\\n\"} }))",
            ShellStatusEventScript({{"error", "a\"b\xFF\n"}}));
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: {\"update\":\"1.0.67\"} }))",
            ShellStatusEventScript({{"update", "1.0.67"}}));
  // The result is a bare JavaScript false, not the string 'false', which a page would treat as
  // true.
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:tallymeter-repair-result', { detail: { success: false } }))",
            RepairResultScript(kTallymeterRepairResult, false));
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:runtime-repair-result', { detail: { success: true } }))",
            RepairResultScript(kRuntimeRepairResult, true));
  EXPECT_EQ("window.dispatchEvent(new Event('glowdeck:native-window-will-close'))", PlainEventScript(kWindowWillClose));
}

struct BridgeFixture {
  FakeShellHost host;
  int update_checks = 0;
  BridgeFixture() {
    // The answer to the wait for the runtime: ready at the default origin. A test that needs a
    // failure replaces this list before it starts the action.
    host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
    // The callback captures this, so a fixture must stay where it was built and not be copied or
    // moved.
    host.services.check_for_updates_now = [this] { ++update_checks; };
    // The window has to exist before any action runs, since RunScript drops scripts when there is
    // none and Answers would then stay empty.
    EXPECT_TRUE(host.services.main.CreateMainWindow());
  }
  // Scripts sent to the page other than the status page's.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    // The entries come back without the "script " prefix, so tests can compare them with the bare
    // script text.
    for (const auto& s : host.Window()->requests("script ")) {
      if (s.find("glowdeck:shell-status") == std::string::npos) out.push_back(s);
    }
    return out;
  }
};

// The source that passes both checks of the hook: the main frame, showing the status page.
const NavigationSource kFromStatusPage{true, "glowdeck-shell://localhost/index.html"};

TEST(PageBridgeTest, NavigationHookCancelsOnlyActions) {
  BridgeFixture f;
  EXPECT_TRUE(f.host.services.bridge.FilterNavigation("http://127.0.0.1:47832/control-center", kFromStatusPage));
  EXPECT_TRUE(f.host.services.bridge.FilterNavigation("https://example.com/help", kFromStatusPage));
  // Any frame may leave for another page; the hook only guards the scheme.
  EXPECT_TRUE(f.host.services.bridge.FilterNavigation("https://example.com/help", {false, "https://ads.example/"}));
  // Ordinary navigations must not queue any work, even when they come from a shell page.
  EXPECT_EQ(0u, f.host.Queued());
  // Cancelled, and the action waits for its own thread.
  EXPECT_FALSE(f.host.services.bridge.FilterNavigation("Glowdeck://check-for-updates", kFromStatusPage));
  EXPECT_FALSE(f.host.services.bridge.FilterNavigation("glowdeck://check-for-updates", kFromStatusPage));
  // The count is read before RunSpawned, which shows that the hook returned without running the
  // action itself.
  EXPECT_EQ(0, f.update_checks);
  EXPECT_EQ(2u, f.host.Queued());
  f.host.RunSpawned();
  EXPECT_EQ(2, f.update_checks);
}

TEST(PageBridgeTest, ShellPages) {
  // A port other than 47832, so that the row with 47832 fails if the check ever uses a fixed
  // address in place of its argument.
  const Url companion = *ParseUrl("http://127.0.0.1:47990");
  const struct {
    const char* page;
    bool ours;
  } cases[] = {
      {"glowdeck-shell://localhost/index.html", true},
      {"glowdeck-shell://localhost/index.html#x", true},
      {"GLOWDECK-SHELL://localhost/index.html", true},
      {"glowdeck-shell://localhost/other.html", false},
      {"glowdeck-shell://elsewhere/index.html", false},
      {"http://127.0.0.1:47990/control-center", true},
      {"http://127.0.0.1:47990/control-center/install/gauge?x#y", true},
      {"http://127.0.0.1:47832/control-center", false},
      {"http://localhost:47990/control-center", false},
      {"https://127.0.0.1:47990/control-center", false},
      {"http://127.0.0.2:47990/control-center", false},
      {"http://user@127.0.0.1:47990/control-center", true},
      {"blob:http://127.0.0.1:47990/uuid", true},
      {"https://example.com/", false},
      {"data:text/html,<a href='glowdeck://restart-control-center'>", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"file:///tmp/page.html", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(c.ours, IsShellPage(c.page, companion));
  }
}

// Only the window's own page, and only a page of the shell, may ask for a
// native action; a frame inside it or a page from elsewhere is refused
// and named in the log once.
TEST(PageBridgeTest, NativeActionsOnlyFromTheShellsOwnPage) {
  // Both frame rows expect this same line: the frame check comes before the page check, so the
  // text names no page.
  const std::string from_frame = "refusing native action restart-control-center: it did not come from the window's own page";
  const struct {
    const char* name;
    NavigationSource source;
    int restarts;
    std::vector<std::string> logs;
  } cases[] = {
      {"status page", kFromStatusPage, 1, {}},
      {"Control Center", {true, "http://127.0.0.1:47999/control-center"}, 1, {}},
      {"a frame inside the Control Center", {false, "http://127.0.0.1:47999/control-center"}, 0, {from_frame}},
      {"a frame inside the status page", {false, "glowdeck-shell://localhost/index.html"}, 0, {from_frame}},
      {"an outside page in the window", {true, "https://example.com/help"}, 0,
       {"refusing native action restart-control-center from https://example.com: not a page of this shell"}},
      {"the runtime's default address after it moved", {true, "http://127.0.0.1:47832/control-center"}, 0,
       {"refusing native action restart-control-center from http://127.0.0.1:47832: not a page of this shell"}},
      {"a data page", {true, "data:text/html,<p>hi"}, 0,
       {"refusing native action restart-control-center from a data: URL: not a page of this shell"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals are remembered per bridge, so a shared fixture would swallow the log line that a
    // later row expects.
    BridgeFixture f;
    // Moves the companion to port 47999, which makes a page at 47832 a foreign one.
    f.host.shell.SetCompanionOrigin(*ParseUrl("http://127.0.0.1:47999"));
    // Twice: a refusal is logged the first time only.
    for (int i = 0; i < 2; ++i) {
      // The hook returns false for accepted and refused requests alike; only the restarts and the
      // logs below tell them apart.
      EXPECT_FALSE(f.host.services.bridge.FilterNavigation("glowdeck://restart-control-center", c.source));
    }
    f.host.RunSpawned();
    // Only log lines are limited to one, not actions: an accepted source gives 2 * 1 = 2 restarts,
    // a refused one 2 * 0 = 0.
    EXPECT_EQ(2 * c.restarts, f.host.restarts);
    EXPECT_EQ(c.logs, f.host.logs);
  }
}

// A kind is simply the text of the log line. Six calls in three rounds make 18 refusals but four
// lines: the path "/again?x=1" is not part of the action name, and "/a" and "/b" share one origin.
// A change to that text therefore also changes what counts as a repeat.
TEST(PageBridgeTest, RefusalsAreLoggedOncePerKind) {
  BridgeFixture f;
  const NavigationSource frame{false, kFromStatusPage.page_url};
  const NavigationSource outside{true, "https://example.com/a"};
  for (int i = 0; i < 3; ++i) {
    (void)f.host.services.bridge.FilterNavigation("glowdeck://repair-runtime", frame);
    (void)f.host.services.bridge.FilterNavigation("glowdeck://repair-runtime/again?x=1", frame);
    (void)f.host.services.bridge.FilterNavigation("glowdeck://check-for-updates", frame);
    (void)f.host.services.bridge.FilterNavigation("glowdeck://repair-runtime", outside);
    (void)f.host.services.bridge.FilterNavigation("glowdeck://repair-runtime", {true, "https://example.com/b"});
    (void)f.host.services.bridge.FilterNavigation("glowdeck://repair-runtime", {true, "https://other.example/"});
  }
  // The lines appear in the order of their first refusal, all within the first round.
  EXPECT_EQ((std::vector<std::string>{
                "refusing native action repair-runtime: it did not come from the window's own page",
                "refusing native action check-for-updates: it did not come from the window's own page",
                "refusing native action repair-runtime from https://example.com: not a page of this shell",
                "refusing native action repair-runtime from https://other.example: not a page of this shell"}),
            f.host.logs);
  EXPECT_EQ(0u, f.host.Queued());
  // A page that floods the hook with new names fills the log only so far.
  for (int i = 0; i < 500; ++i) {
    (void)f.host.services.bridge.FilterNavigation(fmt::format("glowdeck://action-{}", i), frame);
  }
  // The four lines above count towards the limit of 64, so 60 of the 500 new names are logged and
  // the rest are refused silently.
  EXPECT_EQ(64u, f.host.logs.size());
}

using Held = std::optional<std::pair<std::string, std::string>>;
Held HeldFor(std::string url, std::string page) { return std::make_pair(std::move(url), std::move(page)); }

// Walks one tracker through single clicks, overlapping clicks, a new document and the size limits.
// The steps share its queue, so each step relies on what the one before left pending.
TEST(PageLinkActivationsTest, ReportsMatchTheNavigationsTheyStart) {
  PageLinkActivations links;
  // With no click reported, even a known action is not held.
  EXPECT_FALSE(links.Hold("glowdeck://check-for-updates"));
  links.Record(1, "glowdeck://repair-runtime", "page-a");
  EXPECT_TRUE(links.Hold("glowdeck://repair-runtime"));
  EXPECT_EQ(HeldFor("glowdeck://repair-runtime", "page-a"), links.End(1, false));
  // One report explains one navigation, and only until its turn ends.
  links.Record(2, "glowdeck://repair-runtime", "page-b");
  EXPECT_TRUE(links.Hold("glowdeck://repair-runtime"));
  // The only report is already held, so a second navigation to the same address has no click to
  // account for it.
  EXPECT_FALSE(links.Hold("glowdeck://repair-runtime"));
  EXPECT_EQ(HeldFor("glowdeck://repair-runtime", "page-b"), links.End(2, false));
  // End removed the report, so the same address is no longer held once the turn is over.
  EXPECT_FALSE(links.Hold("glowdeck://repair-runtime"));
  // Clicks in flight together: each navigation is held for the oldest click
  // of its address; an ending click takes the reports before it.
  links.Record(3, "glowdeck://repair-runtime", "page-c");
  links.Record(4, "glowdeck://check-for-updates", "page-d");
  links.Record(5, "glowdeck://repair-runtime", "page-e");
  // Click 3 is older but has another address, so the navigation is held for click 4.
  EXPECT_TRUE(links.Hold("glowdeck://check-for-updates"));
  EXPECT_EQ(HeldFor("glowdeck://check-for-updates", "page-d"), links.End(4, false));
  // Click 3 went when click 4 ended, so its own end finds no report and leaves click 5 in place.
  EXPECT_EQ(std::nullopt, links.End(3, false));
  // Held for click 5. If click 3 were still queued it would be taken first, and End(5) would
  // return nothing.
  EXPECT_TRUE(links.Hold("glowdeck://repair-runtime"));
  EXPECT_EQ(HeldFor("glowdeck://repair-runtime", "page-e"), links.End(5, false));
  // A new document drops what the old one reported.
  links.Record(6, "glowdeck://repair-runtime", "page-f");
  links.Clear();
  EXPECT_FALSE(links.Hold("glowdeck://repair-runtime"));
  EXPECT_EQ(std::nullopt, links.End(6, false));
  // Bounded: the oldest reports go, and oversized ones are not kept.
  for (uint64_t i = 0; i <= PageLinkActivations::kMaxReports; ++i) {
    // The loop runs from 0 to 16 and records 17 reports, clicks 10 to 26. The last one pushes out
    // click 10, the report for "a0".
    links.Record(10 + i, fmt::format("glowdeck://a{}", i), "p");
  }
  EXPECT_FALSE(links.Hold("glowdeck://a0"));
  EXPECT_TRUE(links.Hold("glowdeck://a1"));
  // "a1" was recorded with i = 1, hence click 11. It is now the oldest report, so only this one
  // goes.
  EXPECT_EQ(HeldFor("glowdeck://a1", "p"), links.End(11, false));
  links.Clear();
  // The prefix has 13 bytes, so the address is 8192 + 13 = 8205 bytes long and over the limit.
  const std::string huge = "glowdeck://x?" + std::string(PageLinkActivations::kMaxUrlBytes, 'q');
  links.Record(40, huge, "p");
  EXPECT_FALSE(links.Hold(huge));
  // Here the link is short and the page address is one byte too long; either one alone drops the
  // whole report. Exactly 8192 bytes would still be kept.
  links.Record(41, "glowdeck://y", std::string(PageLinkActivations::kMaxUrlBytes + 1, 'p'));
  EXPECT_FALSE(links.Hold("glowdeck://y"));
}

// A report authorises only the navigation its own click started: not one
// whose click the page cancelled, nor one that comes after the click's turn
// (a frame inside the page navigating to the same address later).
TEST(PageLinkActivationsTest, AStaleReportAuthorisesNothing) {
  const struct {
    const char* name;
    bool held_in_turn;  // the navigation came within the click's turn
    bool prevented;
    // False in each row, because End erases the report whether or not it was held or prevented.
    bool later_navigation_held;
    Held authorised;
  } cases[] = {
      {"the click's own navigation", true, false, false, HeldFor("glowdeck://x", "page")},
      {"default prevented, a frame navigates within the turn", true, true, false, std::nullopt},
      {"default prevented, a frame navigates later", false, true, false, std::nullopt},
      {"no navigation in the turn, a frame navigates later", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageLinkActivations links;
    links.Record(1, "glowdeck://x", "page");
    // When the turn had no navigation the report stays unheld, and End then returns nothing even
    // if the default was not prevented. In the prevented row Hold still returns true: the tracker
    // cannot tell a frame's navigation from the click's own, and only End settles it.
    if (c.held_in_turn) {
      EXPECT_TRUE(links.Hold("glowdeck://x"));
    }
    EXPECT_EQ(c.authorised, links.End(1, c.prevented));
    // Must come after End, since before it an unheld report would still match this address.
    EXPECT_EQ(c.later_navigation_held, links.Hold("glowdeck://x"));
  }
}

// Each row lists all visible effects of one action, so an unexpected log line, answer or restart
// fails too. Only the repair row expects an answer script. Names are compared with case kept, so
// "Check-For-Updates" is unknown. The last row has an empty name, which is why its log line ends
// in a space.
TEST(PageBridgeTest, Actions) {
  const struct {
    const char* url;
    std::vector<std::string> logs;
    std::vector<std::string> answers;
    int update_checks;
    int restarts;
  } cases[] = {
      {"glowdeck://open-tallymeter", {"open-tallymeter is not available on Windows: the CLI has no window"}, {}, 0, 0},
      {"glowdeck://repair-runtime",
       {"runtime ready at http://127.0.0.1:47832/"},
       {"window.dispatchEvent(new CustomEvent('glowdeck:runtime-repair-result', { detail: { success: true } }))"},
       0,
       0},
      {"glowdeck://check-for-updates", {}, {}, 1, 0},
      {"glowdeck://Check-For-Updates", {"ignoring unknown native action Check-For-Updates"}, {}, 0, 0},
      {"glowdeck://restart-control-center", {}, {}, 0, 1},
      {"glowdeck://finish-tallymeter-recovery", {}, {}, 0, 0},
      {"glowdeck://read-browser-sign-in?provider=claude", {"ignoring unknown native action read-browser-sign-in"}, {},
       0, 0},
      {"glowdeck:repair-runtime", {"ignoring unknown native action "}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    BridgeFixture f;
    // Runs on the test's own thread and returns when the action is done, so the checks need no
    // RunSpawned.
    f.host.services.bridge.HandleNativeAction(c.url);
    EXPECT_EQ(c.logs, f.host.logs);
    EXPECT_EQ(c.answers, f.Answers());
    EXPECT_EQ(c.update_checks, f.update_checks);
    EXPECT_EQ(c.restarts, f.host.restarts);
  }
}

TEST(PageBridgeTest, TwoRepairsAtOnce) {
  BridgeFixture f;
  // Runs while the first repair waits for the runtime, so the second one starts inside the first
  // on the same thread. Its answer is therefore recorded before the first repair can finish.
  f.host.during_wait = [&] {
    f.host.during_wait = nullptr;
    f.host.services.bridge.HandleNativeAction("glowdeck://repair-runtime");
  };
  f.host.services.bridge.HandleNativeAction("glowdeck://repair-runtime");
  // The second finds the operation busy and answers first.
  EXPECT_EQ((std::vector<std::string>{
                "window.dispatchEvent(new CustomEvent('glowdeck:runtime-repair-result', { detail: { success: false } }))",
                "window.dispatchEvent(new CustomEvent('glowdeck:runtime-repair-result', { detail: { success: true } }))"}),
            f.Answers());
}

// Follows the usage service repair through its branches: a refused hold, a successful start, a
// missing setup, a runtime that never answers and a start that fails. Each row checks the
// companion commands in order, the log, the number of hold releases and the single answer.
TEST(PageBridgeTest, RepairTallymeter) {
  const std::string start = "service start --label glowdeck.control-center.runtime";
  const std::string deferred = "usage service restart deferred: a firmware update or theme install owns the runtime";
  // Contains "rerun setup", the text that makes the repair go on to ensure_runtime instead of
  // giving up.
  const std::string no_task = "tallymeter-display service start failed (exit code: 1): error: rerun setup";
  std::string install;
  // Joins the arguments with single spaces, the form in which the fake host records its commands.
  for (const auto& a : ServiceInstallArgs()) install += (install.empty() ? "" : " ") + a;
  // Starts like the failure above but lacks "rerun setup", so it must end the repair and release
  // the hold.
  const std::string other = "tallymeter-display service start failed (exit code: 1): systemctl broke";
  const std::string ready = "runtime ready at http://127.0.0.1:47832/";
  const struct {
    const char* name;
    UpdateHold hold;
    // Empty means that the start command succeeds.
    std::optional<std::string> start_failure;
    bool runtime_ready;
    bool success;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    // One only in the last row. When the start worked but the runtime never became ready, the
    // count stays 0, because the bridge leaves that outcome to ensure_runtime.
    int releases;
  } cases[] = {
      {"refused", UpdateHold::Refused, {}, true, false, {}, {deferred}, 0},
      {"granted and started", UpdateHold::Granted, {}, true, true, {start, "version --short"}, {ready}, 0},
      {"no runtime, started", UpdateHold::NoRuntime, {}, true, true, {start, "version --short"}, {ready}, 0},
      {"never set up", UpdateHold::Granted, no_task, true, true, {start, "version --short"},
       {"no runtime task to restart yet: " + no_task, ready}, 0},
      {"started but never ready", UpdateHold::Granted, {}, false, false, {start, "version --short", install},
       {"the Companion did not become ready: no response"}, 0},
      {"start fails", UpdateHold::Granted, other, true, false, {start}, {"usage service restart failed: " + other}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    // Replaces the fixture's ready answer, so the start succeeds but the wait fails. The row then
    // expects the install command as a third call.
    if (!c.runtime_ready) f.host.waits = {Fail(NewError("the Companion did not become ready: no response"))};
    int releases = 0;
    // Both hold functions are replaced before the action starts, so the row decides the hold and
    // the release is only counted.
    f.host.services.bridge.request_update_hold = [&] { return c.hold; };
    f.host.services.bridge.release_update_hold = [&] { ++releases; };
    // Answers are keyed by the whole command line, so only the start command fails and "version
    // --short" still succeeds.
    if (c.start_failure) f.host.companion_answers[start] = Fail(NewError(*c.start_failure));
    f.host.services.bridge.HandleNativeAction("glowdeck://repair-tallymeter");
    EXPECT_EQ(c.calls, f.host.companion_calls);
    EXPECT_EQ(c.logs, f.host.logs);
    EXPECT_EQ(c.releases, releases);
    // Exactly one answer, under the usage service's event. Although ensure_runtime runs in most
    // rows, no runtime repair event may appear.
    EXPECT_EQ(std::vector<std::string>{RepairResultScript(kTallymeterRepairResult, c.success)}, f.Answers());
  }
}

}  // namespace
}  // namespace glowdeck::shell
