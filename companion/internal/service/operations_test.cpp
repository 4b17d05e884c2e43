/*
 * Checks the shared operations without systemd or a unit file. The factory given to them logs each
 * manager it makes and returns a fake that logs each operation in the same Recorder, so one list
 * shows the label, home and managed flag together with the order of calls. Task configurations are
 * real files in a temporary home.
 */
#include "service/operations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/task_config.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::service {
namespace {

// Records what was made and asked; fails the operation named in fail_on.
struct Recorder {
  std::vector<std::string> calls;
  std::string fail_on;
  ServiceStatus status{.State = "unknown", .Raw = "  raw output \n"};
};

// Holds the Recorder by reference, so the log outlives the short-lived manager each operation
// creates.
class FakeManager final : public Manager {
 public:
  explicit FakeManager(Recorder& r) : r_(r) {}
  glowdeck::Status Install(const Context&) override { return Op("install"); }
  glowdeck::Status Start(const Context&) override { return Op("start"); }
  StatusResult Status(const Context&) override {
    auto op = Op("status");
    // The status is returned even when the operation fails, as a real manager does.
    return {r_.status, op ? std::nullopt : std::optional<Error>(op.error())};
  }
  glowdeck::Status Stop(const Context&, bool disable) override { return Op(disable ? "stop disable" : "stop"); }
  glowdeck::Status Uninstall(const Context&) override { return Op("uninstall"); }

 private:
  glowdeck::Status Op(std::string name) {
    // Logged before the failure check, so a failed operation still appears in the list.
    r_.calls.push_back(name);
    if (name == r_.fail_on) return Fail(NewError(name + " failed"));
    return Ok();
  }
  Recorder& r_;
};

class ServiceOperationsTest : public ::testing::Test {
 protected:
  ManagerFactory Factory() {
    return [this](std::string label, std::string home, bool managed) {
      // The temporary folder's name differs between runs, so it is logged as "given"; an empty
      // home stays visible as "home=".
      rec_.calls.push_back(fmt::format("new {} home={} managed={}", label, home == home_.path() ? "given" : home,
                                       managed));
      return std::make_unique<FakeManager>(rec_);
    };
  }

  testing::TempDir home_{"service"};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv label_{"TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", kShellRuntimeLabel};
  Recorder rec_;
};

TEST_F(ServiceOperationsTest, RestartAndStartNeedTheTaskConfiguration) {
  EXPECT_TRUE(RestartLaunchAgent(home_.path(), Factory()));
  // Without a configuration, Restart succeeds before the factory is even called.
  EXPECT_TRUE(rec_.calls.empty());
  auto start = StartLaunchAgent(home_.path(), Factory());
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Message().starts_with("read installed task configuration (rerun setup): open "));

  ASSERT_TRUE(WriteTaskConfig(home_.path(), kShellRuntimeLabel, "/x", {"daemon"}));
  EXPECT_TRUE(StartLaunchAgent(home_.path(), Factory()));
  EXPECT_EQ((std::vector<std::string>{"new glowdeck.control-center.runtime home=given managed=true", "install", "start"}),
            rec_.calls);
  rec_.calls.clear();
  rec_.fail_on = "install";
  EXPECT_EQ("install failed", RestartLaunchAgent(home_.path(), Factory()).error().Message());
  // The two entries are the creation and the failed install; a third would mean that Start ran
  // after the failure.
  EXPECT_EQ(2u, rec_.calls.size());
}

TEST_F(ServiceOperationsTest, StopAndQueryUseTheUsersHome) {
  EXPECT_TRUE(StopLaunchAgent(true, Factory()));
  // Unsetting the variable halfway switches to the default label, the one label that is not
  // managed.
  testing::ScopedEnv def("TALLYMETER_DISPLAY_STREAM_LAUNCH_AGENT_LABEL", std::nullopt);
  EXPECT_TRUE(StopLaunchAgent(false, Factory()));
  EXPECT_EQ((std::vector<std::string>{"new glowdeck.control-center.runtime home= managed=true", "stop disable",
                                      "new com.tallymeter-display.daemon home= managed=false", "stop"}),
            rec_.calls);
  rec_.fail_on = "status";
  StatusResult r = QueryLaunchAgentStatus("x.label", Factory());
  // The recorder's raw text "  raw output \n" appears trimmed inside the parentheses.
  EXPECT_EQ("inspect background service: status failed (raw output)", MessageOf(r.err));
  EXPECT_EQ("unknown", r.status.State);
}

}  // namespace
}  // namespace glowdeck::service
