// The inventory, usage, health and switching operations driven through fake
// command hooks: what runs, with which arguments, and what is cached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/serve_cache.hpp"
#include "tallymeter/settings_file.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::tallymeter {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Drives inventory reads, usage runs, health probes and provider switching without starting a real
// client. The fixture points the environment at a temporary client and settings file and replaces
// the command hooks with Answer, which records every command as a text line and replies from
// members a test can change. Tests call an operation, then compare the recorded lines to see what
// ran and what came from a cache. Since the caches depend on the age of the two files, changing a
// reply alone does not force a new read. In this inventory codex and cursor are enabled and claude
// is not.
constexpr const char* kInventory =
    R"([{"provider":"codex","displayName":"Codex","enabled":true,"defaultEnabled":true},
        {"provider":"claude","displayName":"Claude","enabled":false},
        {"provider":"cursor","displayName":"Cursor","enabled":true}])";

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Backdates a file so the engine stamp takes it as settled.
void Settle(const std::string& path) {
  // Sets access and modification time to one minute ago, well past the 3 s below which a settings
  // file counts as too young to cache against.
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(0, ::utimes(path.c_str(), times)) << path;
}

// Hooks, environment variables and caches belong to the whole process, so the fixture saves the
// first two and restores them afterwards, and clears the inventory and serve caches at both ends.
// A test that touches other shared state has to reset it itself, as the version boundary test
// does.
class InventoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hooks_ = Hooks();
    for (const char* name : {"TALLYMETER_BIN", "XDG_CONFIG_HOME", "GLOWDECK_TALLYMETER_PINNED_VERSION",
                             "TALLYMETER_DISPLAY_TIMEOUT_SECS"}) {
      const char* v = ::getenv(name);
      // Keeps "unset" apart from "set but empty", so TearDown can remove a variable that was not
      // there before.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("GLOWDECK_TALLYMETER_PINNED_VERSION");
    ::unsetenv("TALLYMETER_DISPLAY_TIMEOUT_SECS");

    folder_.emplace("gd-inventory");
    dir_ = folder_->path();
    client_ = dir_ + "/tallymeter-cli";
    // The file has to exist and be executable for the client lookup to accept it. If it were
    // really run it would just exit with 1, so useful answers can come from the hooks alone.
    ASSERT_TRUE(WriteFilePlain(client_, "#!/bin/sh\nexit 1\n", 0755));
    SetEnv("TALLYMETER_BIN", client_);
    SetEnv("XDG_CONFIG_HOME", dir_ + "/config");
    settings_ = dir_ + "/config/Tallymeter/settings.json";
    ASSERT_TRUE(MakeDirs(dir_ + "/config/Tallymeter", 0700));
    ASSERT_TRUE(WriteFilePlain(settings_, "{\"enabled_providers\":[]}\n", 0600));
    // Confirms that the code under test resolves to the very file the tests rewrite and backdate;
    // otherwise the caching checks would be about another file.
    ASSERT_EQ(settings_, SettingsPath());
    // Both files were written a moment ago. Without backdating them, the caches would stay off and
    // the tests that expect a cached answer would fail.
    Settle(client_);
    Settle(settings_);

    ForgetProviderInventory();
    ForgetServeUsage();
    saved_grant_ = GrantClaudeCredentialsHook();
    // Records the grant and succeeds without touching any credentials; the switching tests put
    // their own version in its place.
    GrantClaudeCredentialsHook() = [this]() -> Status {
      Record("grant");
      return Ok();
    };
    Hooks().version = [](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
      return CommandOutcome{"tallymeter-cli v0.30.1\n", std::nullopt};
    };
    // This hook and the usage hook share Answer and differ in the label they record, so a test can
    // tell which route a command took. Inventory reads appear as "settings: config providers" or
    // "usage: config providers", depending on the operation that needed them.
    Hooks().provider_settings = [this](const Context& ctx, Duration t, const std::string& path,
                                       const std::vector<std::string>& args) {
      return Answer("settings", ctx, t, path, args);
    };
    Hooks().usage = [this](const Context& ctx, Duration t, const std::string& path,
                           const std::vector<std::string>& args) { return Answer("usage", ctx, t, path, args); };
  }

  // Puts the process-wide state back before the folder goes, so the environment no longer points
  // into it when it is deleted.
  void TearDown() override {
    Hooks() = saved_hooks_;
    GrantClaudeCredentialsHook() = saved_grant_;
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        SetEnv(name.c_str(), *value);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ForgetProviderInventory();
    ForgetServeUsage();
    folder_.reset();
  }

  // Chooses the reply by the shape of the arguments. In "usage --json --provider codex" the
  // provider id is args[3], hence the check for at least four arguments. Anything unrecognised
  // gets an error, so an unplanned command shows up as a failure.
  CommandOutcome Answer(const std::string& hook, const Context& ctx, Duration timeout, const std::string& path,
                        const std::vector<std::string>& args) {
    EXPECT_EQ(client_, path);
    std::string line = hook + ":";
    for (const auto& a : args) line += " " + a;
    Record(line);
    // Must come before the next check, which takes any other "config" command for a switch and
    // would answer an inventory read with empty output.
    if (args.size() >= 2 && args[0] == "config" && args[1] == "providers") return {inventory_, inventory_err_};
    if (args.size() >= 1 && args[0] == "config") return {"", switch_err_};
    if (args.size() >= 4 && args[0] == "usage") {
      {
        // The lock is confined to this block, so a test's usage_answer_ runs without it and may
        // block or record calls itself.
        std::lock_guard lock(mu_);
        longest_usage_run_ = std::max(longest_usage_run_, timeout);
      }
      if (usage_answer_) return usage_answer_(args[3], ctx);
      return {fmt::format(R"([{{"provider":"{}","primary":{{"usedPercent":5}}}}])", args[3]), std::nullopt};
    }
    return {"", NewError("unexpected command")};
  }

  void Record(const std::string& line) {
    std::lock_guard lock(mu_);
    calls_.push_back(line);
  }
  // Returns the recorded lines and clears them, so each check covers just what ran since the
  // previous one. The lines come back sorted, not in the order they ran, and expected lists must
  // be written sorted too.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    auto out = calls_;
    std::sort(out.begin(), out.end());  // probes run in parallel
    calls_.clear();
    return out;
  }
  // The longest time limit a usage run was given since the last call.
  Duration TakeLongestUsageRun() {
    std::lock_guard lock(mu_);
    // Resets to zero, so a zero result means that no usage run happened since the last call.
    return std::exchange(longest_usage_run_, Duration::zero());
  }

  std::optional<glowdeck::testing::TempDir> folder_;
  std::string dir_, client_, settings_;
  std::string inventory_ = kInventory;
  std::optional<Error> inventory_err_;
  // Reply to every "config" command other than "config providers"; empty means the switch
  // succeeds.
  std::optional<Error> switch_err_;
  // When empty, Answer reports 5 percent for whichever provider was asked. Parallel probes call it
  // without a lock, so a function that keeps state must guard it.
  std::function<CommandOutcome(const std::string& id, const Context&)> usage_answer_;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  Duration longest_usage_run_{};  // guarded by mu_
  CommandHooks saved_hooks_;
  std::function<Status()> saved_grant_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

std::string Ids(const std::vector<ProviderSetting>& settings) {
  std::string out;
  for (const auto& s : settings) out += (out.empty() ? "" : ",") + s.ID;
  return out;
}

// Follows the cache through the states of the settings file: unchanged, rewritten, too young and
// missing. In the last two, two reads must run two commands.
TEST_F(InventoryCommandsTest, InventoryIsCachedPerStateOfTheFiles) {
  auto first = FetchProviderInventory(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ("codex,claude,cursor", Ids(*first));
  EXPECT_EQ(std::vector<std::string>{"settings: config providers"}, TakeCalls());

  // Unchanged files: answered from the cache, for usage runs as well.
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  EXPECT_EQ(std::vector<std::string>{}, TakeCalls());

  // The tool rewrote its settings file: the stamp changes.
  ASSERT_TRUE(WriteFilePlain(settings_, "{\"enabled_providers\":[\"codex\"]}\n", 0600));
  // Backdated again after the rewrite, so the read below tests the changed stamp and not the rule
  // for young files.
  Settle(settings_);
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  EXPECT_EQ(std::vector<std::string>{"settings: config providers"}, TakeCalls());

  // A settings file younger than 3 s disables the cache.
  ASSERT_TRUE(WriteFilePlain(settings_, "{}", 0600));
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  EXPECT_EQ(2u, TakeCalls().size());

  // So does a missing one.
  Settle(settings_);
  fs::remove(settings_);
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  EXPECT_EQ(2u, TakeCalls().size());
}

TEST_F(InventoryCommandsTest, FailedOrUnparsableReadsAreNotCached) {
  inventory_ = "garbage";
  auto bad = FetchProviderInventory(Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ("parse provider inventory: neither JSON nor text inventory", bad.error().Message());
  EXPECT_EQ("unavailable", ProviderSettingsErrorKindOf(bad.error()));

  inventory_ = kInventory;
  // The output is valid here, yet the command's own error decides the result and the inventory is
  // dropped.
  inventory_err_ = NewError("exit status 2");
  auto failed = FetchProviderInventory(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("exit status 2", failed.error().Message());

  inventory_err_.reset();
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  // One command each for the garbage, the failed exit and the good read; a stored failure would
  // have made it fewer.
  EXPECT_EQ(3u, TakeCalls().size()) << "every read ran the command";
}

TEST_F(InventoryCommandsTest, AReadRunningAcrossAForgetDoesNotStore) {
  Hooks().provider_settings = [this](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
    Record("settings: config providers");
    // The read in progress still returns its inventory to the caller but must not store it,
    // because it may predate the switch. The second fetch therefore runs the command again, which
    // gives two calls.
    ForgetProviderInventory();  // a switch lands while the command runs
    return CommandOutcome{inventory_, std::nullopt};
  };
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));
  EXPECT_EQ(2u, TakeCalls().size());
}

TEST_F(InventoryCommandsTest, VersionAndClientFailures) {
  Hooks().version = [](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
    return CommandOutcome{"tallymeter 0.26.9", std::nullopt};
  };
  // A fresh client file keeps the version uncached.
  ASSERT_TRUE(WriteFilePlain(client_, "#!/bin/sh\n", 0755));
  // The plus sign turns each captureless lambda into a plain function pointer, so both have the
  // same type and fit one list.
  for (auto* op : {+[] { return FetchProviderSettings(Context::Background()).error(); },
                   +[] { return FetchProviderInventory(Context::Background()).error(); }}) {
    Error err = op();
    EXPECT_EQ("Tallymeter 0.26.9 is too old; need >= 0.27.0", err.Message());
    EXPECT_EQ("version", ProviderSettingsErrorKindOf(err));
  }
  EXPECT_EQ(std::vector<std::string>{}, TakeCalls()) << "nothing runs for an old client";

  // A folder can carry execute permission and still cannot be run, so it has to be refused. The
  // kind is "unavailable" here, since no version was ever read.
  SetEnv("TALLYMETER_BIN", dir_);
  auto missing = FetchProviderInventory(Context::Background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("TALLYMETER_BIN is not executable: " + dir_, missing.error().Message());
  EXPECT_EQ("unavailable", ProviderSettingsErrorKindOf(missing.error()));
}

// Provider settings need the client at 0.27.0 exactly or newer.
TEST_F(InventoryCommandsTest, ProviderSettingsVersionBoundary) {
  struct Case {
    std::string printed;
    std::string error;  // "" for none
  } cases[] = {
      {"tallymeter 0.26.99", "Tallymeter 0.26.99 is too old; need >= 0.27.0"},
      {"tallymeter 0.27", ""},
      {"tallymeter 0.27.0", ""},
      {"tallymeter 0.27.1", ""},
      {"tallymeter 1.0", ""},
      {"tallymeter 0.9.40", "Tallymeter 0.9.40 is too old; need >= 0.27.0"},
  };
  for (const auto& c : cases) {
    Hooks().version = [printed = c.printed](const Context&, Duration, const std::string&,
                                            const std::vector<std::string>&) {
      return CommandOutcome{printed, std::nullopt};
    };
    // The client file stays the same from row to row, so a remembered version could answer for the
    // next one. Overwriting it makes each row ask its own hook.
    VersionAnswer().Store("", LooseVersion{});
    Status st = CheckProviderSettingsVersion(Context::Background(), client_);
    // Versions compare part by part as numbers: 0.9.40 is older than 0.27.0 because 9 is less than
    // 27, although it would sort later as text.
    EXPECT_EQ(c.error, st ? std::string() : st.error().Message()) << c.printed;
    if (!st) {
      EXPECT_EQ("version", ProviderSettingsErrorKindOf(st.error())) << c.printed;
    }
  }
  // The fixture does not clear the remembered version, so the last row's 0.9.40 is removed here
  // before other tests run.
  VersionAnswer().Store("", LooseVersion{});
}

TEST_F(InventoryCommandsTest, UsageOfAllEnabledProviders) {
  auto r = RunUsageAllEnabled(Context::Background(), seconds(300), client_, {"--web-timeout", "8"});
  ASSERT_FALSE(r.err) << MessageOf(r.err);
  // The separate answers are joined into one array in inventory order, with disabled claude left
  // out.
  EXPECT_EQ(R"([{"provider":"codex","primary":{"usedPercent":5}},{"provider":"cursor","primary":{"usedPercent":5}}])",
            r.out);
  EXPECT_EQ((std::vector<std::string>{"usage: config providers", "usage: usage --json --provider codex --web-timeout 8",
                                      "usage: usage --json --provider cursor --web-timeout 8"}),
            TakeCalls());
  // One hung provider holds the caller for the shared budget at most, not
  // for the 300 s asked for.
  const Duration longest = TakeLongestUsageRun();
  EXPECT_GT(longest, Duration::zero());
  EXPECT_LE(longest, seconds(40));

  inventory_ = R"([{"provider":"codex","enabled":false}])";
  // The files have not changed, so without this the earlier inventory would be served and the new
  // reply would go unread.
  ForgetProviderInventory();
  auto none = RunUsageAllEnabled(Context::Background(), seconds(300), client_, {});
  EXPECT_FALSE(none.err);
  // An inventory with nothing enabled is a valid, empty result. An inventory without any entries
  // is an error, as the next case shows.
  EXPECT_EQ("[]", none.out);

  inventory_ = "[]";
  ForgetProviderInventory();
  auto empty = RunUsageAllEnabled(Context::Background(), seconds(300), client_, {});
  EXPECT_EQ("read provider inventory: provider inventory is empty", MessageOf(empty.err));
  EXPECT_EQ("", empty.out);
}

TEST_F(InventoryCommandsTest, ServeCacheAnswersMarkedContexts) {
  ASSERT_TRUE(StoreServeUsage(
      ServeUsageGeneration(),
      {{"codex", R"({"provider":"codex","source":"serve"})"}, {"cursor", R"({"provider":"cursor","source":"serve"})"}},
      SystemClock().Now(), seconds(120)));
  Context marked = WithServeReading(Context::Background());

  auto usage = RunUsageAllEnabled(marked, seconds(300), client_, {});
  ASSERT_FALSE(usage.err);
  EXPECT_EQ(R"([{"provider":"codex","source":"serve"},{"provider":"cursor","source":"serve"}])", usage.out);
  EXPECT_EQ(std::vector<std::string>{"usage: config providers"}, TakeCalls()) << "no usage command ran";

  auto settings = FetchProviderSettings(marked);
  ASSERT_TRUE(settings.has_value());
  // The stored entry names the provider but holds no usage figures, and that decides the health
  // shown.
  EXPECT_EQ(kHealthNoUsageAvailable, (*settings)[0].Health);
  EXPECT_EQ(std::vector<std::string>{}, TakeCalls()) << "inventory cached, health from the serve cache";

  // Unmarked callers still run the tool.
  ASSERT_FALSE(RunUsageAllEnabled(Context::Background(), seconds(300), client_, {}).err);
  // The inventory is still cached, so the two calls are the usage runs of codex and cursor.
  EXPECT_EQ(2u, TakeCalls().size());
}

TEST_F(InventoryCommandsTest, ProviderSettingsWithHealth) {
  usage_answer_ = [](const std::string& id, const Context&) -> CommandOutcome {
    // Usage and service state are judged apart: codex has figures and counts as healthy while its
    // "major" indicator marks an outage. Its figures are nested under "usage" here, unlike the
    // default reply.
    if (id == "codex") {
      return {R"([{"provider":"codex","usage":{"primary":{"usedPercent":3}},"status":{"indicator":"major"}}])",
              std::nullopt};
    }
    // The bracketed prefix of the error text carries both the health state and the sign-in address
    // that the checks below expect.
    return {R"([{"provider":"cursor","error":"[cursor:browser-sign-in-required https://cursor.example/a] expired"}])",
            std::nullopt};
  };
  auto settings = FetchProviderSettings(Context::Background());
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  ASSERT_EQ(3u, settings->size());
  EXPECT_EQ(kHealthHealthy, (*settings)[0].Health);
  EXPECT_EQ(kServiceOutage, (*settings)[0].Service);
  EXPECT_EQ(kHealthChecking, (*settings)[1].Health) << "disabled providers are not probed";
  EXPECT_EQ(kServiceUnknown, (*settings)[1].Service);
  EXPECT_EQ(kHealthBrowserSignInRequired, (*settings)[2].Health);
  EXPECT_EQ("https://cursor.example/a", (*settings)[2].SignInURL);
  EXPECT_EQ((std::vector<std::string>{"settings: config providers",
                                      "settings: usage --json --provider codex --status --web-timeout 8",
                                      "settings: usage --json --provider cursor --status --web-timeout 8"}),
            TakeCalls());
  const Duration longest = TakeLongestUsageRun();
  EXPECT_GT(longest, Duration::zero());
  EXPECT_LE(longest, seconds(40)) << "health probes share the same budget";
}

TEST_F(InventoryCommandsTest, HealthCommandsOutliveTheCallersDeadline) {
  // The caller's deadline passes while the probe runs, whatever the speed
  // of the machine: the probe itself ends the caller's context that way.
  auto [ctx, end_caller] = WithCancelCause(Context::Background());
  // Shared with probes that may still run after the test body has left.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> command_ctx_done;  // as the first probe saw it after the caller's end
  };
  // Held by shared pointer and captured by value, so a probe that outlives the test body still has
  // valid state to write to.
  auto seen = std::make_shared<Seen>();
  usage_answer_ = [seen, end = end_caller](const std::string& id, const Context& command_ctx) -> CommandOutcome {
    end(DeadlineExceeded());
    {
      std::lock_guard lock(seen->mu);
      // Codex and cursor are probed in parallel, and just the first view is kept. It is taken
      // after the caller's context was ended, so a false value shows that the command has a
      // context of its own.
      if (!seen->command_ctx_done) seen->command_ctx_done = command_ctx.Done();
    }
    seen->cv.notify_all();
    return {fmt::format(R"([{{"provider":"{}","primary":{{"usedPercent":1}}}}])", id), std::nullopt};
  };
  ASSERT_TRUE(FetchProviderInventory(Context::Background()));  // warm the inventory cache
  auto settings = FetchProviderSettings(ctx);
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(ctx.Err() && Is(*ctx.Err(), DeadlineExceeded())) << "the probe never ran";
  {
    // The caller may leave as soon as its deadline passes, before the probe
    // goes on: wait for the probe's own view.
    std::unique_lock lock(seen->mu);
    // The limit turns a probe that never reports into a failure instead of a hang.
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen->command_ctx_done.has_value(); }));
    EXPECT_FALSE(*seen->command_ctx_done) << "the command's context must not end with the caller's deadline";
  }
  // Whether the answer already holds the probe's result depends on who came
  // first; it never holds a failure.
  EXPECT_THAT((*settings)[0].Health, ::testing::AnyOf(kHealthHealthy, kHealthChecking));
}

TEST_F(InventoryCommandsTest, FailedHealthProbeMarksEnabledProvidersUnavailable) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Fills the cache while the context is still alive. The call after cancel() then gets its
  // inventory without running a command, and the health probe is the part that fails.
  ASSERT_TRUE(FetchProviderInventory(ctx));
  TakeCalls();
  cancel();  // ended before any probe could start: no answer at all
  auto settings = FetchProviderSettings(ctx);
  ASSERT_TRUE(settings.has_value()) << "a failed health probe never fails the call";
  EXPECT_EQ(kHealthUnavailable, (*settings)[0].Health);
  EXPECT_EQ(kHealthChecking, (*settings)[1].Health);
  EXPECT_EQ(kHealthUnavailable, (*settings)[2].Health);
}

// Checks which commands a switch runs, the error it returns and what it does to the two caches.
// Claude's grant belongs to enabling it; disabling runs the switch alone.
TEST_F(InventoryCommandsTest, Switching) {
  struct Case {
    const char* name;
    std::string id;
    bool enabled;
    bool grant_fails;
    bool switch_fails;
    std::vector<std::string> want_calls;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"enable claude grants first", "claude", true, false, false, {"grant", "settings: config enable claude"}, ""},
      {"disable claude leaves the flag", "claude", false, false, false, {"settings: config disable claude"}, ""},
      {"failed grant runs no switch", "claude", true, true, false, {"grant"}, "settings file is read-only"},
      {"failed switch", "codex", false, false, true, {"settings: config disable codex"}, "exit status 1"},
      {"ids match exactly", "Claude", true, false, false, {}, "unknown provider"},
  };
  for (const auto& c : cases) {
    // Both caches are filled before each row, so that the checks after the switch can tell a
    // dropped cache from one that was never filled.
    ASSERT_TRUE(FetchProviderInventory(Context::Background()));  // cache the inventory
    ASSERT_TRUE(StoreServeUsage(ServeUsageGeneration(), {{"codex", "{}"}, {"cursor", "{}"}}, SystemClock().Now(),
                                seconds(120)));
    TakeCalls();
    GrantClaudeCredentialsHook() = [&]() -> Status {
      Record("grant");
      if (c.grant_fails) return Fail(NewError("settings file is read-only"));
      return Ok();
    };
    switch_err_ = c.switch_fails ? std::optional<Error>(NewError("exit status 1")) : std::nullopt;

    Status st = SetProviderEnabled(Context::Background(), c.id, c.enabled);
    auto calls = TakeCalls();
    std::sort(calls.begin(), calls.end());
    auto want = c.want_calls;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, calls) << c.name;
    EXPECT_EQ(c.want_err, st ? "" : st.error().Message()) << c.name;
    if (!st) {
      EXPECT_EQ("unavailable", ProviderSettingsErrorKindOf(st.error())) << c.name;
    }

    // A failed grant or a failed switch still drops both caches, because the provider was known.
    // An unknown id leaves them: the serve cache still answers and the next inventory fetch runs
    // no command.
    bool known = c.want_err != "unknown provider";
    std::vector<ProviderSetting> enabled = {ProviderSetting{.ID = "codex", .Enabled = true}};
    EXPECT_EQ(known, !ServeUsageAnswer(WithServeReading(Context::Background()), enabled).has_value())
        << c.name << ": the serve cache is dropped after every switch of a known provider";
    ASSERT_TRUE(FetchProviderInventory(Context::Background()));
    EXPECT_EQ(known ? 1u : 0u, TakeCalls().size()) << c.name << ": the inventory is read again after a switch";
  }
}

// Probed from another thread: try_lock on a mutex the caller holds is
// undefined.
bool HeldElsewhere(std::mutex& mu) {
  // Written by the helper thread and read after join(), which orders the two accesses, so no
  // further locking is needed.
  bool got = false;
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  return !got;
}

TEST_F(InventoryCommandsTest, GrantAndSwitchHoldTheSwitchingLock) {
  bool held_during_grant = false;
  bool held_during_switch = false;
  GrantClaudeCredentialsHook() = [&]() -> Status {
    held_during_grant = HeldElsewhere(ProviderSwitchingLock());
    return Ok();
  };
  Hooks().provider_settings = [&](const Context&, Duration, const std::string&, const std::vector<std::string>& args) {
    // Inventory reads return early, so the flag reflects the lock during the switch command alone.
    if (args[1] == "providers") return CommandOutcome{inventory_, std::nullopt};
    held_during_switch = HeldElsewhere(ProviderSwitchingLock());
    return CommandOutcome{"", std::nullopt};
  };
  ASSERT_TRUE(SetProviderEnabled(Context::Background(), "claude", true));
  EXPECT_TRUE(held_during_grant);
  EXPECT_TRUE(held_during_switch);
  // The lock must be free again once the call returns, or the next switch would block.
  EXPECT_FALSE(HeldElsewhere(ProviderSwitchingLock()));
}

}  // namespace
}  // namespace glowdeck::tallymeter
