/*
 * Drives UpdateScheduler through its phase table, its install decision and its user, launch and
 * idle runs, without a real update, window or clock. A fixture replaces the scheduler's function
 * fields with fakes that record log lines, runs, reports and queued tasks. Tests set the phase and
 * flag directly, call one method and compare the state left behind with the recorded lists.
 * Requests that arrive in the middle of a run are simulated by a run function that calls back into
 * the scheduler.
 */
#include "shell/core/update_state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "shell/core/update_markers.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

// Joins a scheduler to a Shell and a temporary folder of its own. The lambdas capture this, so the
// fixture has to stay where it was built; the mutex member already rules out copies and moves.
struct SchedulerFixture {
  glowdeck::testing::TempDir dir{"glowdeck-update-state"};
  Shell shell;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::function<void()>> tasks;
  std::vector<UpdateMode> runs;
  std::vector<std::string> reports;
  // A hidden window is the default, since IdleUpdateCheck goes no further when the window is
  // visible or its state is unknown.
  std::optional<bool> visible = false;
  bool no_folder = false;
  // Tests swap this out to choose a result or to act while the scheduler is inside a run.
  std::function<UpdateResult(UpdateMode)> run = [](UpdateMode) { return UpdateResult(UpdateOutcome::NoNewerVersion); };
  UpdateScheduler s;

  SchedulerFixture() {
    s.shell = &shell;
    shell.SetCompanionBusy(false);
    s.log = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    };
    s.main_window_visible = [this] { return visible; };
    s.marker_path = [this](std::string_view name) -> std::expected<std::string, std::string> {
      if (no_folder) return std::unexpected(std::string("$HOME is not defined"));
      return dir / name;
    };
    // A fixed clock makes the marker's content predictable: PrepareInstall writes it as the text
    // 1800000000.
    s.now = [] { return uint64_t{1'800'000'000}; };
    s.run_update = [this](UpdateMode m) {
      runs.push_back(m);
      return run(m);
    };
    // Tasks are only queued. A test calls tasks[0]() itself and can therefore look at the state
    // between the claim of the phase and the run.
    s.spawn_task = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    s.report_user_result = [this](const UpdateResult& r) {
      // Outcomes are recorded by enum number, so NoNewerVersion reads "outcome 1".
      reports.push_back(r ? fmt::format("outcome {}", static_cast<int>(*r)) : "error " + r.error());
    };
  }
  void Set(uint8_t phase, bool flag) {
    shell.update_state.update_phase = phase;
    shell.update_state.window_opened_during_update = flag;
  }
  std::string Relaunch() const { return dir / kIdleRelaunchMarker; }
};

// Rows give phases as plain numbers: 2 is no run, 0 an idle check, 1 an idle check with a user
// waiting, 3 a foreground check and 5 an installer starting.
TEST(UpdateStateTest, BeginUpdateCheckFollowsThePhaseTable) {
  const std::string handed_over =
      "update requested during the check with the window closed; it takes the request over";
  const std::string installer_starts =
      "update requested while the installer starts; the app comes back with its window";
  struct Case {
    uint8_t phase;
    bool flag;
    UpdateMode mode;
    bool want;
    uint8_t phase_after;
    bool flag_after;
    std::string log;  // "" for none
    bool marker_deleted;
  };
  // The rows for phase 2 start with the flag set to show that a new run clears it, while the row
  // with phase 0, a set flag and a user request shows that a handover leaves it alone.
  const Case cases[] = {
      {2, true, UpdateMode::User, true, 3, false, "", false},
      {2, true, UpdateMode::Launch, true, 3, false, "", false},
      {2, true, UpdateMode::Idle, true, 0, false, "", false},
      {3, false, UpdateMode::User, false, 3, false, "", false},
      {3, true, UpdateMode::Launch, false, 3, true, "", false},
      {3, false, UpdateMode::Idle, false, 3, false, "", false},
      {0, false, UpdateMode::User, false, 1, false, handed_over, false},
      {0, true, UpdateMode::User, false, 1, true, handed_over, false},
      {1, false, UpdateMode::User, false, 1, false, handed_over, false},
      {0, false, UpdateMode::Launch, false, 0, false, "", false},
      {1, false, UpdateMode::Idle, false, 1, false, "", false},
      {5, false, UpdateMode::User, false, 5, true, installer_starts, true},
      {5, false, UpdateMode::Launch, false, 5, false, "", false},
      {5, false, UpdateMode::Idle, false, 5, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("phase {} flag {} mode {}", c.phase, c.flag, static_cast<int>(c.mode)));
    SchedulerFixture f;
    // Every row begins with a marker on disk; otherwise a row that must keep it could not be told
    // from one that deletes it.
    ASSERT_TRUE(WriteMarker(f.Relaunch(), "1"));
    f.Set(c.phase, c.flag);
    EXPECT_EQ(c.want, f.s.BeginUpdateCheck(c.mode));
    EXPECT_EQ(c.phase_after, f.shell.update_state.update_phase);
    EXPECT_EQ(c.flag_after, f.shell.update_state.window_opened_during_update);
    EXPECT_EQ(c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}, f.logs);
    EXPECT_EQ(!c.marker_deleted, FileExists(f.Relaunch()));
  }
  // Without a data folder the request in phase 5 still sets the flag and logs.
  SchedulerFixture f;
  // marker_path now returns an error, so BeginUpdateCheck has no path to delete and must still do
  // the rest.
  f.no_folder = true;
  f.Set(5, false);
  EXPECT_FALSE(f.s.BeginUpdateCheck(UpdateMode::User));
  EXPECT_TRUE(f.shell.update_state.window_opened_during_update);
  EXPECT_EQ(std::vector<std::string>{installer_starts}, f.logs);
}

// The first row sets the flag and shows the window as well, which proves that a waiting user
// outranks both reasons to skip. The skip rows keep phase 0, because the run still has to end
// through TakeOverUpdateRequest.
TEST(UpdateStateTest, PrepareInstallDecidesFromPhaseWindowAndFlag) {
  struct Case {
    const char* name;
    uint8_t phase;
    bool flag;
    std::optional<bool> visible;
    bool pass_marker;
    InstallDecision want;
    uint8_t phase_after;
    bool flag_after;
    bool marker_written;
  };
  const Case cases[] = {
      {"user waiting takes over", 1, true, true, true, InstallDecision::InstallForeground, 3, true, false},
      {"window visible", 0, false, true, true, InstallDecision::SkipInstall, 0, false, false},
      {"window was opened", 0, true, false, true, InstallDecision::SkipInstall, 0, true, false},
      {"visibility unknown counts as visible", 0, false, std::nullopt, true, InstallDecision::SkipInstall, 0, false,
       false},
      {"unattended", 0, false, false, true, InstallDecision::InstallHidden, 5, false, true},
      {"unattended without a marker path", 0, false, false, false, InstallDecision::InstallHidden, 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerFixture f;
    f.Set(c.phase, c.flag);
    f.visible = c.visible;
    const auto marker = c.pass_marker ? std::optional<std::string>(f.Relaunch()) : std::nullopt;
    EXPECT_EQ(c.want, f.s.PrepareInstall(marker));
    EXPECT_EQ(c.phase_after, f.shell.update_state.update_phase);
    EXPECT_EQ(c.flag_after, f.shell.update_state.window_opened_during_update);
    EXPECT_EQ(c.marker_written ? "1800000000" : "<none>", ReadFile(f.Relaunch()).value_or("<none>"));
  }
}

// The flag stays set in each phase: TakeOverUpdateRequest resets the phase alone, and clearing the
// flag is left to the next BeginUpdateCheck.
TEST(UpdateStateTest, TakeOverAnswersOnlyForAWaitingUser) {
  for (uint8_t phase : {0, 1, 2, 3, 5}) {
    SchedulerFixture f;
    f.Set(phase, true);
    EXPECT_EQ(phase == 1, f.s.TakeOverUpdateRequest()) << int(phase);
    EXPECT_EQ(kPhaseNone, f.shell.update_state.update_phase);
    EXPECT_TRUE(f.shell.update_state.window_opened_during_update);
  }
}

TEST(UpdateStateTest, UserRequestsRunOneAtATime) {
  SchedulerFixture f;
  // The first call claims the phase and queues its task. That task has not run yet, so the second
  // call finds phase 3 and is refused.
  f.s.CheckForUpdatesNow();
  f.s.CheckForUpdatesNow();
  ASSERT_EQ(1u, f.tasks.size());
  EXPECT_EQ(std::vector<std::string>{"update check already running; this request is not started"}, f.logs);
  f.tasks[0]();
  EXPECT_EQ(std::vector<UpdateMode>{UpdateMode::User}, f.runs);
  EXPECT_EQ(std::vector<std::string>{"outcome 1"}, f.reports);
  EXPECT_EQ(kPhaseNone, f.shell.update_state.update_phase);
  // Free again once the run has ended.
  f.s.CheckForUpdatesNow();
  EXPECT_EQ(2u, f.tasks.size());
}

TEST(UpdateStateTest, LaunchCheckLogsEachResult) {
  // WindowOpened has no row because LaunchUpdateCheck logs nothing for it.
  const std::pair<UpdateResult, const char*> cases[] = {
      {UpdateResult(std::unexpected(std::string("update check failed: EOF"))),
       "launch update skipped: update check failed: EOF"},
      {UpdateOutcome::NoNewerVersion, "launch update check: no newer version"},
      {UpdateOutcome::HoldRefused, "launch update skipped: a firmware update or theme install owns the runtime"},
      {UpdateOutcome::TriedRecently,
       "launch update skipped: this version was tried in the last 24 hours, or the attempt could not be noted"},
  };
  for (const auto& [result, line] : cases) {
    SchedulerFixture f;
    f.run = [&f, r = result](UpdateMode) {
      // A user asking meanwhile is refused, not handed over.
      f.s.CheckForUpdatesNow();
      return r;
    };
    f.s.LaunchUpdateCheck();
    EXPECT_EQ((std::vector<std::string>{"update check already running; this request is not started", line}), f.logs);
    // An empty task list shows that the refused request was not started after the launch run
    // either.
    EXPECT_TRUE(f.tasks.empty());
    EXPECT_EQ(kPhaseNone, f.shell.update_state.update_phase);
  }
}

TEST(UpdateStateTest, IdleCheckSkipsLogsAndHandsOver) {
  const std::pair<UpdateResult, const char*> results[] = {
      {UpdateResult(std::unexpected(std::string("update download failed: x"))), "update skipped: update download failed: x"},
      {UpdateOutcome::NoNewerVersion, "update check: no newer version"},
      {UpdateOutcome::HoldRefused, "update skipped: a firmware update or theme install owns the runtime"},
      {UpdateOutcome::TriedRecently,
       "update skipped: this version was tried in the last 24 hours, or the attempt could not be noted"},
      {UpdateOutcome::WindowOpened, "update skipped: the window was opened before the install"},
  };
  for (const auto& [result, line] : results) {
    SchedulerFixture f;
    f.run = [r = result](UpdateMode) { return r; };
    f.s.IdleUpdateCheck();
    EXPECT_EQ(std::vector<std::string>{line}, f.logs);
    EXPECT_EQ(std::vector<UpdateMode>{UpdateMode::Idle}, f.runs);
  }
  // A visible window and an unknown answer must give the same log line and no run.
  for (std::optional<bool> visible : {std::optional<bool>(true), std::optional<bool>()}) {
    SchedulerFixture f;
    f.visible = visible;
    f.s.IdleUpdateCheck();
    EXPECT_EQ(std::vector<std::string>{"update check skipped: the window is open"}, f.logs);
    EXPECT_TRUE(f.runs.empty());
  }
  {
    SchedulerFixture f;
    // A busy companion ends the idle check silently, before the phase is claimed, so there is
    // neither a log line nor a run.
    f.shell.SetCompanionBusy(true);
    f.s.IdleUpdateCheck();
    EXPECT_TRUE(f.logs.empty());
    EXPECT_TRUE(f.runs.empty());
  }
  // A user asking during the idle run: handed over, and started as its own
  // run before the idle result is logged.
  SchedulerFixture f;
  // The request made inside the idle run moves phase 0 to 1 and is still refused, which is why two
  // lines are logged before the idle result.
  f.run = [&f](UpdateMode) {
    f.s.CheckForUpdatesNow();
    return UpdateResult(UpdateOutcome::NoNewerVersion);
  };
  f.s.IdleUpdateCheck();
  ASSERT_EQ(1u, f.tasks.size());
  EXPECT_EQ((std::vector<std::string>{
                "update requested during the check with the window closed; it takes the request over",
                "update check already running; this request is not started",
                "update check: no newer version"}),
            f.logs);
  // The idle check has returned, yet the phase is 3: the follow-up user run has claimed it and its
  // task is still queued.
  EXPECT_EQ(kPhaseForegroundCheck, f.shell.update_state.update_phase);
  // The run function asks again during this user run. In phase 3 that request is refused and
  // queues nothing, so the list of runs ends at two.
  f.tasks[0]();
  EXPECT_EQ((std::vector<UpdateMode>{UpdateMode::Idle, UpdateMode::User}), f.runs);
  EXPECT_EQ(kPhaseNone, f.shell.update_state.update_phase);
}

}  // namespace
}  // namespace glowdeck::shell
