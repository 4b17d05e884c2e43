// The shell's handlers wired as in the program, with doubles for everything
// outside: fake windows, threads queued until the test runs them, a scripted
// companion and readiness wait, a recording sleep, message box and log.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/shell_services.hpp"
#include "testing/fake_shell/fake_windows.hpp"

namespace glowdeck::testing {

struct FakeShellHost {
  shell::Shell shell;
  FakeWindows windows;
  shell::ShellServices services;

  std::mutex mu;
  std::deque<std::function<void()>> spawned;
  std::vector<std::string> logs;
  std::vector<std::string> companion_calls;
  // Answers by the arguments joined with spaces; "version --short" answers
  // "1.2.3" unless set.
  std::map<std::string, Result<std::string>> companion_answers;
  // Readiness waits in order; each entry answers one wait (then the last
  // one repeats). A hook runs inside the wait.
  std::vector<Result<shell::Url>> waits;
  std::vector<std::chrono::seconds> wait_limits;
  std::function<void()> during_wait;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> during_sleep;
  std::vector<std::string> boxes;
  std::vector<int> quits;
  int restarts = 0;
  bool runtime_healthy = true;
  std::vector<std::string> checked_origins;
  std::optional<std::string> app_data;  // none: the folder cannot be resolved

  FakeShellHost() {
    shell.MarkSetupDone();
    shell.SetCompanionBusy(false);
    services.shell = &shell;
    services.windows = &windows;
    services.spawn = [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      spawned.push_back(std::move(fn));
    };
    services.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      if (during_sleep) during_sleep();
    };
    services.show_message_box = [this](std::string text) {
      std::lock_guard lock(mu);
      boxes.push_back(std::move(text));
    };
    services.quit = [this](int code) { quits.push_back(code); };
    services.restart = [this] { ++restarts; };
    services.app_data_dir = [this]() -> Result<std::string> {
      if (!app_data) return Fail(NewError("no home folder"));
      return *app_data;
    };
    services.check_runtime = [this](const shell::Url& origin) {
      std::lock_guard lock(mu);
      checked_origins.push_back(origin.Href());
      return runtime_healthy;
    };
    services.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    services.Wire();
    services.ensurer.run_companion = [this](const std::vector<std::string>& args) -> Result<std::string> {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      std::lock_guard lock(mu);
      companion_calls.push_back(joined);
      auto it = companion_answers.find(joined);
      if (it != companion_answers.end()) return it->second;
      if (joined == "version --short") return std::string("1.2.3");
      return std::string();
    };
    services.bridge.run_companion = services.ensurer.run_companion;
    services.ensurer.wait_until_ready = [this](const shell::HealthExpectation&,
                                               std::chrono::seconds limit) -> Result<shell::Url> {
      Result<shell::Url> answer = Fail(NewError("the Companion did not become ready: no response"));
      {
        std::lock_guard lock(mu);
        wait_limits.push_back(limit);
        if (!waits.empty()) {
          answer = waits.front();
          if (waits.size() > 1) waits.erase(waits.begin());
        }
      }
      if (during_wait) during_wait();
      return answer;
    };
  }

  // Runs queued threads (and the ones they queue) in order.
  void RunSpawned() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (spawned.empty()) return;
        fn = std::move(spawned.front());
        spawned.pop_front();
      }
      fn();
    }
  }
  // The oldest queued thread, taken out to be run later.
  std::function<void()> TakeSpawned() {
    std::lock_guard lock(mu);
    if (spawned.empty()) return nullptr;
    auto fn = std::move(spawned.front());
    spawned.pop_front();
    return fn;
  }
  size_t Queued() {
    std::lock_guard lock(mu);
    return spawned.size();
  }
  std::shared_ptr<FakeWindow> Window(const std::string& label = "main") { return windows.FindFake(label); }
};

}  // namespace glowdeck::testing
