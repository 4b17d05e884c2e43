// The fixture of the Providers tests: a Providers object whose every outside
// operation is a recording fake on a fake clock, with gates that hold the
// slow ones (health probe, setup probes, usage service passes) until the
// test opens them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "providers/service.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/gate.hpp"

namespace glowdeck::providers {

using glowdeck::testing::Gate;

// Health defaults to checking rather than empty, so rows built here pass by the placeholder that
// ProviderSettingsLocked gives to enabled rows with no health.
inline ProviderSetting Setting(std::string id, bool enabled, std::string health = tallymeter::kHealthChecking) {
  ProviderSetting s;
  s.ID = std::move(id);
  s.Label = s.ID;
  s.Enabled = enabled;
  s.Health = std::move(health);
  return s;
}

// id is copied into ID, not moved, because the label still reads it afterwards: "codex" is
// labelled "Codex", while another id serves as its own label.
inline tallymeter::ProviderReadiness ReadinessRow(std::string id, std::string status) {
  tallymeter::ProviderReadiness r;
  r.ID = id;
  r.Label = id == "codex" ? "Codex" : id;
  r.Status = std::move(status);
  return r;
}

inline ProviderSetup SetupOf(std::string status, std::vector<tallymeter::ProviderReadiness> rows,
                             std::string checked_at = "2026-01-01T00:00:00Z") {
  ProviderSetup s;
  s.Status = std::move(status);
  s.CheckedAt = std::move(checked_at);
  s.Providers = std::move(rows);
  return s;
}

// Fakes pass their gates without holding mu_, so a test can still change answers and read records
// while a fake is held. Keep that order in new fakes: waiting at a gate under mu_ would block the
// setters and getters too. usageServiceInfo is left unset, so a test that needs it installs its
// own.
class ProvidersFixture : public ::testing::Test {
 protected:
  ProvidersFixture() {
    ProvidersDeps& d = providers_.deps;
    d.now = [this] { return clock_.Now(); };
    d.sleep = [this](const Context& ctx, Duration span) { return clock_.Sleep(ctx, span); };
    d.loadInventory = [this](const Context& ctx) -> Result<SettingsList> {
      ++inventoryRuns_;
      std::lock_guard lock(mu_);
      // Keeps the time left on the caller's context, so a test can check the limit put on the
      // read.
      inventoryDeadline_ = ctx.Remaining();
      return inventory_;
    };
    d.load = [this](const Context&) -> Result<SettingsList> {
      ++healthRuns_;
      // The answer is read only after the gate, so a held probe returns whatever SetHealth stored
      // last before the gate opened.
      healthGate_.Pass();
      std::lock_guard lock(mu_);
      return health_;
    };
    d.forgetInventory = [this] { ++forgets_; };
    d.probeProviderSetup = [this](const Context&, std::string_view) {
      ++fullProbes_;
      fullProbeGate_.Pass();
      std::lock_guard lock(mu_);
      return fullSetup_;
    };
    d.probeExactProvider = [this](const Context& ctx, std::string_view, std::string_view provider) {
      {
        // Recorded before the gate in a scope of its own, so ExactProbed and ExactDeadline already
        // show the call while the probe is held.
        std::lock_guard lock(mu_);
        exactProbed_.push_back(std::string(provider));
        exactDeadline_ = ctx.Remaining();
      }
      exactGate_.Pass();
      std::lock_guard lock(mu_);
      return exactSetup_;
    };
    d.recordProviderSetupEvents = [this](std::string_view provider, std::string_view label, const ProviderSetup& s) {
      std::lock_guard lock(mu_);
      // One text per event keeps order and content comparable: provider "codex", label "Codex" and
      // status "ready" give "codex/Codex/ready".
      events_.push_back(std::string(provider) + "/" + std::string(label) + "/" + s.Status);
    };
    d.wakeDisplayStream = [this] { ++wakes_; };
    d.restartUsageService = [this](const Context&) -> Status {
      ++restarts_;
      // Restart and replacement share this gate, so closing it holds either kind of pass; the
      // separate counters tell which one ran.
      passGate_.Pass();
      return Ok();
    };
    d.freshUsageService = [this](const Context&) -> Status {
      ++replacements_;
      passGate_.Pass();
      return Ok();
    };
  }

  void TearDown() override {
    // The gates open first: a task still held at one would never end, and the wait after it would
    // hang. Tests may therefore finish with a gate closed.
    for (Gate* g : {&healthGate_, &fullProbeGate_, &exactGate_, &passGate_}) g->Open();
    providers_.WaitForBackgroundTasks();
  }

  void SetInventory(SettingsList list) {
    std::lock_guard lock(mu_);
    inventory_ = std::move(list);
  }
  void SetHealth(Result<SettingsList> health) {
    std::lock_guard lock(mu_);
    health_ = std::move(health);
  }
  void SetExactSetup(ProviderSetup setup) {
    std::lock_guard lock(mu_);
    exactSetup_ = std::move(setup);
  }
  void SetFullSetup(ProviderSetup setup) {
    std::lock_guard lock(mu_);
    fullSetup_ = std::move(setup);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> ExactProbed() {
    std::lock_guard lock(mu_);
    return exactProbed_;
  }
  std::optional<std::chrono::nanoseconds> ExactDeadline() {
    std::lock_guard lock(mu_);
    return exactDeadline_;
  }
  // The cached setting of id ("" fields when absent).
  ProviderSetting Cached(const std::string& id) {
    for (const auto& s : providers_.CachedSettingsState().first) {
      if (s.ID == id) return s;
    }
    return {};
  }
  // "health/service" of id in the cache.
  std::string HealthOf(const std::string& id) {
    // Both halves come from one copy of the row, so a refresh landing in between cannot pair old
    // health with a new service state.
    ProviderSetting s = Cached(id);
    return s.Health + "/" + s.Service;
  }

  testing::FakeClock clock_;
  std::atomic<int> inventoryRuns_{0}, healthRuns_{0}, forgets_{0}, fullProbes_{0}, wakes_{0}, restarts_{0},
      replacements_{0};
  Gate healthGate_, fullProbeGate_, exactGate_, passGate_;

  // Guards the answers and records declared below it, up to exactDeadline_; the run counters are
  // atomic and need no lock.
  std::mutex mu_;
  SettingsList inventory_;
  // A successful empty list by default: a refresh then succeeds but finds no matching row, and
  // leaves the cached health alone.
  Result<SettingsList> health_ = SettingsList{};
  ProviderSetup fullSetup_;
  ProviderSetup exactSetup_;
  std::vector<std::string> events_;
  std::vector<std::string> exactProbed_;
  std::optional<std::chrono::nanoseconds> inventoryDeadline_;
  std::optional<std::chrono::nanoseconds> exactDeadline_;

  // Last: destroyed first, once its tasks have ended.
  Providers providers_{""};
};

}  // namespace glowdeck::providers
