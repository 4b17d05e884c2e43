#include "testing/fake_tallymeter/fake_tallymeter.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "childproc/childproc.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::testing {
namespace {

class FakeTallymeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    settings_ = root_ + "/settings.json";
  }

  childproc::RunResult Call(const FakeTallymeterScenario& scenario, std::vector<std::string> args) {
    EXPECT_TRUE(scenario.WriteTo(root_ + "/scenario.json").has_value());
    childproc::Command cmd{.path = FakeTallymeterPath(),
                           .args = std::move(args),
                           .env = {std::string(kFakeTallymeterScenarioEnv) + "=" + root_ + "/scenario.json",
                                   std::string(kFakeTallymeterLogEnv) + "=" + root_ + "/calls.log",
                                   "TALLYMETER_CONFIG=" + settings_}};
    return childproc::Run(Context::Background(), cmd);
  }

  TempDir tmp_{"gd-fake-tm"};
  std::string root_, settings_;
};

TEST_F(FakeTallymeterTest, InventoryFormsFollowTheSettingsFile) {
  FakeTallymeterScenario s;
  s.Inventory({{.id = "codex", .label = "Codex", .default_enabled = true}, {.id = "gemini", .label = ""}},
              InventoryForm::kText)
      .EnabledFromSettings();
  ASSERT_TRUE(WriteFilePlain(settings_, R"({"enabled_providers":["gemini"],"keep":1})").has_value());
  EXPECT_EQ("codex: disabled default (Codex)\ngemini: enabled ()\n", Call(s, {"config", "providers"}).out);

  auto r = Call(s, {"config", "enable", "codex"});
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ("{\"enabled_providers\":[\"gemini\",\"codex\"],\"keep\":1}\n", ReadFile(settings_).value());
  EXPECT_EQ("codex: enabled default (Codex)\ngemini: enabled ()\n", Call(s, {"config", "providers"}).out);

  FakeTallymeterScenario plain;
  plain.Inventory({{.id = "codex", .label = "Codex", .enabled = false}});
  EXPECT_EQ(R"([{"defaultEnabled":false,"displayName":"Codex","enabled":false,"provider":"codex"}])"
            "\n",
            Call(plain, {"config", "providers"}).out);

  auto calls = ReadFakeTallymeterLog(root_ + "/calls.log").value();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ((std::vector<std::string>{"config", "enable", "codex"}), calls[1].argv);
  EXPECT_EQ(settings_, calls[1].config.value_or(""));
  EXPECT_EQ(1, calls[1].config_entries);
}

TEST_F(FakeTallymeterTest, RepliesWithNoiseStderrAndExitCodes) {
  FakeTallymeterScenario s;
  s.Usage("codex", {.stdout_text = "[{\"provider\":\"codex\"}]", .noise = "INFO warming up\n"})
      .Usage("*", {.stderr_text = "Login expired", .stderr_bytes = 10, .exit_code = 3})
      .Command("cost", {.stdout_text = "{}"});
  auto r = Call(s, {"usage", "--json", "--provider", "codex", "--web-timeout", "3"});
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ("INFO warming up\n[{\"provider\":\"codex\"}]", r.out);

  r = Call(s, {"usage", "--json", "--provider", "gemini"});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ("exit status 3", r.err->Message());
  EXPECT_EQ("Login expiredeeeeeeeeee", As<childproc::ExitError>(*r.err)->stderr_text());

  EXPECT_EQ("{}", Call(s, {"cost", "--json"}).out);
  EXPECT_EQ("exit status 64", Call(s, {"frobnicate"}).err->Message());
}

}  // namespace
}  // namespace glowdeck::testing
