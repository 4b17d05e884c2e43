// Inventory, usage probes and switching against the fake usage tool client,
// run as a real child process through the module's command runner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/fake_client_home_test.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/serve_cache.hpp"
#include "tallymeter/settings_file.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::tallymeter {
namespace {

namespace fs = std::filesystem;
using glowdeck::testing::FakeProvider;
using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

// Gives each test its own directory holding the scenario, the call log and the configuration, and
// points the environment at them, so the child process and the module under test work on the same
// files.
class InventoryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the changes below, because TearDown puts back what is recorded here.
    saved_env_.Save({"TALLYMETER_BIN", "XDG_CONFIG_HOME", "GLOWDECK_TALLYMETER_PINNED_VERSION",
                     glowdeck::testing::kFakeTallymeterScenarioEnv, glowdeck::testing::kFakeTallymeterLogEnv});
    dir_ = tmp_.path();
    ::unsetenv("GLOWDECK_TALLYMETER_PINNED_VERSION");
    ::setenv("TALLYMETER_BIN", glowdeck::testing::FakeTallymeterPath().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv(glowdeck::testing::kFakeTallymeterScenarioEnv, (dir_ + "/scenario.json").c_str(), 1);
    ::setenv(glowdeck::testing::kFakeTallymeterLogEnv, (dir_ + "/calls.log").c_str(), 1);
    // These take no argument, so they act on state outside the fixture; a result kept from an
    // earlier test would describe a different temporary directory.
    ForgetProviderInventory();
    ForgetServeUsage();
  }

  void TearDown() override {
    saved_env_.Restore();
    ForgetProviderInventory();
  }

  // A failed assertion marks the test as failed but returns only from this helper, so the test
  // body still runs on.
  void Write(const FakeTallymeterScenario& s) { ASSERT_TRUE(s.WriteTo(dir_ + "/scenario.json")); }

  std::vector<std::string> Calls() { return FakeClientCalls(dir_ + "/calls.log"); }

  // Created with the fixture object, so the path exists when SetUp reads it, and destroyed after
  // TearDown has run.
  glowdeck::testing::TempDir tmp_{"gd-inventory-e2e"};
  std::string dir_;
  SavedEnv saved_env_;
};

// Joins the IDs of the enabled providers in list order: codex and cursor on with gemini off gives
// "codex,cursor", and none enabled gives the empty string.
std::string Enabled(const std::vector<ProviderSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (s.Enabled) out += (out.empty() ? "" : ",") + s.ID;
  }
  return out;
}

// Follows one switch through its whole round trip: the command to the tool, the settings file on
// disk, and the next inventory read. Each fetch after a switch must show the new state, so a stale
// inventory would fail here.
TEST_F(InventoryEndToEndTest, SwitchingClaudeOnGrantsCredentialsAndTheToolRecordsIt) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1 (fake)")
            .Inventory({{"codex", "Codex", true, true}, {"claude", "Claude", false, false}},
                       glowdeck::testing::InventoryForm::kText)
            .EnabledFromSettings());
  // The bootstrap creates the settings file with no provider enabled.
  auto before = FetchProviderInventory(Context::Background());
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  // The scenario lists codex with true values, yet nothing may show as enabled, since the state is
  // taken from the settings file.
  EXPECT_EQ("", Enabled(*before));

  ASSERT_TRUE(SetProviderEnabled(Context::Background(), "claude", true));
  // Reads the file itself rather than asking the module, so the check covers what was really
  // stored.
  auto content = ReadFile(SettingsPath());
  ASSERT_TRUE(content.has_value());
  Json settings = Json::parse(*content);
  // Compares the whole array, so switching claude on must not bring in codex as well.
  EXPECT_EQ(Json::array({"claude"}), settings["enabled_providers"]);
  EXPECT_EQ(true, settings["claude_allow_reading_claude_code_credentials"]) << *content;

  auto after = FetchProviderInventory(Context::Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ("claude", Enabled(*after));

  ASSERT_TRUE(SetProviderEnabled(Context::Background(), "claude", false));
  auto off = FetchProviderInventory(Context::Background());
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ("", Enabled(*off));

  auto calls = Calls();
  // Looks for the complete command line anywhere in the log; neither the order nor the number of
  // calls is checked.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "config enable claude"));
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "config disable claude"));
}

// Covers three outcomes in one run: a usable reply, a reply without usage data, and a failing
// process. The disabled gemini has no reply set up and must not appear in the output.
TEST_F(InventoryEndToEndTest, UsageRunsOfEveryEnabledProvider) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"codex", "Codex", true},
                        {"gemini", "Gemini", false},
                        {"cursor", "Cursor", true},
                        {"claude", "Claude", true}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":12}}])"})
            .Usage("cursor", FakeReply{.stdout_text = R"([{"provider":"cursor"}])", .noise = "warming up\n"})
            .Usage("claude", FakeReply{.stderr_text = "not logged in", .exit_code = 1}));
  auto out = RunUsageAllEnabled(Context::Background(), std::chrono::seconds(30),
                                glowdeck::testing::FakeTallymeterPath(), {"--web-timeout", "8"});
  // One provider's failure stays inside its own entry, so the run as a whole reports no error
  // although claude exits with 1.
  ASSERT_FALSE(out.err) << MessageOf(out.err);
  // An exact text comparison, so entry order (that of the inventory) and member order both count.
  // The codex entry passes through unchanged, cursor's bare entry becomes "returned no result",
  // and claude's message carries the exit status but not its stderr text.
  EXPECT_EQ(
      R"([{"provider":"codex","primary":{"usedPercent":12}},)"
      R"({"provider":"cursor","label":"Cursor","error":{"kind":"probe","message":"provider probe returned no result"}},)"
      R"({"provider":"claude","label":"Claude","error":{"kind":"probe","message":"provider probe failed: exit status 1"}}])",
      out.out);
}

}  // namespace
}  // namespace glowdeck::tallymeter
