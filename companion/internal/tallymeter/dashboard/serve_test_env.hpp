// Test fixture for the serve child: a private home and settings folder, the
// fake usage tool client as TALLYMETER_BIN, its scenario and logs, and a
// supervisor factory with short periods. Supervisors made here are stopped
// before the folder goes away.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/dashboard/serve_supervisor.hpp"
#include "tallymeter/fake_client_home_test.hpp"
#include "tallymeter/serve_cache.hpp"
#include "tallymeter/settings_file.hpp"
#include "testing/fake_tallymeter/fake_serve.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

namespace glowdeck::tallymeter {

// Collects log lines from any thread.
class LogSink {
 public:
  DashboardLogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line starting with prefix, waiting up to timeout for it.
  std::optional<std::string> WaitFor(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ServeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_env_.Clear({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", kBinEnv, kConfigEnv,
                      glowdeck::testing::kFakeTallymeterScenarioEnv, glowdeck::testing::kFakeTallymeterLogEnv,
                      glowdeck::testing::kFakeServeLogEnv, kDashboardTokenEnv});
    UseFakeClientFolder("gd-dashboard", folder_, dir_);
    if (HasFatalFailure()) return;
    ::setenv(glowdeck::testing::kFakeServeLogEnv, (dir_ + "/serve.log").c_str(), 1);
    saved_hooks_ = Hooks();
    // The fake client answers "--version" in milliseconds, but not within the
    // real two seconds on a busy machine under a sanitizer.
    Hooks().version_timeout = std::chrono::seconds(60);
    VersionAnswer().Store("", LooseVersion{});
    ForgetServeUsage();
  }

  void TearDown() override {
    for (auto& s : supervisors_) s->Stop();
    supervisors_.clear();
    Hooks() = saved_hooks_;
    saved_env_.Restore();
    VersionAnswer().Store("", LooseVersion{});
    ForgetServeUsage();
    folder_.reset();
  }

  void Write(const glowdeck::testing::FakeServe& serve) {
    glowdeck::testing::FakeTallymeterScenario s;
    s.Serve(serve);
    ASSERT_TRUE(s.WriteTo(dir_ + "/scenario.json"));
  }

  // A started supervisor over the fake client with short periods.
  std::shared_ptr<DashboardServeSupervisor> Supervise(DashboardServeOptions options = {}) {
    if (options.binary.empty()) options.binary = glowdeck::testing::FakeTallymeterPath();
    if (options.health_interval == Duration::zero()) options.health_interval = std::chrono::milliseconds(50);
    if (options.backoff_base == Duration::zero()) options.backoff_base = std::chrono::milliseconds(100);
    if (!options.logf) options.logf = log_.Func();
    auto s = DashboardServeSupervisor::New(std::move(options));
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    supervisors_.push_back(*s);
    (*s)->Start(Context::Background());
    return *s;
  }

  // Waits (bounded) until pred holds for the supervisor's record.
  static std::optional<DashboardServeInfo> WaitInfo(const DashboardServe& s,
                                                    const std::function<bool(const DashboardServeInfo&)>& pred,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto info = s.Info();
      if (pred(info)) return info;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::optional<DashboardServeInfo> WaitHealthy(const DashboardServe& s, int other_than_pid = 0) {
    return WaitInfo(s, [&](const DashboardServeInfo& i) { return i.Healthy && i.PID != 0 && i.PID != other_than_pid; });
  }

  std::vector<glowdeck::testing::FakeServeRequest> ServeLog() {
    auto log = glowdeck::testing::ReadFakeServeLog(dir_ + "/serve.log");
    EXPECT_TRUE(log.has_value());
    return log.value_or(std::vector<glowdeck::testing::FakeServeRequest>{});
  }

  std::string SettingsFile() const { return SettingsPath(); }

  std::optional<glowdeck::testing::TempDir> folder_;
  std::string dir_;
  LogSink log_;

 private:
  std::vector<std::shared_ptr<DashboardServeSupervisor>> supervisors_;
  SavedEnv saved_env_;
  CommandHooks saved_hooks_;
};

}  // namespace glowdeck::tallymeter
