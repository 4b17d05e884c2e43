// The provider routes over loopback HTTP, against the fake usage tool run as
// a real child process.
#include "companionapi/providers/provider_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "companionapi/server_test_support.hpp"
#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/provider_inventory.hpp"

namespace glowdeck::companionapi {
namespace {

using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;
using Ordered = nlohmann::ordered_json;

class ProviderRoutesTest : public tallymeter::FakeClientEnv {
 protected:
  void SetUp() override {
    FakeClientEnv::SetUp();
    if (HasFatalFailure()) return;
    harness_.emplace();
    harness_->server().deps().fetchMacAppRelease = [](const Context&) -> Result<GithubRelease> {
      return Fail(NewError("offline"));
    };
    // The real usage tool bridge, which finds the fake client.
    providers::ProvidersDeps& p = harness_->server().providers().deps;
    p.probeProviderSetup = tallymeter::ProbeProviderSetup;
    p.probeExactProvider = tallymeter::ProbeProviderSetupForProvider;
    p.load = tallymeter::FetchProviderSettings;
    p.loadInventory = tallymeter::FetchProviderInventory;
    p.forgetInventory = tallymeter::ForgetProviderInventory;
    harness_->Start();
    Write(FakeTallymeterScenario()
              .Version("tallymeter-cli v0.44.1")
              .Inventory({{"codex", "Codex", true}, {"claude", "Claude", true}})
              .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":30}}])"})
              .Usage("claude", FakeReply{.stderr_text = "claude: keychain locked", .exit_code = 3}));
  }
  void TearDown() override {
    harness_.reset();
    FakeClientEnv::TearDown();
  }

  Ordered Get(const std::string& path) {
    auto res = harness_->Client()->Get(path);
    EXPECT_TRUE(res);
    if (!res) return Ordered();
    EXPECT_EQ(200, res->status);
    return Ordered::parse(res->body);
  }
  httplib::Result Post(const std::string& path) { return harness_->Client()->Post(path); }

  std::optional<testsupport::ServerHarness> harness_;
};

TEST_F(ProviderRoutesTest, StatusMovesFromCheckingToReady) {
  EXPECT_EQ("checking", Get("/v1/status")["providerSetup"]["status"]);
  harness_->server().providers().WaitForBackgroundTasks();
  Ordered setup = Get("/v1/status")["providerSetup"];
  EXPECT_EQ("ready", setup["status"]);
  std::map<std::string, std::string> rows;
  for (const auto& row : setup["providers"]) rows[row["id"]] = row["status"];
  EXPECT_EQ("ready", rows["codex"]) << setup.dump();
  EXPECT_NE("ready", rows["claude"]) << setup.dump();
}

TEST_F(ProviderRoutesTest, RetryOfAProviderWhoseToolCallFails) {
  auto res = Post("/v1/providers/retry?provider=%20Claude");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  Ordered answer = Ordered::parse(res->body);
  EXPECT_EQ(true, answer["ok"]);
  Ordered setup = answer["providerSetup"];
  EXPECT_EQ("setup_required", setup["status"]);
  ASSERT_EQ(1u, setup["providers"].size()) << res->body;
  EXPECT_EQ("claude", setup["providers"][0]["id"]);
  EXPECT_EQ("Claude", setup["providers"][0]["label"]);
  // The probe's own failure row, answered in place and not reconciled.
  EXPECT_NE("ready", setup["providers"][0]["status"]) << res->body;
  EXPECT_NE("", setup["providers"][0]["detail"]) << res->body;
  EXPECT_EQ("ready", setup["engine"]["status"]) << res->body;
}

TEST_F(ProviderRoutesTest, RetryIsPostOnly) {
  auto res = harness_->Client()->Get("/v1/providers/retry");
  ASSERT_TRUE(res);
  EXPECT_EQ(405, res->status);
  EXPECT_EQ("method_not_allowed", Ordered::parse(res->body)["error"]["code"]);
}

TEST(WritePreferencesReadError, TooOldToolAndMissingTool) {
  Response too_old;
  WritePreferencesReadError(too_old, tallymeter::NewProviderSettingsError(tallymeter::kSettingsVersion, std::nullopt));
  EXPECT_EQ(503, too_old.status);
  EXPECT_EQ(R"({"ok":false,"error":{"code":"provider_preferences_update_required","message":"Provider settings need a newer Mac App.","nextAction":"Update the Mac App, then try again."}})"
            "\n",
            too_old.body);
  Response missing;
  WritePreferencesReadError(missing, NewError("tallymeter-cli not found"));
  EXPECT_EQ(503, missing.status);
  EXPECT_EQ("preferences_unavailable", Ordered::parse(missing.body)["error"]["code"]);
}

}  // namespace
}  // namespace glowdeck::companionapi
