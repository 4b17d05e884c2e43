/*
 * Checks how RuntimeDeps fills its empty hooks and uses the ones it is given. WithDefaults is
 * tried on a bare value and on one with hooks already set, LoadRuntimeConfig on homes and loaders
 * that fail or succeed, and RecordEvent and Log with a recorder behind them. The hooks are
 * replaced by lambdas, so a failure can be staged and calls counted; the default fetchers are run
 * with the binary path pointed at nothing.
 */
#include "daemon/worker.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>

#include "daemon/test_fakes.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/fetch.hpp"
#include "transport/usb_transport.hpp"

namespace glowdeck::daemon {
namespace {

TEST(RuntimeDepsTest, DefaultsFillOnlyWhatIsMissing) {
  RuntimeDeps bare = RuntimeDeps{}.WithDefaults();
  EXPECT_EQ(bare.transportName, "usb");
  EXPECT_TRUE(bare.now && bare.after && bare.sendLine && bare.deviceCaps && bare.logf && bare.loadConfig);
  EXPECT_TRUE(bare.fetchTokenStats && bare.fetchTokenStatsReport);
  EXPECT_TRUE(bare.usageBarsShowUsed());
  ASSERT_TRUE(bare.deviceWriteWaited);
  EXPECT_FALSE(bare.deviceWriteWaited->load());
  // The real cable, selector and bridge operations, not stand-ins.
  EXPECT_NE(dynamic_cast<const transport::USBTransport*>(bare.transport.get()), nullptr);
  EXPECT_NE(bare.newSelector(), nullptr);
  EXPECT_TRUE(bare.fetchDashboard && bare.fetchProvider && bare.fetchInventory);
  // The old value is copied into a string because the pointer from getenv need not stay good once
  // setenv changes the same variable.
  const char* saved_bin = ::getenv(tallymeter::kBinEnv);
  const std::optional<std::string> bin = saved_bin ? std::optional<std::string>(saved_bin) : std::nullopt;
  ::setenv(tallymeter::kBinEnv, "/nonexistent/tallymeter-cli", 1);
  auto fetched = bare.fetchProviders(Context::Background());
  auto one = bare.fetchProvider(Context::Background(), "codex");
  // The environment belongs to the whole process, so it is put back before the assertions: a
  // failing ASSERT leaves the test at once and later tests would inherit the false path.
  if (bin) {
    ::setenv(tallymeter::kBinEnv, bin->c_str(), 1);
  } else {
    ::unsetenv(tallymeter::kBinEnv);
  }
  ASSERT_FALSE(fetched);
  EXPECT_EQ(tallymeter::FetchErrorKindOf(fetched.error()), "binary") << fetched.error().Message();
  ASSERT_FALSE(one);
  EXPECT_EQ(tallymeter::FetchErrorKindOf(one.error()), "binary") << one.error().Message();

  // A supplied statistics fetcher keeps the report fetcher unset, so the
  // collector builds the report from it.
  RuntimeDeps custom;
  custom.fetchTokenStats = [](const Context&) { return std::pair<TokenStatsMap, bool>({}, true); };
  custom.transportName = "wifi";
  RuntimeDeps filled = custom.WithDefaults();
  EXPECT_FALSE(filled.fetchTokenStatsReport);
  EXPECT_EQ(filled.transportName, "wifi");
}

TEST(RuntimeDepsTest, ConfigurationThatDoesNotLoadIsNotAnError) {
  RuntimeDeps deps;
  int loads = 0;
  deps.loadConfig = [&](const std::string&) -> Result<runtimeconfig::Config> {
    ++loads;
    return Fail(NewError("parse runtime config: bad"));
  };
  // A home of blanks counts as no home, so the loader must not be called and loads stays 0.
  deps.homeDir = []() -> Result<std::string> { return std::string("  "); };
  EXPECT_FALSE(LoadRuntimeConfig(deps));
  EXPECT_EQ(loads, 0);
  deps.homeDir = []() -> Result<std::string> { return Fail(NewError("$HOME is not defined")); };
  EXPECT_FALSE(LoadRuntimeConfig(deps));
  deps.homeDir = []() -> Result<std::string> { return std::string("/home/u"); };
  EXPECT_FALSE(LoadRuntimeConfig(deps));
  // Of the three attempts only the one with a usable home reached the loader, and its parse error
  // came back as an empty result.
  EXPECT_EQ(loads, 1);
  deps.loadConfig = [](const std::string&) -> Result<runtimeconfig::Config> {
    runtimeconfig::Config c;
    c.ConnectionMode = "wifi";
    return c;
  };
  ASSERT_TRUE(LoadRuntimeConfig(deps));
  EXPECT_EQ(LoadRuntimeConfig(deps)->ConnectionMode, "wifi");
}

TEST(RuntimeDepsTest, EventsAndLogLinesGoToTheHost) {
  testfakes::Recorder rec;
  RuntimeDeps deps;
  deps.RecordEvent("stream", "paused", "device-maintenance");  // no recorder: nothing happens
  deps.record = [&](const timeline::Event& e) { rec.Record(e); };
  deps.logf = [&](std::string_view m) { rec.Log(m); };
  deps.RecordEvent("stream", "paused", "device-maintenance");
  deps.Log("runtime event={} n={}\n", "x", 3);
  // RecordEvent was called twice, but the first call came before record was set, so one event is
  // expected.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"stream/paused/device-maintenance"}));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"runtime event=x n=3\n"}));
}

}  // namespace
}  // namespace glowdeck::daemon
