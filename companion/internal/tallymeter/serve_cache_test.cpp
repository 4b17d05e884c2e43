/*
 * Exercises the cache against a fake clock, so ages are exact and no test has to wait. The fixture
 * holds the clock, a cache that reads it and a marked context; tests store entries, move the clock
 * or forget, and compare the answer text. The context mark is tested on its own, without the
 * fixture.
 */
#include "tallymeter/serve_cache.hpp"

#include <gtest/gtest.h>

#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::tallymeter {
namespace {

using std::chrono::seconds;

// Sets the two fields that Answer reads, the id and the enabled flag.
ProviderSetting CachedSetting(std::string id, bool enabled) {
  ProviderSetting s;
  s.ID = std::move(id);
  s.Enabled = enabled;
  return s;
}

class ServeCacheTest : public ::testing::Test {
 protected:
  // The cache calls back into clock_, which is declared before cache_ and therefore destroyed
  // after it.
  ServeCacheTest() : cache_([this] { return clock_.Now(); }) {}

  void StoreNow(ServeUsageCache::Entries entries, Duration ttl = seconds(120)) {
    // Uses the generation of this moment, so the store is expected to succeed. A failed ASSERT
    // leaves this helper but does not by itself end the calling test.
    ASSERT_TRUE(cache_.Store(cache_.Generation(), std::move(entries), clock_.Now(), ttl));
  }
  std::string AnswerOr(const Context& ctx, const std::vector<ProviderSetting>& settings) {
    auto a = cache_.Answer(ctx, settings);
    // The marker is not JSON, so a miss cannot be mistaken for an answer.
    return a ? *a : "<miss>";
  }

  glowdeck::testing::FakeClock clock_;
  ServeUsageCache cache_;
  Context marked_ = WithServeReading(Context::Background());
};

TEST(ServeReadingMark, OnlyMarkedContextsAndTheirChildrenCarryIt) {
  Context plain = Context::Background();
  EXPECT_FALSE(UsesServeReading(plain));
  Context marked = WithServeReading(plain);
  EXPECT_TRUE(UsesServeReading(marked));
  // A derived context must keep the mark, otherwise adding a timeout to a marked read would bypass
  // the cache.
  auto [child, cancel] = WithTimeout(marked, seconds(5));
  EXPECT_TRUE(UsesServeReading(child));
  cancel();
}

TEST_F(ServeCacheTest, AnswersEnabledProvidersInSettingsOrder) {
  StoreNow({{"codex", R"({"provider":"codex"})"}, {"claude", R"({"provider":"claude"})"}});

  struct Case {
    const char* name;
    std::vector<ProviderSetting> settings;
    bool marked;
    std::string want;
  };
  // Lookup is by exact id, so a difference in case or a leading blank misses although the entry
  // exists. One missing enabled entry voids the whole answer, while a disabled provider is left
  // out.
  const std::vector<Case> cases = {
      {"disabled skipped", {CachedSetting("codex", true), CachedSetting("claude", false)}, true, R"([{"provider":"codex"}])"},
      {"settings order",
       {CachedSetting("claude", true), CachedSetting("codex", true)},
       true,
       R"([{"provider":"claude"},{"provider":"codex"}])"},
      {"one enabled entry missing", {CachedSetting("codex", true), CachedSetting("gemini", true)}, true, "<miss>"},
      {"unmarked context", {CachedSetting("codex", true)}, false, "<miss>"},
      {"nothing enabled", {CachedSetting("codex", false), CachedSetting("claude", false)}, true, "<miss>"},
      {"no settings", {}, true, "<miss>"},
      {"id differs in case only", {CachedSetting("Codex", true)}, true, "<miss>"},
      {"id with blanks", {CachedSetting(" codex", true)}, true, "<miss>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, AnswerOr(c.marked ? marked_ : Context::Background(), c.settings)) << c.name;
  }
}

TEST_F(ServeCacheTest, EntriesExpireAfterTheirTimeToLive) {
  StoreNow({{"codex", "{}"}}, seconds(120));
  std::vector<ProviderSetting> settings = {CachedSetting("codex", true)};
  clock_.Advance(seconds(120));
  EXPECT_EQ("[{}]", AnswerOr(marked_, settings)) << "exactly at the ttl is still fresh";
  // The age is now 121 s against a ttl of 120 s.
  clock_.Advance(seconds(1));
  EXPECT_EQ("<miss>", AnswerOr(marked_, settings));
}

TEST_F(ServeCacheTest, StoreStampedInTheFutureMissesUntilThen) {
  // The age starts at -10 s, which misses, and reaches 0 after the clock moves 10 s, which is
  // fresh.
  ASSERT_TRUE(cache_.Store(cache_.Generation(), {{"codex", "{}"}}, clock_.Now() + seconds(10), seconds(120)));
  std::vector<ProviderSetting> settings = {CachedSetting("codex", true)};
  EXPECT_EQ("<miss>", AnswerOr(marked_, settings));
  clock_.Advance(seconds(10));
  EXPECT_EQ("[{}]", AnswerOr(marked_, settings));
}

TEST_F(ServeCacheTest, ForgetDuringAFetchDiscardsThatFetchesStore) {
  std::vector<ProviderSetting> settings = {CachedSetting("codex", true)};
  StoreNow({{"codex", "{}"}});
  // Taken before Forget, as a running fetch would hold it.
  uint64_t before_fetch = cache_.Generation();
  cache_.Forget();
  EXPECT_EQ("<miss>", AnswerOr(marked_, settings)) << "forget empties at once";
  EXPECT_GT(cache_.Generation(), before_fetch);

  // The refused store must leave the cache empty, which the next check confirms.
  EXPECT_FALSE(cache_.Store(before_fetch, {{"codex", R"({"stale":true})"}}, clock_.Now(), seconds(120)));
  EXPECT_EQ("<miss>", AnswerOr(marked_, settings));

  // A fetch that starts after the forget stores normally.
  EXPECT_TRUE(cache_.Store(cache_.Generation(), {{"codex", "{}"}}, clock_.Now(), seconds(120)));
  EXPECT_EQ("[{}]", AnswerOr(marked_, settings));
}

TEST_F(ServeCacheTest, StoreReplacesAllEntriesAtOnce) {
  StoreNow({{"codex", "{}"}, {"claude", "{}"}});
  // Store does not change the generation, so a second one succeeds without a Forget. The new map
  // replaces the old one, so codex is gone rather than merged in.
  StoreNow({{"gemini", "{}"}});
  EXPECT_EQ("<miss>", AnswerOr(marked_, {CachedSetting("codex", true)}));
  EXPECT_EQ("[{}]", AnswerOr(marked_, {CachedSetting("gemini", true)}));
}

}  // namespace
}  // namespace glowdeck::tallymeter
