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

TEST(PageBridgeTest, EventScripts) {
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: {\"error\":null} }))",
            ShellStatusEventScript({{"error", nullptr}}));
  // Bad bytes in a failure text become U+FFFD instead of throwing.
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: "
            "{\"error\":\"a\\\"b\xEF\xBF\xBD\\n\"} }))",
            ShellStatusEventScript({{"error", "a\"b\xFF\n"}}));
  EXPECT_EQ("window.dispatchEvent(new CustomEvent('glowdeck:shell-status', { detail: {\"update\":\"1.0.67\"} }))",
            ShellStatusEventScript({{"update", "1.0.67"}}));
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
    host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
    host.services.check_for_updates_now = [this] { ++update_checks; };
    EXPECT_TRUE(host.services.main.CreateMainWindow());
  }
  // Scripts sent to the page other than the status page's.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto& s : host.Window()->requests("script ")) {
      if (s.find("glowdeck:shell-status") == std::string::npos) out.push_back(s);
    }
    return out;
  }
};

TEST(PageBridgeTest, NavigationHookCancelsOnlyActions) {
  BridgeFixture f;
  EXPECT_TRUE(f.host.services.bridge.FilterNavigation("http://127.0.0.1:47832/control-center"));
  EXPECT_TRUE(f.host.services.bridge.FilterNavigation("https://example.com/help"));
  EXPECT_EQ(0u, f.host.Queued());
  // Cancelled, and the action waits for its own thread.
  EXPECT_FALSE(f.host.services.bridge.FilterNavigation("Glowdeck://check-for-updates"));
  EXPECT_FALSE(f.host.services.bridge.FilterNavigation("glowdeck://check-for-updates"));
  EXPECT_EQ(0, f.update_checks);
  EXPECT_EQ(2u, f.host.Queued());
  f.host.RunSpawned();
  EXPECT_EQ(2, f.update_checks);
}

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
    f.host.services.bridge.HandleNativeAction(c.url);
    EXPECT_EQ(c.logs, f.host.logs);
    EXPECT_EQ(c.answers, f.Answers());
    EXPECT_EQ(c.update_checks, f.update_checks);
    EXPECT_EQ(c.restarts, f.host.restarts);
  }
}

TEST(PageBridgeTest, TwoRepairsAtOnce) {
  BridgeFixture f;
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

TEST(PageBridgeTest, RepairTallymeter) {
  const std::string start = "service start --label glowdeck.control-center.runtime";
  const std::string deferred = "usage service restart deferred: a firmware update or theme install owns the runtime";
  const std::string no_task = "tallymeter-display service start failed (exit code: 1): error: rerun setup";
  std::string install;
  for (const auto& a : ServiceInstallArgs()) install += (install.empty() ? "" : " ") + a;
  const std::string other = "tallymeter-display service start failed (exit code: 1): systemctl broke";
  const std::string ready = "runtime ready at http://127.0.0.1:47832/";
  const struct {
    const char* name;
    UpdateHold hold;
    std::optional<std::string> start_failure;
    bool runtime_ready;
    bool success;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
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
    if (!c.runtime_ready) f.host.waits = {Fail(NewError("the Companion did not become ready: no response"))};
    int releases = 0;
    f.host.services.bridge.request_update_hold = [&] { return c.hold; };
    f.host.services.bridge.release_update_hold = [&] { ++releases; };
    if (c.start_failure) f.host.companion_answers[start] = Fail(NewError(*c.start_failure));
    f.host.services.bridge.HandleNativeAction("glowdeck://repair-tallymeter");
    EXPECT_EQ(c.calls, f.host.companion_calls);
    EXPECT_EQ(c.logs, f.host.logs);
    EXPECT_EQ(c.releases, releases);
    EXPECT_EQ(std::vector<std::string>{RepairResultScript(kTallymeterRepairResult, c.success)}, f.Answers());
  }
}

}  // namespace
}  // namespace glowdeck::shell
