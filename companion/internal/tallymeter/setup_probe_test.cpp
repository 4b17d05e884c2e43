// The setup probe: the engine's own failures, the readiness rows of a usage
// output, the inventory's labels and switches, the time budgets against the
// caller's deadline, and where the engine's path comes from.
#include "tallymeter/setup_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/settings_file.hpp"
#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::tallymeter {
namespace {

using namespace std::chrono_literals;
using glowdeck::testing::FakeClock;
using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

// Folds the rows into text such as "codex=ready zed=timeout", so one comparison covers ids,
// statuses, order and count.
std::string Rows(const std::vector<ProviderReadiness>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : " ") + r.ID + "=" + r.Status;
  return out;
}

// The reference points into setup, which must outlive it. An unknown id fails the test but still
// yields an empty static row, so the caller can carry on without a dangling reference.
const ProviderReadiness& Row(const ProviderSetup& setup, std::string_view id) {
  for (const auto& r : setup.Providers) {
    if (r.ID == id) return r;
  }
  static const ProviderReadiness missing;
  ADD_FAILURE() << "no row " << id;
  return missing;
}

// Goes through the written JSON rather than the struct, so a test can tell a member that was left
// out from one that is empty.
Json EngineJSON(const ProviderSetup& setup) { return ParseJSON(ProviderSetupJSON(setup)).value()["engine"]; }

// The base provides a working directory in dir_, Write to script the fake client, and Calls to
// read back the command lines it received.
class SetupProbeTest : public FakeClientEnv {};

// The binary variable names a file that does not exist, so the probe returns at its first stage.
// Comparing the whole JSON text also pins the member order and the members left out.
TEST_F(SetupProbeTest, NoClient) {
  ::setenv(kBinEnv, (dir_ + "/missing/tallymeter-cli").c_str(), 1);
  // 1767225600 seconds is 2026-01-01T00:00:00Z, and the 500,000,000 nanoseconds show up as ".5"
  // without trailing zeros.
  FakeClock clock(FromUnix(1767225600, 500'000'000));
  ProviderSetup setup = ProbeProviderSetupWithClock(Context::Background(), "", clock);
  const std::string json = ProviderSetupJSON(setup);
  EXPECT_EQ(
      R"({"status":"setup_required","checkedAt":"2026-01-01T00:00:00.5Z","engine":{"status":"not_configured","configWritable":false},)"
      R"("providers":[)" +
          ProviderReadinessJSON(setup.Providers.at(0)) + "]}",
      json);
  ASSERT_EQ(1u, setup.Providers.size());
  EXPECT_EQ("tallymeter", setup.Providers[0].ID);
  EXPECT_EQ("Usage service", setup.Providers[0].Label);
  EXPECT_EQ("not_configured", setup.Providers[0].Status);
  EXPECT_EQ("No usable AI provider is configured yet.", setup.Providers[0].Detail);
  // Not even --version is expected, since there is no binary to run.
  EXPECT_TRUE(Calls().empty());
}

// With both variables unset and the passwd lookup answering with an empty string, no settings
// folder can be worked out, so the probe has to stop at the settings stage, before the version is
// read.
TEST_F(SetupProbeTest, SettingsFolderMissing) {
  Write(FakeTallymeterScenario().Version("tallymeter-cli v0.44.1"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto saved = runtimepaths::detail::SwapPasswdHomeLookup([] { return std::string(); });
  ProviderSetup setup = ProbeProviderSetup(Context::Background(), "/ignored");
  // Restored before the checks, so an ASSERT that ends the test early cannot leave the empty
  // lookup behind for later tests.
  runtimepaths::detail::SwapPasswdHomeLookup(saved);

  Json engine = EngineJSON(setup);
  EXPECT_EQ("config_error", engine["status"]);
  EXPECT_FALSE(engine.contains("configPath"));
  EXPECT_EQ(false, engine["configWritable"]);
  // The minimum version, path and source are set before the settings stage and so survive its
  // failure. The version comes later and must be missing, although the client could have answered.
  EXPECT_EQ("0.23", engine["minimumVersion"]);
  EXPECT_EQ(glowdeck::testing::FakeTallymeterPath(), engine["path"]);
  EXPECT_EQ("override", engine["source"]);
  EXPECT_FALSE(engine.contains("version"));
  ASSERT_EQ(1u, setup.Providers.size());
  EXPECT_EQ("config_error", setup.Providers[0].Status);
  EXPECT_EQ("config bootstrap: APPDATA is not set", setup.Providers[0].Cause);
  EXPECT_EQ("setup_required", setup.Status);
}

// An old version stops the probe with or without a provider. "Codex" gets a second row under its
// lower-cased id, while the engine's own id does not add one. A reply without a version number is
// engine_error, not engine_incompatible. The minimum itself is accepted, and v0.23.0 is reported
// as "0.23".
TEST_F(SetupProbeTest, EngineVersions) {
  struct Case {
    const char* version_out;
    const char* provider;
    std::string engine_status;
    std::string version;
    std::string rows;
  } cases[] = {
      {"tallymeter-cli v0.22.9", "", "engine_incompatible", "0.22.9", "tallymeter=engine_incompatible"},
      {"tallymeter-cli v0.22.9", "Codex", "engine_incompatible", "0.22.9",
       "tallymeter=engine_incompatible codex=engine_incompatible"},
      {"tallymeter-cli v0.22.9", "tallymeter", "engine_incompatible", "0.22.9", "tallymeter=engine_incompatible"},
      {"no version here", "", "engine_error", "", "tallymeter=engine_error"},
      // Ready engine, nothing switched on: the switched-off provider's row.
      {"tallymeter-cli v0.23.0", "", "ready", "0.23", "codex=not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version_out) + " / " + c.provider);
    // Each case scripts another version at the same client path, so one remembered from the case
    // before would be compared with the wrong expectation.
    ForgetCaches();
    Write(FakeTallymeterScenario().Version(c.version_out).Inventory({{"codex", "Codex", false}}));
    ProviderSetup setup = ProbeProviderSetupForProvider(Context::Background(), "", c.provider);
    EXPECT_EQ(c.engine_status, setup.Engine.Status);
    EXPECT_EQ(c.version, setup.Engine.Version);
    // The settings stage comes before the version check, so its results are expected even where
    // the version is refused.
    EXPECT_TRUE(setup.Engine.Writable);
    EXPECT_EQ(SettingsPath(), setup.Engine.ConfigPath);
    EXPECT_EQ(c.rows, Rows(setup.Providers));
    // Holds for the ready engine too: the setup needs a ready provider, not just a usable engine.
    EXPECT_EQ("setup_required", setup.Status);
    if (c.engine_status == "engine_incompatible") {
      EXPECT_EQ("Usage engine 0.22.9 is too old. Version 0.23 or newer is required.", setup.Providers[0].Detail);
    }
  }
}

TEST_F(SetupProbeTest, FullReportThroughTheClient) {
  // Three enabled providers cover three outcomes: usage present, a sign-in error, and an entry
  // with neither usage nor error. Claude is switched off and has no scripted reply.
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"gemini", "Gemini", true}, {"cursor", "Cursor", true}, {"codex", "Codex", true},
                        {"claude", "Claude", false}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","source":" OAuth ",
                   "updatedAt":"2026-03-10T12:00:00.25+02:00","primary":{"usedPercent":30}}])"})
            .Usage("cursor", FakeReply{.stdout_text = R"([{"provider":"cursor","source":"web cookies",
                   "error":{"kind":"auth","message":"Sign in first [cursor:browser-sign-in-required https://cursor.com/dashboard]"}}])"})
            .Usage("gemini", FakeReply{.stdout_text = R"([{"provider":"gemini","source":"api"}])"}));
  ProviderSetup setup = ProbeProviderSetup(Context::Background(), "");
  // One ready provider out of three is enough.
  EXPECT_EQ("ready", setup.Status);
  EXPECT_EQ("ready", setup.Engine.Status);
  EXPECT_EQ("0.44.1", setup.Engine.Version);
  // Sorted by id, although the inventory lists gemini first.
  EXPECT_EQ("codex=ready cursor=browser_sign_in_required gemini=no_usage_available", Rows(setup.Providers));

  const ProviderReadiness& codex = Row(setup, "codex");
  EXPECT_EQ("oauth", codex.Source);
  // 12:00:00.25 at +02:00 is 10:00:00 UTC; the fraction is dropped in this member.
  EXPECT_EQ("2026-03-10T10:00:00Z", codex.CollectedAt);
  const ProviderReadiness& cursor = Row(setup, "cursor");
  // The link is taken out of the bracketed marker inside the error message.
  EXPECT_EQ("https://cursor.com/dashboard", cursor.SignInURL);
  EXPECT_EQ("", cursor.Source);  // a blank inside: dropped
  EXPECT_EQ("api", Row(setup, "gemini").Source);
  // A ready report does not list switched-off providers.
  EXPECT_EQ(3u, setup.Providers.size());

  auto calls = Calls();
  for (const char* id : {"codex", "cursor", "gemini"}) {
    // Each call is searched for on its own, so the order of the runs does not matter. Unlike the
    // single probe, these command lines carry no --source.
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(),
                                     std::string("usage --json --provider ") + id + " --web-timeout 8"));
  }
}

// A ready report reads the inventory a second time only for a failing
// provider it has no name for, and only once for each such provider.
TEST_F(SetupProbeTest, ReadyReportAsksForUnnamedProvidersOnce) {
  // A settings file dated ahead stays uncached, so every read runs the client.
  ASSERT_TRUE(MakeDirs(std::filesystem::path(SettingsPath()).parent_path().string(), 0700));
  ASSERT_TRUE(WriteFilePlain(SettingsPath(), "{}\n", 0600));
  const auto ahead = std::filesystem::last_write_time(SettingsPath()) + std::chrono::hours(1);
  std::filesystem::last_write_time(SettingsPath(), ahead);
  // The second provider's answer is about one the inventory does not list.
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"codex", "Codex", true}, {"cursor", "Cursor", true}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":30}}])"})
            .Usage("cursor", FakeReply{.stdout_text = R"([{"provider":"zed","error":"login required"}])"}));
  // Counts by the exact command line in the log, so usage and version runs do not disturb the
  // number.
  auto inventory_reads = [this] {
    auto calls = Calls();
    return std::count(calls.begin(), calls.end(), "config providers");
  };
  // The first probe reads the inventory once to learn which providers to run and again because zed
  // fails and has no name, which makes 2. That second read marks zed as asked, so the next probe
  // stops after the first read, which makes 1. The cases depend on this order.
  struct Case {
    const char* name;
    long reads;  // of the inventory, by this probe alone
  } cases[] = {
      {"zed unnamed: the inventory is read again", 2},
      {"zed asked before: no second read", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the log is reset, so the count covers one probe. The caches are kept on purpose:
    // calling ForgetCaches here would wipe the memory that the second case checks.
    std::filesystem::remove(dir_ + "/calls.log");
    ProviderSetup setup = ProbeProviderSetup(Context::Background(), "");
    // The ready codex row selects the ask-once path. Cursor has no row because its reply names zed
    // instead.
    EXPECT_EQ("codex=ready zed=auth_required", Rows(setup.Providers));
    EXPECT_EQ(c.reads, inventory_reads());
    EXPECT_TRUE(ProviderNameKnownOrAsked("zed"));
  }
  // Had a probe rewritten the file, its date would no longer lie ahead, the inventory could be
  // cached, and the counts above would prove nothing.
  EXPECT_EQ(std::filesystem::last_write_time(SettingsPath()), ahead) << "fixture: the file was left alone";
}

// With no provider ready, the report takes the other branch of ProvidersWithSwitchState: existing
// rows gain label and switch, and switched-off providers are added as not_configured.
TEST_F(SetupProbeTest, NothingReadyListsSwitchedOffProviders) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"alpha", "Alpha", true}, {"beta", "Beta Code", false}})
            .Usage("alpha", FakeReply{.stdout_text = R"([{"provider":"alpha","error":"login required"}])"}));
  ProviderSetup setup = ProbeProviderSetup(Context::Background(), "");
  EXPECT_EQ("setup_required", setup.Status);
  // An ASSERT, because the checks below index the first two rows.
  ASSERT_EQ("alpha=auth_required beta=not_configured", Rows(setup.Providers));
  // Enabled is optional, so a switch that is off can be told apart from one that was not looked
  // up.
  EXPECT_EQ(std::optional<bool>(true), setup.Providers[0].Enabled);
  EXPECT_EQ("Alpha", setup.Providers[0].Label);
  EXPECT_EQ(std::optional<bool>(false), setup.Providers[1].Enabled);
  EXPECT_EQ("Beta Code", setup.Providers[1].Label);
  EXPECT_EQ("No usable AI provider is configured yet.", setup.Providers[1].Detail);

  // Nothing switched on: the tool's own row goes, the switched-off ones stay.
  ForgetCaches();
  Write(FakeTallymeterScenario().Version("tallymeter-cli v0.44.1").Inventory({{"alpha", "Alpha", false}}));
  setup = ProbeProviderSetup(Context::Background(), "");
  EXPECT_EQ("alpha=not_configured", Rows(setup.Providers));
  EXPECT_EQ(std::optional<bool>(false), setup.Providers[0].Enabled);
}

TEST_F(SetupProbeTest, SingleProvider) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"codex", "Codex", true}, {"claude", "Claude", false}})
            .Usage("claude", FakeReply{.stdout_text = R"([{"provider":"claude","primary":{"usedPercent":3}}])"})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","error":"HTTP 429 too many requests"}])"}));
  // The expected calls show how far the probe got: none for an id that is refused, the inventory
  // alone for one it does not list, and both runs for a listed one. Claude is switched off yet
  // still run, so it is ready with enabled false. Where no setting was found, enabled stays unset.
  struct Case {
    std::string id;
    std::string rows;
    std::optional<bool> enabled;
    std::vector<std::string> calls_after_version;
  } cases[] = {
      {std::string(81, 'a'), std::string(81, 'a') + "=not_configured", std::nullopt, {}},
      {"co dex", "co dex=not_configured", std::nullopt, {}},
      {"a/b", "a/b=not_configured", std::nullopt, {}},
      {"zed", "zed=not_configured", std::nullopt, {"config providers"}},
      {" Claude ", "claude=ready", false,
       {"config providers", "usage --json --provider claude --source auto --web-timeout 8"}},
      {"codex", "codex=rate_limited", true,
       {"config providers", "usage --json --provider codex --source auto --web-timeout 8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ForgetCaches();
    // The log is compared in full below, so calls from the case before must be gone.
    std::filesystem::remove(dir_ + "/calls.log");
    ProviderSetup setup = ProbeProviderSetupForProvider(Context::Background(), "", c.id);
    EXPECT_EQ(c.rows, Rows(setup.Providers));
    EXPECT_EQ(c.enabled, setup.Providers.at(0).Enabled);
    // With one row in the report, the overall status follows directly from that row.
    EXPECT_EQ(c.rows.ends_with("=ready") ? "ready" : "setup_required", setup.Status);
    // The version call comes first in every case because ForgetCaches dropped the remembered
    // version. Comparing whole lists also rules out extra runs.
    std::vector<std::string> want = {"--version"};
    want.insert(want.end(), c.calls_after_version.begin(), c.calls_after_version.end());
    EXPECT_EQ(want, Calls());
  }
}

// The cases follow the order of EngineFailure in reverse. Output that cannot be parsed gives the
// parser's message; stderr that reads as a settings problem gives config_error with that text
// trimmed; other failures give engine_error with the exit status and the stderr as captured, which
// is why one cause ends in a newline.
TEST_F(SetupProbeTest, SingleProviderInventoryUnreadable) {
  struct Case {
    FakeReply inventory;
    std::string status;
    std::string cause;
  } cases[] = {
      {FakeReply{.stdout_text = "nonsense"}, "engine_error",
       "inventory: parse provider inventory: neither JSON nor text inventory"},
      {FakeReply{.stderr_text = "cannot save ~/.config/Tallymeter/settings.json\n", .exit_code = 1}, "config_error",
       "inventory: cannot save ~/.config/Tallymeter/settings.json"},
      {FakeReply{.stderr_text = "boom\n", .exit_code = 2}, "engine_error", "inventory: exit status 2 boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.cause);
    ForgetCaches();
    Write(FakeTallymeterScenario().Version("tallymeter-cli v0.44.1").InventoryReply(c.inventory));
    ProviderSetup setup = ProbeProviderSetupForProvider(Context::Background(), "", "codex");
    // Guards the index below, and shows that the failure is reported on the requested provider
    // with no extra engine row.
    ASSERT_EQ(1u, setup.Providers.size());
    EXPECT_EQ(c.status, setup.Providers[0].Status);
    EXPECT_EQ(c.cause, setup.Providers[0].Cause);
  }
}

TEST_F(SetupProbeTest, FullProbeOutlivesTheCallersDeadlineSingleProbeDoesNot) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"codex", "Codex", true}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":30}}])",
                                      .delay_ms = 1500}));
  // Warm the version cache so the short deadline only meets the usage run.
  ASSERT_TRUE(InstalledLooseVersion(Context::Background(), glowdeck::testing::FakeTallymeterPath()).has_value());

  // The usage reply takes 1500 ms and the caller allows 400 ms, so the row can be ready only if
  // the full probe dropped the caller's deadline.
  auto [full_ctx, cancel_full] = WithTimeout(Context::Background(), 400ms);
  ProviderSetup full = ProbeProviderSetup(full_ctx, "");
  cancel_full();
  EXPECT_EQ("codex=ready", Rows(full.Providers));
  EXPECT_EQ("ready", full.Status);

  auto [one_ctx, cancel_one] = WithTimeout(Context::Background(), 400ms);
  ProviderSetup one = ProbeProviderSetupForProvider(one_ctx, "", "codex");
  cancel_one();
  // The single probe keeps the 400 ms limit. The cut-short run first yields the engine's timeout
  // row, which ExactProviderReadinessFromOutput turns into one for codex.
  EXPECT_EQ("codex=timeout", Rows(one.Providers));
  EXPECT_EQ("setup_required", one.Status);

  // An explicit cancel does end the full probe.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // The probe blocks this thread, so the cancel has to come from another one. After 200 ms the
  // reply of 1500 ms is still pending.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  ProviderSetup stopped = ProbeProviderSetup(cancelled, "");
  // Joined before the test ends, because the thread uses cancel by reference and a joinable thread
  // must not be destroyed.
  canceller.join();
  // The full probe blames no single provider for a cut-short run, so the row is the engine's own.
  EXPECT_EQ("tallymeter=timeout", Rows(stopped.Providers));
}

TEST(ProviderReadinessFromOutput, RowsOfAUsageOutput) {
  // Each entry exercises one rule. Text before the array is skipped; zeta and alpha share a
  // message but differ in kind; beta appears twice; gamma's blank message gives way to its kind;
  // and the "cli" entry, the blank name and the bare string produce no row.
  const std::string output = R"(noise before
    [{"provider":"zeta","error":{"kind":"probe","message":"could not save config"}},
     {"provider":"Alpha","error":{"kind":" Config ","message":"could not save config"}},
     {"provider":"beta","error":"first"},
     {"provider":"beta","primary":{"usedPercent":10},"source":"x-very-long-source-name-beyond-forty-chars"},
     {"provider":"cli","source":"cli","error":"global"},
     {"id":"gamma","error":{"message":"   ","kind":"whatever"}},
     {"name":" "},
     "skip"])";
  auto rows = ProviderReadinessFromOutput(output, std::nullopt, std::nullopt);
  // The order is by id, which fixes the indexes below: 0 is alpha, 1 beta, 2 gamma and 3 zeta.
  // Beta is ready because its second entry replaced the failed first one.
  EXPECT_EQ("alpha=config_error beta=ready gamma=engine_error zeta=engine_error", Rows(rows));
  EXPECT_EQ("provider message: could not save config", rows[0].Cause);
  EXPECT_EQ("could not save config", rows[0].Reported);
  // Beta's source has 42 characters, two more than the limit, so it is dropped.
  EXPECT_EQ("", rows[1].Source);
  // Zeta was turned from config_error into engine_error, so it gets no Cause, but the message is
  // still kept in Reported.
  EXPECT_EQ("", rows[3].Cause);
  EXPECT_EQ("could not save config", rows[3].Reported);

  // The first case passes the full sample again, which shows that an ended context outweighs
  // readable output. The others produce no provider row, so the result depends on the run error
  // alone.
  struct Case {
    const char* name;
    std::string output;
    std::optional<Error> run_err;
    std::optional<Error> ctx_err;
    std::string rows;
  } cases[] = {
      {"context ended", output, std::nullopt, ContextCanceled(), "tallymeter=timeout"},
      {"runs cut short", "", Wrap("run", DeadlineExceeded()), std::nullopt, "tallymeter=timeout"},
      {"nothing, no error", "", std::nullopt, std::nullopt, "tallymeter=not_configured"},
      {"only the tool's own entry", R"([{"provider":"cli","error":"x"}])", std::nullopt, std::nullopt,
       "tallymeter=not_configured"},
      {"run failed with a message",
       "garbage", Error(std::make_shared<childproc::ExitError>(1, 0, "HTTP 429 slow down")), std::nullopt,
       "tallymeter=rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rows, Rows(ProviderReadinessFromOutput(c.output, c.run_err, c.ctx_err)));
  }

  EXPECT_EQ("beta=ready", Rows({ExactProviderReadinessFromOutput("beta", output, std::nullopt, std::nullopt)}));
  // The sample was read but has no delta, which is no_usage_available. In the two checks after
  // this one the whole run failed, and delta takes over the timeout or the rate limit.
  EXPECT_EQ("delta=no_usage_available",
            Rows({ExactProviderReadinessFromOutput("delta", output, std::nullopt, std::nullopt)}));
  EXPECT_EQ("delta=timeout", Rows({ExactProviderReadinessFromOutput("delta", "", DeadlineExceeded(), std::nullopt)}));
  EXPECT_EQ("delta=rate_limited",
            Rows({ExactProviderReadinessFromOutput(
                "delta", "", Error(std::make_shared<childproc::ExitError>(1, 0, "429")), std::nullopt)}));
}

TEST(SetupProbeRules, SourcesAndFailureDetails) {
  // The two digit strings are 40 and 41 characters long, one on each side of the limit. Letters
  // outside ASCII are refused like a blank inside the text.
  struct Case {
    const char* in;
    const char* want;
  } sources[] = {
      {" OAuth ", "oauth"}, {"web+cookies", "web+cookies"}, {"a b", ""}, {"", ""},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
      {"01234567890123456789012345678901234567890", ""}, {"ünï", ""},
  };
  for (const auto& c : sources) EXPECT_EQ(c.want, SafeProviderSource(c.in)) << c.in;

  const Error exit = Error(std::make_shared<childproc::ExitError>(2, 0, "oops"));
  EXPECT_EQ("", CommandErrorDetail(std::nullopt));
  // The wrapper's prefix stays in front, and the stderr is still found underneath it.
  EXPECT_EQ("run: exit status 2 oops", CommandErrorDetail(Wrap("run", exit)));
  EXPECT_EQ("boom", CommandErrorDetail(NewError("boom")));

  // The kind has to be the whole word after trimming, so "configuration" does not count, and a
  // bare string is not an error object at all.
  EXPECT_TRUE(ErrorKindIsConfig(ParseJSON(R"({"kind":" CONFIG "})").value()));
  EXPECT_FALSE(ErrorKindIsConfig(ParseJSON(R"({"kind":"configuration"})").value()));
  EXPECT_FALSE(ErrorKindIsConfig(ParseJSON(R"("config")").value()));

  // The exit error is passed as well, yet the config entry in the output decides both the status
  // and the detail.
  EXPECT_EQ((std::pair<std::string, std::string>{"config_error", "settings locked"}),
            EngineFailure(R"([{"provider":"x","error":{"kind":"config","message":"settings locked"}}])", exit,
                          std::nullopt));
  EXPECT_EQ((std::pair<std::string, std::string>{"timeout", "context deadline exceeded"}),
            EngineFailure("", DeadlineExceeded(), std::nullopt));
  // Without a run error, the parse error supplies the detail.
  EXPECT_EQ((std::pair<std::string, std::string>{"engine_error", "bad inventory"}),
            EngineFailure("", std::nullopt, NewError("bad inventory")));
}

TEST_F(SetupProbeTest, BinarySource) {
  // The managed case and the one under the home Applications folder hold only if this is the home
  // directory that BinarySource looks up.
  const std::string home = dir_ + "/home";
  const std::string app_dir = dir_ + "/app";
  // Makes app_dir the folder of the running program, which is what "bundled" is measured against.
  Hooks().executable_path = [app_dir]() -> Result<std::string> { return app_dir + "/tallymeter-display"; };
  const std::string managed = runtimepaths::Path(home, "Tallymeter") + "/0.44.1/Tallymeter.app/Contents/Helpers/TallymeterCLI";
  // The second case sets the variable to the managed path and still expects app_managed, which
  // pins the order of the checks. The path with "x" after app_dir is a sibling with the same
  // prefix, and the one with ".." leaves the folder once cleaned, so both fall through to "path".
  struct Case {
    std::string path;
    std::optional<std::string> bin_env;
    const char* want;
  } cases[] = {
      {managed, std::nullopt, "app_managed"},
      {managed, managed, "app_managed"},
      {app_dir + "/tallymeter-cli", std::nullopt, "bundled"},
      {app_dir + "//./tallymeter-cli", std::nullopt, "bundled"},
      {app_dir + "/tallymeter-cli", " " + app_dir + "/./tallymeter-cli ", "override"},
      {app_dir + "x/tallymeter-cli", std::nullopt, "path"},
      {app_dir + "/../tallymeter-cli", std::nullopt, "path"},
      {"/Applications/Tallymeter.app/Contents/Helpers/TallymeterCLI", std::nullopt, "system"},
      {home + "/Applications/Tallymeter.app/Contents/MacOS/Tallymeter", std::nullopt, "system"},
      {"/usr/bin/tallymeter-cli", std::nullopt, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Unset when a case gives no value, because a variable left from the case before could turn a
    // result into "override".
    c.bin_env ? ::setenv(kBinEnv, c.bin_env->c_str(), 1) : ::unsetenv(kBinEnv);
    EXPECT_EQ(c.want, BinarySource(c.path));
  }
}

}  // namespace
}  // namespace glowdeck::tallymeter
