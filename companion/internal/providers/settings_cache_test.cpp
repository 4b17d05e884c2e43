/*
 * Checks how long provider settings stay cached, how health reaches them in the background, and
 * what the usage route gets while they are locked. A typical test takes one listing and lets its
 * refresh finish, then changes a fake's answer, advances the fake clock by 11 s and lists again. A
 * listing returns before its refresh ends, so assertions on refreshed health need
 * WaitForBackgroundTasks first, or a closed health gate when the state before the refresh matters.
 * The filter for usage answers and the rule on service start times are tested on plain values.
 */
#include <future>

#include "providers/service_test_support.hpp"
#include "tallymeter/provider_inventory.hpp"

namespace glowdeck::providers {
namespace {

using std::chrono::seconds;

// A health probe's answer for one provider.
ProviderSetting Probed(std::string id, bool enabled, std::string health) {
  ProviderSetting s = Setting(std::move(id), enabled, std::move(health));
  s.Service = tallymeter::kServiceOperational;
  return s;
}

class SettingsCacheTest : public ProvidersFixture {
 protected:
  SettingsCacheTest() {
    // The inventory reports checking throughout, while the probe answers differently for codex and
    // claude, so an assertion on either shows whether the probe's result has arrived.
    SetInventory({Setting("codex", true), Setting("claude", true), Setting("cursor", false)});
    SetHealth(SettingsList{Probed("codex", true, "healthy"), Probed("claude", true, "auth_required"),
                           Probed("cursor", false, "checking")});
  }
  Result<SettingsList> List() { return providers_.CachedProviderSettings(Context::Background()); }
};

TEST_F(SettingsCacheTest, ListingsWithinTenSecondsRunTheToolOnce) {
  // Keeps the first refresh running across the next listings, which is what the single-refresh
  // rule needs to be seen.
  healthGate_.Close();
  ASSERT_TRUE(List());
  clock_.Advance(seconds(5));
  ASSERT_TRUE(List());
  EXPECT_EQ(1, inventoryRuns_.load());
  // The refresh runs as a background task and may not have reached the probe yet, so the test
  // waits for it to enter.
  ASSERT_TRUE(healthGate_.AwaitEntered(1));

  clock_.Advance(seconds(6));  // 11 s after the first
  ASSERT_TRUE(List());
  EXPECT_EQ(2, inventoryRuns_.load());
  EXPECT_EQ(1, healthGate_.entered()) << "the refresh still runs, so no second one starts";

  healthGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ("healthy/operational", HealthOf("codex"));
  // The refresh ended at 11 s on the test's clock and stamped the rows anew, so they are outdated
  // only after another 11 s, at 22 s.
  clock_.Advance(seconds(11));
  ASSERT_TRUE(List());
  EXPECT_EQ(3, inventoryRuns_.load());
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ(2, healthRuns_.load()) << "none ran, so the read starts one";
}

TEST_F(SettingsCacheTest, AfterForgettingTheNextListingReadsAgain) {
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  providers_.ForgetProviderPreferences();
  EXPECT_EQ(1, forgets_.load()) << "the usage tool's own inventory answer goes too";
  // One second is well within the fresh span, so only the cleared stamp can cause the second read.
  clock_.Advance(seconds(1));
  Result<SettingsList> again = List();
  ASSERT_TRUE(again);
  EXPECT_EQ(2, inventoryRuns_.load());
  EXPECT_EQ("healthy", (*again)[0].Health) << "the cached health carries over";
}

TEST_F(SettingsCacheTest, HealthCarriesOverOnlyWhileTheOnOffStateStays) {
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  // Holds the second refresh, so the assertions see what the listing itself carried over and not a
  // new probe result.
  healthGate_.Close();
  // Covers the four cases in one listing: codex unchanged, claude turned off, cursor turned on and
  // gemini new.
  SetInventory({Setting("codex", true), Setting("claude", false), Setting("cursor", true), Setting("gemini", true)});
  clock_.Advance(seconds(11));
  ASSERT_TRUE(List());
  EXPECT_EQ("healthy/operational", HealthOf("codex"));
  EXPECT_EQ("checking/unknown", HealthOf("cursor")) << "turned on in the tool itself";
  EXPECT_EQ("checking/unknown", HealthOf("gemini")) << "new";
  // Its earlier auth_required is lost, because claude went from on to off.
  EXPECT_EQ("checking/unknown", HealthOf("claude"));
}

TEST_F(SettingsCacheTest, ARefreshThatReturnsAfterAToggleChangesNothing) {
  healthGate_.Close();
  ASSERT_TRUE(List());
  ASSERT_TRUE(healthGate_.AwaitEntered(1));
  // Raises the revision while the probe is held, so the answer belongs to an older revision and is
  // dropped for every row, not just for claude.
  providers_.BumpProviderRevision("claude");
  healthGate_.Open();
  providers_.WaitForBackgroundTasks();
  EXPECT_EQ("checking/unknown", HealthOf("codex"));
  EXPECT_EQ("checking/unknown", HealthOf("claude"));
}

TEST_F(SettingsCacheTest, AFailedRefreshMarksProvidersUnavailableExceptUnderAnExactCheck) {
  SetInventory({Setting("codex", true), Setting("claude", true), Setting("gemini", true), Setting("cursor", false)});
  SetHealth(SettingsList{Probed("codex", true, "healthy"), Probed("claude", true, "healthy"),
                         Probed("gemini", true, "auth_required")});
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  const Time stamped = providers_.CachedSettingsState().second;
  // Marked before the next listing on purpose: the mark raises the revision, so a refresh already
  // under way would be discarded whole and the failure would reach no row.
  ASSERT_TRUE(providers_.MarkExactProviderChecking("claude", 0));

  SetHealth(Fail(NewError("tool gone")));
  clock_.Advance(seconds(11));
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  // Only the health changes on a failure; the service state from the last good probe remains.
  EXPECT_EQ("unavailable/operational", HealthOf("codex"));
  EXPECT_EQ("checking/unknown", HealthOf("claude")) << "its exact check decides";
  EXPECT_EQ("auth_required/operational", HealthOf("gemini")) << "only healthy and checking providers turn unavailable";
  EXPECT_EQ("checking/unknown", HealthOf("cursor")) << "off";
  EXPECT_LT(stamped, providers_.CachedSettingsState().second) << "the listing restamped; the failure did not";
}

TEST_F(SettingsCacheTest, AFailedReadLeavesTheCacheAsItWas) {
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  const auto before = providers_.CachedSettingsState();
  // Swapped after the background tasks have ended, since Providers reads its hooks without a lock.
  providers_.deps.loadInventory = [](const Context&) -> Result<SettingsList> {
    return Fail(tallymeter::NewProviderSettingsError(tallymeter::kSettingsVersion, NewError("too old")));
  };
  clock_.Advance(seconds(11));
  Result<SettingsList> failed = List();
  ASSERT_FALSE(failed);
  EXPECT_EQ("provider_preferences_update_required", PreferencesReadError(failed.error()).code);
  // Compares the stamp as well as the rows: a failed read must not make old rows look fresh.
  EXPECT_EQ(before, providers_.CachedSettingsState());
  EXPECT_EQ("preferences_unavailable", PreferencesReadError(NewError("no client")).code);
}

TEST_F(SettingsCacheTest, NoReaderAtAll) {
  // Both must go, because load alone would still serve as the fallback reader.
  providers_.deps.load = nullptr;
  providers_.deps.loadInventory = nullptr;
  Result<SettingsList> failed = List();
  ASSERT_FALSE(failed);
  EXPECT_EQ("provider preference reader unavailable", failed.error().Message());
}

TEST_F(SettingsCacheTest, TheUsageInventoryNeverWaitsForTheSettingsLock) {
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  std::unique_lock held = providers_.HoldSettingsLock();  // a slow on/off write
  auto from_usage_route = [&] {
    // Runs on a thread of its own because this one owns the settings lock, and trying a std::mutex
    // that the same thread already holds is undefined.
    return std::async(std::launch::async, [&] { return providers_.ProviderInventoryForUsage(Context::Background()); })
        .get();
  };
  // The first listing filled this copy through CacheProviderInventory, so the tool is not run
  // again.
  EXPECT_EQ(3u, from_usage_route().size()) << "the inventory copy is fresh";
  EXPECT_EQ(1, inventoryRuns_.load());

  // Outdates the inventory copy, so the route has to ask the tool, which now fails.
  clock_.Advance(seconds(11));
  providers_.deps.loadInventory = [this](const Context& ctx) -> Result<SettingsList> {
    ++inventoryRuns_;
    std::lock_guard lock(mu_);
    inventoryDeadline_ = ctx.Remaining();
    return Fail(NewError("still busy"));
  };
  EXPECT_EQ(3u, from_usage_route().size()) << "the older copy when the tool fails";
  EXPECT_EQ(2, inventoryRuns_.load());
  ASSERT_TRUE(inventoryDeadline_);
  // An upper bound and not an exact value, as part of the limit may have run off before the fake
  // reads it.
  EXPECT_LE(*inventoryDeadline_, kUsageInventoryWait);
}

TEST_F(SettingsCacheTest, ReleasingAnExactCheckThatIsNotRunningChangesNothing) {
  ASSERT_TRUE(List());
  providers_.WaitForBackgroundTasks();
  const uint64_t revision = providers_.SettingsRevision();
  providers_.ReleaseExactChecking("codex");
  EXPECT_EQ(revision, providers_.SettingsRevision());
  ASSERT_TRUE(providers_.MarkExactProviderChecking("codex", 0));
  EXPECT_EQ(1, providers_.ExactChecking("codex"));
  providers_.ReleaseExactChecking("codex");
  EXPECT_EQ(0, providers_.ExactChecking("codex"));
  // The mark and its release raise the revision by one each; the unmatched release at the start
  // added nothing.
  EXPECT_EQ(revision + 2, providers_.SettingsRevision());
}

TEST(FilterDisabledProviders, KeepsTurnedOnProviders) {
  UsageResponse answer;
  answer.CurrentProvider = "b";
  answer.UsageMode = "used";
  // The provider to be dropped, b, is the current one and names another mode than a, so the
  // current provider and the mode must both change.
  answer.Providers = {UsageProviderInfo{.ID = "a", .UsageMode = "remaining", .TokenUsageReady = true},
                      UsageProviderInfo{.ID = "b", .UsageMode = "used"}};
  EXPECT_EQ(answer, FilterDisabledProviders({}, answer)) << "an unreadable tool hides nothing";

  UsageResponse narrowed = FilterDisabledProviders({Setting("a", true), Setting("b", false)}, answer);
  ASSERT_EQ(1u, narrowed.Providers.size());
  EXPECT_EQ("a", narrowed.Providers[0].ID);
  EXPECT_EQ("a", narrowed.CurrentProvider);
  EXPECT_EQ("remaining", narrowed.UsageMode);
  EXPECT_TRUE(narrowed.TokenUsageReady) << "judged again on the kept providers";
}

TEST_F(SettingsCacheTest, UsageServiceStartedAfter) {
  const Time now = clock_.Now();
  const Time t = now - seconds(60);
  // Each refused case breaks one condition. The service started 180 s ago is compared with a time
  // 200 s ago, so it did start afterwards and only its age rules it out.
  struct Case {
    const char* name;
    tallymeter::DashboardServeInfo info;
    Time after;
    bool want;
  } cases[] = {
      {"started 10 s ago, after t", {.Running = true, .StartedAt = now - seconds(10)}, t, true},
      {"started 3 minutes ago", {.Running = true, .StartedAt = now - seconds(180)}, now - seconds(200), false},
      {"started before t", {.Running = true, .StartedAt = t - seconds(1)}, t, false},
      {"not running", {.Running = false, .StartedAt = now - seconds(10)}, t, false},
      {"zero t", {.Running = true, .StartedAt = now - seconds(10)}, Time{}, false},
  };
  for (const auto& c : cases) {
    // The hook refers to the loop's c and is replaced on each round and after the loop, so it is
    // never called with a case that is gone.
    providers_.deps.usageServiceInfo = [&] { return c.info; };
    EXPECT_EQ(c.want, providers_.UsageServiceStartedAfter(now, c.after)) << c.name;
  }
  providers_.deps.usageServiceInfo = nullptr;
  EXPECT_FALSE(providers_.UsageServiceStartedAfter(now, t));
}

}  // namespace
}  // namespace glowdeck::providers
