/*
 * Checks the stop and restart around a firmware write, first through the real service manager with
 * a shell script in place of systemctl, then through hooks alone. The fixture installs a unit
 * under a temporary home, and the tests read the script's log to see which calls were made and
 * when. Creating the file "fail" makes later systemctl calls exit with 1, which drives the failure
 * cases.
 */
#include "firmware_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.hpp"
#include "command_error.hpp"
#include "errcode/errcode.hpp"
#include "service/manager.hpp"
#include "service/task_config.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

constexpr char kUnit[] = "com.tallymeter-display.daemon.service";
constexpr char kHintText[] = "restart background service with `tallymeter-display service start` (restart failure: ";

// The real service manager over a fake systemctl that logs its words and
// fails while a "fail" file exists.
class FirmwareServiceTest : public ::testing::Test {
 protected:
  // The order matters: the script must exist before Install runs it, and the task configuration
  // must be there or a later restart does nothing. The closing Calls() throws away what Install
  // logged, so a test starts with an empty log.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(home_ / "bin", 0700));
    // The script writes its log line before it looks for the "fail" file, so a call that fails is
    // logged too. That is how a test sees a stop that was tried without success.
    ASSERT_TRUE(WriteFilePlain(home_ / "bin/systemctl",
                               "#!/bin/sh\n"
                               "echo \"$*\" >> '" + home_ / "calls" + "'\n"
                               "if [ -f '" + home_ / "fail" + "' ]; then echo 'Failed to connect to bus' >&2; exit 1; fi\n",
                               0755));
    ASSERT_TRUE(WriteFilePlain(home_ / "tallymeter-display", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(service::WriteTaskConfig(home_.path(), service::kDefaultLabel, home_ / "tallymeter-display", {"daemon"}));
    ASSERT_TRUE(service::New(service::kDefaultLabel, home_.path(), false)->Install(Context::Background()));
    Calls();
  }
  // Reads the log and deletes it, so a call returns just what was logged since the previous one. A
  // missing log reads as an empty string, meaning systemctl was not run.
  std::string Calls() {
    std::string calls = ReadFile(home_ / "calls").value_or("");
    ::unlink((home_ / "calls").c_str());
    return calls;
  }
  // What a restart says while systemctl fails.
  std::string RestartFailure() {
    // Runs one real restart to learn its error text, so the expected strings follow the service
    // module's wording. Calls() then drops what this extra run logged.
    auto st = service::RestartLaunchAgent(home_.path());
    Calls();
    return st ? "restart succeeded" : st.error().Message();
  }
  // A failed ASSERT leaves this helper, not the test that called it.
  void FailFromNowOn() { ASSERT_TRUE(WriteFilePlain(home_ / "fail", "")); }

  // Must stay above the environment members: they are built from its path, and members are
  // initialised in the order of their declaration.
  testing::TempDir home_{"fwservice"};
  // The whole list is appended to the home path, so the first entry is the fixture's own bin
  // folder and its systemctl is found before one in /usr/bin.
  testing::ScopedEnv path_{"PATH", home_ / "bin:/usr/bin:/bin"};
  testing::ScopedEnv home_env_{"HOME", home_.path()};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv label_{"TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", std::nullopt};
};

TEST_F(FirmwareServiceTest, StoppedBeforeTheWriteAndStartedAgainAfterIt) {
  LaunchAgentFinish finish = BeginUpgradeLaunchAgentRecovery(home_.path());
  // The stop is in the log before finish has been called, so it happens in Begin and not in the
  // finishing step.
  EXPECT_EQ(std::string("--user stop ") + kUnit + "\n", Calls());
  EXPECT_TRUE(finish(Ok()));
  EXPECT_EQ(std::string("--user daemon-reload\n--user enable ") + kUnit + "\n--user enable " + kUnit +
                "\n--user restart " + kUnit + "\n",
            Calls());

  // A failed command keeps its error when the restart works.
  finish = BeginUpgradeLaunchAgentRecovery(home_.path());
  Calls();
  auto failed = finish(Fail(NewCommandError("ota-upload", errcode::kUpgradeFlashFirmware, NewError("boom"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ("ota-upload: boom", failed.error().Message());
  EXPECT_EQ(errcode::kUpgradeFlashFirmware, errcode::Of(failed.error()));
}

TEST_F(FirmwareServiceTest, FailedStopIsIgnoredAndAServiceWithoutConfigurationStaysDown) {
  FailFromNowOn();
  // The stop fails here, yet a usable finishing step comes back. Removing the "fail" file
  // afterwards lets the restart work, and the success passes through.
  LaunchAgentFinish finish = BeginUpgradeLaunchAgentRecovery(home_.path());
  EXPECT_EQ(std::string("--user stop ") + kUnit + "\n", Calls());
  ::unlink((home_ / "fail").c_str());
  EXPECT_TRUE(finish(Ok()));
  EXPECT_NE("", Calls()) << "started again";

  // Without its task configuration the service is not started again.
  ASSERT_EQ(0, ::unlink(service::TaskConfigPath(home_.path(), service::kDefaultLabel).c_str()));
  // With no configuration the restart counts as done without one systemctl call, so the command's
  // own "boom" comes back unchanged.
  finish = BeginUpgradeLaunchAgentRecovery(home_.path());
  Calls();
  auto failed = finish(Fail(NewError("boom")));
  ASSERT_FALSE(failed);
  EXPECT_EQ("boom", failed.error().Message());
  EXPECT_EQ("", Calls());
}

TEST_F(FirmwareServiceTest, FailedRestartOutcomes) {
  FailFromNowOn();
  // Taken while systemctl already fails, since the same text has to turn up inside the hints and
  // messages below.
  const std::string restart = RestartFailure();
  ASSERT_NE("restart succeeded", restart);
  const std::string text = kHintText + restart + ")";

  // A failed command with a hint: its own error and code, the hint extended.
  auto with_hint = WrapUpgradeLaunchAgentRecoveryError(
      Fail(Wrap("install-update", NewCommandError("ota-upload", errcode::kUpgradeFlashFirmware, NewError("boom"),
                                                  "Power-cycle the Glowdeck."))),
      home_.path());
  ASSERT_FALSE(with_hint);
  // The outer "install-update" does not show: the new error is built from the CommandError found
  // inside the wrapper.
  EXPECT_EQ("ota-upload: boom", with_hint.error().Message());
  EXPECT_EQ(errcode::kUpgradeFlashFirmware, errcode::Of(with_hint.error()));
  EXPECT_EQ("Power-cycle the Glowdeck.; " + text, errcode::Recovery(with_hint.error()));

  // Without a hint the text stands alone.
  auto no_hint = WrapUpgradeLaunchAgentRecoveryError(
      Fail(NewCommandError("ota-upload", errcode::kUpgradeFlashFirmware, NewError("boom"))), home_.path());
  EXPECT_EQ(text, errcode::Recovery(no_hint.error()));

  // Another failure becomes an upgrade error that keeps it in its chain.
  const Error plain = NewError("download firmware image: EOF");
  auto other = WrapUpgradeLaunchAgentRecoveryError(Fail(plain), home_.path());
  ASSERT_FALSE(other);
  EXPECT_EQ("upgrade: download firmware image: EOF; launch agent recovery failed: " + restart,
            other.error().Message());
  EXPECT_EQ(errcode::kUpgradeLaunchAgentRestart, errcode::Of(other.error()));
  EXPECT_EQ(text, errcode::Recovery(other.error()));
  // The message holds only a copy of the text, so this checks that the original error itself can
  // still be found in the chain.
  EXPECT_TRUE(Is(other.error(), plain));

  // A success whose restart failed is a failure of its own.
  auto success = WrapUpgradeLaunchAgentRecoveryError(Ok(), home_.path());
  ASSERT_FALSE(success);
  EXPECT_EQ("restart-launchagent: " + restart, success.error().Message());
  EXPECT_EQ(errcode::kUpgradeLaunchAgentRestart, errcode::Of(success.error()));
  EXPECT_EQ(text, errcode::Recovery(success.error()));
}

TEST(LaunchAgentHooksTest, HooksReplaceTheService) {
  std::vector<std::string> calls;
  LaunchAgentHooks hooks{.stop = [&] {
                           calls.push_back("stop");
                           return Status(Fail(NewError("no bus")));
                         },
                         .restart = [&](std::string_view home) {
                           calls.push_back("restart " + std::string(home));
                           return Ok();
                         }};
  // The hooks are copied into the finishing step, but their lambdas hold calls by reference, so
  // calls has to outlive finish. The failing stop hook must not keep the restart from running.
  LaunchAgentFinish finish = BeginUpgradeLaunchAgentRecovery("/h", hooks);
  EXPECT_EQ(std::vector<std::string>{"stop"}, calls);
  EXPECT_TRUE(finish(Ok()));
  EXPECT_EQ((std::vector<std::string>{"stop", "restart /h"}), calls);
}

}  // namespace
}  // namespace glowdeck::cli
