/*
 * Checks the entry list and drives the tray through a fake host that queues spawned work until
 * RunSpawned and records window requests, quits and log lines. The reload test therefore looks
 * twice: at the queue straight after the menu call, and at the window once the queued work has
 * run. Its rows build a fresh host each, so nothing recorded carries over to the next.
 */
#include "shell/core/tray_menu.hpp"

#include <gtest/gtest.h>

#include "testing/fake_shell/fake_shell_host.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeShellHost;

TEST(TrayMenuTest, Items) {
  const auto& items = TrayMenuItems();
  ASSERT_EQ(5u, items.size());
  const std::pair<std::string, std::string> want[] = {
      {"open", "Open Glowdeck Control Center"},
      {"reload", "Reload Control Center"},
      {"updates", "Check for Updates\xE2\x80\xA6"},
      {"", ""},
      {"quit", "Quit Glowdeck Control Center"},
  };
  // Entries are compared by position, since their order is the menu's order; the size check above
  // keeps i within want.
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(want[i].first, items[i].id);
    EXPECT_EQ(want[i].second, items[i].text);
  }
}

TEST(TrayMenuTest, Reload) {
  const struct {
    const char* name;
    const char* origin;
    std::optional<std::string> shown;  // none: no window
    bool url_fails;
    bool reloaded;
  } cases[] = {
      {"on the Control Center", "http://127.0.0.1:47832", "http://127.0.0.1:47832/control-center/themes", false, true},
      {"default port written out", "http://127.0.0.1:80", "http://127.0.0.1/control-center", false, true},
      {"on the status page", "http://127.0.0.1:47832", "glowdeck-shell://localhost/index.html", false, false},
      {"another port", "http://127.0.0.1:47832", "http://127.0.0.1:47833/control-center", false, false},
      {"another host", "http://127.0.0.1:47832", "http://localhost:47832/control-center", false, false},
      {"unreadable URL", "http://127.0.0.1:47832", "http://127.0.0.1:47832/control-center", true, false},
      {"no window", "http://127.0.0.1:47832", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShellHost host;
    host.shell.SetCompanionOrigin(*ParseUrl(c.origin));
    host.waits = {Result<Url>(*ParseUrl(kDefaultOrigin))};
    if (c.shown) {
      ASSERT_TRUE(host.services.main.CreateMainWindow());
      host.Window()->SetUrl(*c.shown);
      // In the row that sets this, the address has the companion's origin, yet a URL that cannot
      // be read still counts as not showing the runtime.
      host.Window()->url_fails = c.url_fails;
    }
    host.services.tray.HandleTrayMenu("reload");
    if (c.reloaded) {
      // In place, brought forward, and no runtime check.
      EXPECT_EQ(1u, host.Window()->requests("reload").size());
      EXPECT_EQ(1u, host.Window()->requests("focus").size());
      EXPECT_EQ(0u, host.Queued());
      continue;
    }
    // The menu call only queues the check; the window reaches the runtime when the task runs, and
    // by navigation, not by a reload.
    EXPECT_EQ(1u, host.Queued());
    host.RunSpawned();
    auto window = host.Window();
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(window->requests("reload").empty());
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:47832/control-center"}, window->requests("navigate "));
  }
}

TEST(TrayMenuTest, OtherEntries) {
  FakeShellHost host;
  int checks = 0;
  host.services.check_for_updates_now = [&] { ++checks; };
  host.services.tray.HandleTrayMenu("open");
  // No window: the show request builds one through a runtime operation.
  EXPECT_EQ(1u, host.Queued());
  host.RunSpawned();
  ASSERT_NE(nullptr, host.Window());
  host.services.tray.HandleTrayClick();
  EXPECT_FALSE(host.Window()->requests("focus").empty());
  host.services.tray.HandleTrayMenu("updates");
  host.services.tray.HandleTrayMenu("updates");
  EXPECT_EQ(2, checks);
  // Ids match by exact case, so "Quit" is as unknown as the empty id and must not end the shell.
  host.services.tray.HandleTrayMenu("Quit");
  host.services.tray.HandleTrayMenu("");
  EXPECT_TRUE(host.quits.empty());
  host.services.tray.HandleTrayMenu("quit");
  EXPECT_EQ(std::vector<int>{0}, host.quits);
}

TEST(TrayMenuTest, UpdateCheckHookHasADefault) {
  FakeShellHost host;
  host.services.tray.HandleTrayMenu("updates");
  EXPECT_EQ(std::vector<std::string>{"update checks are not available in this build"}, host.logs);
}

}  // namespace
}  // namespace glowdeck::shell
