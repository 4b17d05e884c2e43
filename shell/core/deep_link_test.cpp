/*
 * Takes theme links from the raw string to the emptied pending slot, against a fake host whose
 * windows record each request as text. A valid link puts its id in the slot and shows the window;
 * the install page is then opened, and a later load of exactly that page under a healthy runtime
 * empties the slot. Work handed to spawn waits until the test calls RunSpawned, so a test can
 * change the slot, the health or the page between an event and its check.
 */
#include "shell/core/deep_link.hpp"

#include <gtest/gtest.h>

#include "testing/fake_shell/fake_shell_host.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeShellHost;

// Page addresses are compared byte for byte, so this has to match the default runtime origin
// joined with the install path and the id.
constexpr char kInstallFire[] = "http://127.0.0.1:47832/control-center/install/token-fire";

// Length is counted on the id alone: 2 and 65 bytes fall just outside the 3 to 64 allowed. Nothing
// is normalised first: "token%2Dfire" would be a good id once decoded but is refused as it stands,
// and a capital in the scheme or host is enough to refuse a link.
TEST(ThemeLinkTest, Grammar) {
  const std::string p = "glowdeck://install-theme/";
  const struct {
    std::string link;
    std::optional<std::string> id;
  } cases[] = {
      {p + "token-fire", "token-fire"},
      {p + "abc", "abc"},
      {p + std::string(64, 'a'), std::string(64, 'a')},
      {p + "a1-b2-c3", "a1-b2-c3"},
      {p + "ab", {}},
      {p + std::string(65, 'a'), {}},
      {p + "Token-Fire", {}},
      {p + "token--fire", {}},
      {p + "-token", {}},
      {p + "token-", {}},
      {p + "token_fire", {}},
      {p + "token-fire/", {}},
      {p + "token-fire?x=1", {}},
      {p + "token-fire#x", {}},
      {p + "token%2Dfire", {}},
      {p + "tok.en", {}},
      {p + "t\xC3\xA9st", {}},
      {"Glowdeck://install-theme/token-fire", {}},
      {"glowdeck://INSTALL-THEME/token-fire", {}},
      {"glowdeck://install-theme", {}},
      {"glowdeck://check-for-updates", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(c.id, ThemeIdOfLink(c.link));
  }
}

TEST(ThemeLinkTest, PagesOfAnOrigin) {
  // The origin carries a path, a query and a fragment on purpose: just scheme, host and port may
  // survive into the built address.
  const Url origin = *ParseUrl("http://127.0.0.1:40001/somewhere?q=1#f");
  EXPECT_EQ("http://127.0.0.1:40001/control-center", ControlCenterUrl(origin));
  EXPECT_EQ("http://127.0.0.1:40001/control-center/install/gauge", ControlCenterUrl(origin, "gauge"));
}

TEST(ThemeLinkTest, AcceptedLinkIsPendingAndShowsTheWindow) {
  FakeShellHost host;
  ASSERT_TRUE(host.services.main.CreateMainWindow());
  EXPECT_FALSE(host.services.links.HandleInstallThemeLink(std::nullopt));
  // "No" breaks two rules, being two bytes long and holding a capital. Refused links must leave
  // the show counter at 0, so the count of 1 further down belongs to the accepted link alone.
  EXPECT_FALSE(host.services.links.HandleInstallThemeLink("glowdeck://install-theme/No"));
  EXPECT_EQ(0u, host.shell.show_requests.load());
  EXPECT_TRUE(host.services.links.HandleInstallThemeLink("glowdeck://install-theme/token-fire"));
  EXPECT_EQ("token-fire", host.shell.PendingThemeId());
  EXPECT_EQ(1u, host.shell.show_requests.load());
  // A later link replaces the id.
  EXPECT_TRUE(host.services.links.HandleInstallThemeLink("glowdeck://install-theme/gauge"));
  EXPECT_EQ("gauge", host.shell.PendingThemeId());
  EXPECT_TRUE(host.logs.empty());
}

// The ensures column tells a plain navigation from a full runtime run. With the one ready answer
// below, a run asks the companion just for its version, so 1 means EnsureRuntime ran and 0 means
// it was not needed or was refused. An id stays pending after a navigation because asking for a
// page is not yet a finished load; it goes at once only where the window already shows its install
// page.
TEST(ThemeLinkTest, SecondInstance) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string shown;  // what the window shows
    bool healthy;
    bool busy;
    std::vector<std::string> navigated;
    std::optional<std::string> pending_after;
    size_t ensures;  // runtime operations run (companion version calls)
  } cases[] = {
      {"on the runtime's page", {"shell", "glowdeck://install-theme/token-fire"},
       "http://127.0.0.1:47832/control-center", true, false, {kInstallFire}, "token-fire", 0},
      {"already on its install page", {"shell", "glowdeck://install-theme/token-fire"}, kInstallFire, true, false, {},
       {}, 0},
      {"on the status page", {"shell", "glowdeck://install-theme/token-fire"}, "glowdeck-shell://localhost/index.html",
       true, false, {kInstallFire}, "token-fire", 1},
      {"runtime unhealthy", {"shell", "glowdeck://install-theme/token-fire"}, "http://127.0.0.1:47832/control-center",
       false, false, {kInstallFire}, "token-fire", 1},
      {"runtime busy", {"shell", "glowdeck://install-theme/token-fire"}, "http://127.0.0.1:47832/control-center", true,
       true, {}, "token-fire", 0},
      {"one more argument", {"shell", "glowdeck://install-theme/token-fire", "x"},
       "http://127.0.0.1:47832/control-center", true, false, {}, {}, 0},
      {"a native action", {"shell", "glowdeck://check-for-updates"}, "http://127.0.0.1:47832/control-center", true,
       false, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShellHost host;
    // The first wait of a run succeeds with this answer, so no row gets as far as installing the
    // service.
    host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
    ASSERT_TRUE(host.services.main.CreateMainWindow());
    auto window = host.Window();
    // Set after the window is built, so that the row decides which page the link handler finds.
    window->SetUrl(c.shown);
    host.runtime_healthy = c.healthy;
    // Stands for a runtime operation already under way. In the busy row the id must stay in the
    // slot with no navigation, leaving it for later.
    host.shell.SetCompanionBusy(c.busy);
    host.services.links.HandleSecondInstance(c.args);
    // Runs what the handler passed to spawn; the checks on navigation, slot and companion calls
    // depend on it.
    host.RunSpawned();
    // The window is shown in every case.
    EXPECT_FALSE(window->requests("focus").empty());
    EXPECT_EQ(c.navigated, window->requests("navigate "));
    EXPECT_EQ(c.pending_after, host.shell.PendingThemeId());
    EXPECT_EQ(c.ensures, host.companion_calls.size());
  }
}

// Follows one slot through near misses, a replaced id, a repair and finally the load that clears
// it. The steps share the host, so each one starts from the slot and the recorded requests left by
// the one before.
TEST(ThemeLinkTest, PageLoadClearsOnlyItsOwnId) {
  FakeShellHost host;
  ASSERT_TRUE(host.services.main.CreateMainWindow());
  host.shell.SetPendingThemeId("token-fire");
  // Loads that are not exactly the install page keep the id.
  for (const std::string& loaded : {std::string(kInstallFire) + "/", std::string(kInstallFire) + "?x=1",
                                   std::string("http://127.0.0.1:47832/control-center"),
                                   std::string("glowdeck-shell://localhost/index.html")}) {
    host.services.links.HandlePageLoad(loaded);
    host.RunSpawned();
    EXPECT_EQ("token-fire", host.shell.PendingThemeId()) << loaded;
  }
  // None of the four near misses got as far as asking the runtime: the address is compared before
  // any health check is spent on it.
  EXPECT_TRUE(host.checked_origins.empty());

  // A newer link arrives before the old page's load is checked.
  host.services.links.HandlePageLoad(kInstallFire);
  // The check compares the loaded address with the slot as it is when the check runs. By then the
  // slot holds gauge, so the finished load of token-fire's page must not take it away.
  host.shell.SetPendingThemeId("gauge");
  host.RunSpawned();
  EXPECT_EQ("gauge", host.shell.PendingThemeId());

  // The runtime is down when the install page loads: a repair, which opens
  // the page again; only that load clears the id.
  host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
  host.runtime_healthy = false;
  host.services.links.HandlePageLoad("http://127.0.0.1:47832/control-center/install/gauge");
  host.RunSpawned();
  EXPECT_EQ("gauge", host.shell.PendingThemeId());
  // One request in all: the repair navigates once, and its closing look finds the window already
  // on that page.
  EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:47832/control-center/install/gauge"},
            host.Window()->requests("navigate "));
  host.runtime_healthy = true;
  host.services.links.HandlePageLoad("http://127.0.0.1:47832/control-center/install/gauge");
  host.RunSpawned();
  EXPECT_EQ(std::nullopt, host.shell.PendingThemeId());

  // With nothing pending the next runtime operation opens the start page.
  EXPECT_TRUE(host.services.ensurer.EnsureRuntime(true));
  // Requests pile up over the test, so the last one is the one to read; the install page from the
  // repair comes before it.
  EXPECT_EQ("http://127.0.0.1:47832/control-center", host.Window()->requests("navigate ").back());
}

TEST(ThemeLinkTest, OpenPendingInstallFailsSafely) {
  FakeShellHost host;
  host.shell.SetPendingThemeId("token-fire");
  // No window.
  EXPECT_FALSE(host.services.links.OpenPendingThemeInstall(false));
  ASSERT_TRUE(host.services.main.CreateMainWindow());
  auto window = host.Window();
  window->SetUrl("http://127.0.0.1:47832/control-center");
  // When the window cannot tell its address, the call gives up before navigating. That is why the
  // count further down is 2, for the refused and the accepted request, and not 3.
  window->url_fails = true;
  EXPECT_FALSE(host.services.links.OpenPendingThemeInstall(false));
  window->url_fails = false;
  window->navigate_refused = true;
  EXPECT_FALSE(host.services.links.OpenPendingThemeInstall(false));
  window->navigate_refused = false;
  EXPECT_TRUE(host.services.links.OpenPendingThemeInstall(false));
  // Without clear_when_shown the id stays even on its page.
  EXPECT_TRUE(host.services.links.OpenPendingThemeInstall(false));
  EXPECT_EQ("token-fire", host.shell.PendingThemeId());
  // Refused, then accepted; on the page already: no navigation.
  EXPECT_EQ(2u, window->requests("navigate ").size());
  // Nothing pending: false.
  host.shell.SetPendingThemeId(std::nullopt);
  EXPECT_FALSE(host.services.links.OpenPendingThemeInstall(true));
}

}  // namespace
}  // namespace glowdeck::shell
