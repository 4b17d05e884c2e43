// A test fixture that points the module at the fake usage tool client in a
// private folder: its own home, settings folder, scenario file and call log,
// with the module's caches and hooks restored around each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/fake_client_home_test.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/provider_status.hpp"
#include "tallymeter/serve_cache.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

namespace glowdeck::tallymeter {

class FakeClientEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_.Clear({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", kBinEnv, kPinnedVersionEnv, kTimeoutEnv,
                      kWebTimeoutEnv, kConfigEnv, glowdeck::testing::kFakeTallymeterScenarioEnv,
                      glowdeck::testing::kFakeTallymeterLogEnv});
    UseFakeClientFolder("gd-bridge", folder_, dir_);
    if (HasFatalFailure()) return;
    saved_hooks_ = Hooks();
    // The fake client answers "--version" in milliseconds, but not within the
    // real two seconds on a busy machine under a sanitizer.
    Hooks().version_timeout = std::chrono::seconds(60);
    ForgetCaches();
  }

  void TearDown() override {
    Hooks() = saved_hooks_;
    saved_env_.Restore();
    ForgetCaches();
    folder_.reset();
  }

  // The client's version and inventory are cached per file state, and every
  // test runs the same fake program.
  static void ForgetCaches() {
    VersionAnswer().Store("", LooseVersion{});
    ForgetProviderInventory();
    ForgetServeUsage();
    ForgetProviderDisplayNames();
  }

  void Write(const glowdeck::testing::FakeTallymeterScenario& s) { ASSERT_TRUE(s.WriteTo(dir_ + "/scenario.json")); }

  // Each call's arguments joined by blanks, oldest first.
  std::vector<std::string> Calls() { return FakeClientCalls(dir_ + "/calls.log"); }


 public:
  std::optional<glowdeck::testing::TempDir> folder_;
  std::string dir_;  // the test's private folder

 private:
  CommandHooks saved_hooks_;
  SavedEnv saved_env_;
};

}  // namespace glowdeck::tallymeter
