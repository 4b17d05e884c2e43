// The usage fetch operations: how every failure maps to a kind, the single
// provider's run limits, and the whole path against the fake client.
#include "tallymeter/fetch.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tallymeter/fake_client_env_test.hpp"
#include "tallymeter/selector.hpp"
#include "tallymeter/settings_file.hpp"

namespace glowdeck::tallymeter {
namespace {

using namespace std::chrono_literals;
using glowdeck::testing::FakeProvider;
using glowdeck::testing::FakeReply;
using glowdeck::testing::FakeTallymeterScenario;

// Tests the three fetch operations from outside, by error kind, message text and returned frames.
// The hook-based fixture answers version and usage commands from its own members, so a test sets a
// member, calls a fetch, and then checks the result or the recorded arguments. The end-to-end
// fixture writes a scenario for the fake client instead and reads back its call log. This
// inventory has codex enabled and claude disabled, so a fetch of all providers has a single
// provider to run.
constexpr const char* kFetchInventory =
    R"([{"provider":"codex","displayName":"Codex","enabled":true},{"provider":"claude","enabled":false}])";

// Runs against hooks: the client path must exist, everything it would print
// comes from the test.
class FetchHooksTest : public FakeClientEnv {
 protected:
  // Sets a state in which every fetch succeeds, so that a test changes just the answer it is
  // about. Version 0.23.0 sits exactly on the accepted minimum. Codex at 40 percent is the one
  // usage answer, whatever provider was asked for.
  void SetUp() override {
    FakeClientEnv::SetUp();
    version_ = "tallymeter-cli v0.23.0";
    inventory_ = {kFetchInventory, std::nullopt};
    usage_ = {R"([{"provider":"codex","primary":{"usedPercent":40}}])", std::nullopt};
    Hooks().version = [this](const Context&, Duration, const std::string&, const std::vector<std::string>&) {
      return CommandOutcome{version_, std::nullopt};
    };
    // Inventory reads and usage runs both arrive through this hook, and a leading "config"
    // argument tells them apart. An inventory read also overwrites last_timeout_ but leaves
    // last_usage_ alone. The lock is needed because the hook may be called from more than one
    // thread.
    Hooks().usage = [this](const Context&, Duration timeout, const std::string&, const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      last_timeout_ = timeout;
      if (args.size() >= 2 && args[0] == "config") return inventory_;
      last_usage_ = args;
      return usage_;
    };
  }


 public:  // set by the table cases
  std::string version_;
  CommandOutcome inventory_;
  CommandOutcome usage_;
  std::mutex mu_;
  Duration last_timeout_{};
  std::vector<std::string> last_usage_;
};

// Each row breaks one thing and states the outcome for all providers and for codex alone. The two
// differ where just one of them depends on the broken part: a timed-out inventory fails the
// combined fetch with "command", while FetchProvider still succeeds.
TEST_F(FetchHooksTest, EveryFailureHasItsKind) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter so that the rows can be captureless lambdas; the members
    // they set are public for that reason.
    std::function<void(FetchHooksTest&)> arrange;
    std::string all_kind;       // FetchAllProviders and FetchFirstFrame
    std::string provider_kind;  // FetchProvider("codex"); "" = succeeds
    std::string all_text;       // "" = not checked
  } cases[] = {
      {"client missing", [](FetchHooksTest& t) { ::setenv(kBinEnv, (t.dir_ + "/nowhere").c_str(), 1); }, "binary",
       "binary", ""},
      {"client too old", [](FetchHooksTest& t) { t.version_ = "tallymeter-cli v0.22.9"; }, "version", "version",
       "Tallymeter 0.22.9 is too old; need >= 0.23"},
      {"version unreadable", [](FetchHooksTest& t) { t.version_ = "no idea"; }, "version", "version", ""},
      {"settings folder unusable",
       [](FetchHooksTest& t) {
         // A plain file stands where the configuration folder should be, so no settings folder can
         // be created below it. The combined fetch fails on that, but the single provider is still
         // expected to answer.
         ASSERT_TRUE(WriteFilePlain(t.dir_ + "/blocker", "", 0600));
         ::setenv("XDG_CONFIG_HOME", (t.dir_ + "/blocker").c_str(), 1);
       },
       "command", "", ""},
      {"inventory timed out", [](FetchHooksTest& t) { t.inventory_ = {"", DeadlineExceeded()}; }, "command",
       "", "run tallymeter usage --json: read provider inventory: context deadline exceeded"},
      {"every provider disabled",
       [](FetchHooksTest& t) { t.inventory_ = {R"([{"provider":"codex","enabled":false}])", std::nullopt}; },
       "no-providers", "", "tallymeter returned no providers"},
      {"tool's own failure report",
       [](FetchHooksTest& t) {
         // An entry whose provider and source are both "cli" speaks for the tool as a whole, so it
         // fails both paths instead of becoming one provider's error frame.
         t.usage_ = {R"([{"provider":"cli","source":"cli","error":"settings unreadable"}])", std::nullopt};
       },
       "command", "command", "tallymeter returned a global cli error"},
      {"entries without any usage", [](FetchHooksTest& t) { t.usage_ = {"[1,2]", std::nullopt}; }, "parse", "parse",
       "unexpected provider payload"},
      {"run failed without output", [](FetchHooksTest& t) { t.usage_ = {"  \n", NewError("exit status 1")}; },
       // An enabled provider's failed run is an error entry of the combined
       // output, so all providers still give frames.
       "", "command", ""},
      {"run failed and printed an empty list",
       [](FetchHooksTest& t) { t.usage_ = {"[]", NewError("exit status 1")}; }, "no-providers", "no-providers",
       "run tallymeter usage --json: exit status 1 (stdout parse error: tallymeter returned no providers)"},
      {"other provider only",
       [](FetchHooksTest& t) { t.usage_ = {R"([{"provider":"claude","primary":{"usedPercent":1}}])", std::nullopt}; },
       "", "no-providers", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a fresh fixture. The framework has already run SetUp once, so the first pass
    // tears that one down, and the last SetUp is matched by the framework's own TearDown. Without
    // this, a row that points the client path at a missing file would make the later rows fail
    // too.
    TearDown();
    SetUp();
    c.arrange(*this);

    auto all = FetchAllProviders(Context::Background());
    auto first = FetchFirstFrame(Context::Background());
    if (c.all_kind.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(all.has_value()) << all.error().Message();
      EXPECT_TRUE(first.has_value());
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(c.all_kind, FetchErrorKindOf(all.error()));
      if (!c.all_text.empty()) {
        EXPECT_EQ(c.all_text, all.error().Message());
      }
      // The first-frame fetch must keep the kind of the combined fetch; its text is not compared.
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(c.all_kind, FetchErrorKindOf(first.error()));
    }
    auto one = FetchProvider(Context::Background(), "codex");
    if (c.provider_kind.empty()) {
      EXPECT_TRUE(one.has_value()) << one.error().Message();
    } else {
      ASSERT_FALSE(one.has_value());
      EXPECT_EQ(c.provider_kind, FetchErrorKindOf(one.error()));
    }
  }
}

TEST_F(FetchHooksTest, ProviderTextsAndSuccessBesideARunError) {
  auto blank = FetchProvider(Context::Background(), " \t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ("parse", FetchErrorKindOf(blank.error()));
  EXPECT_EQ("provider key is empty", blank.error().Message());

  // The key was given as "Codex" but the text says "codex", so the lower-cased key is what gets
  // reported. The deadline error must stay reachable in the chain behind the added text.
  usage_ = {"", DeadlineExceeded()};
  auto failed = FetchProvider(Context::Background(), "Codex");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("run tallymeter usage --provider codex: context deadline exceeded", failed.error().Message());
  EXPECT_TRUE(Is(failed.error(), DeadlineExceeded()));

  usage_ = {R"([{"provider":"claude","primary":{"usedPercent":1}}])", std::nullopt};
  auto other = FetchProvider(Context::Background(), "codex");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ("tallymeter returned no result for requested provider codex", other.error().Message());

  // The provider's figures count even when the run then failed.
  usage_ = {R"([{"provider":"Codex","primary":{"usedPercent":140}}])", NewError("exit status 1")};
  // Matches "codex" against a reported "Codex", so letter case in the output does not matter. The
  // 140 percent comes back as 100.
  auto got = FetchProvider(Context::Background(), "codex");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(100, got->Frame.Session);  // normalised

  // An error without a FetchError and an absent error both give "unknown", so callers need no
  // check of their own. The last check below finds the kind through an outer wrapper.
  EXPECT_EQ("unknown", FetchErrorKindOf(NewError("plain")));
  EXPECT_EQ("unknown", FetchErrorKindOf(std::optional<Error>()));
  const Error bare = NewFetchError(kFetchParse, std::nullopt);
  EXPECT_EQ("fetch error (parse)", bare.Message());
  EXPECT_EQ("parse", FetchErrorKindOf(Wrap("outer", bare)));
}

// Checks how the two timeout settings turn into the limits of one run. The run gets an eighth of
// the overall timeout, kept within 4 to 12 s: 64 / 8 = 8 s passes unchanged, and 96 / 8 = 12 s
// lands exactly on the upper bound. The web timeout defaults to 3 and tolerates surrounding
// spaces.
TEST_F(FetchHooksTest, SingleProviderRunLimits) {
  struct Case {
    const char* timeout_env;  // null = unset
    const char* web_env;
    Duration want_timeout;
    const char* want_web;
  } cases[] = {
      {nullptr, nullptr, 12s, "3"},   // 300 s / 8, lowered to 12 s
      {"16", "1", 4s, "2"},           // 2 s raised to 4 s; web timeout at least 2
      {"64", "20", 8s, "8"},          // within bounds; web timeout at most 8
      {"96", " 5 ", 12s, "5"},
      {"0", "x", 12s, "3"},           // invalid settings count as unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_env ? c.timeout_env : "unset");
    c.timeout_env ? ::setenv(kTimeoutEnv, c.timeout_env, 1) : ::unsetenv(kTimeoutEnv);
    c.web_env ? ::setenv(kWebTimeoutEnv, c.web_env, 1) : ::unsetenv(kWebTimeoutEnv);
    auto got = FetchProvider(Context::Background(), " Codex ");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::lock_guard lock(mu_);
    EXPECT_EQ(c.want_timeout, last_timeout_);
    EXPECT_EQ((std::vector<std::string>{"usage", "--json", "--provider", "codex", "--web-timeout", c.want_web}),
              last_usage_);
  }
}

// Adds no hooks of its own, so these tests are driven by the scenario each one writes.
class FetchEndToEndTest : public FakeClientEnv {};

TEST_F(FetchEndToEndTest, ReadsEnabledProvidersThroughTheClient) {
  Write(FakeTallymeterScenario()
            .Version("tallymeter-cli v0.44.1")
            .Inventory({{"claude", "Claude", true}, {"codex", "Codex", true}, {"gemini", "Gemini", false}})
            .Usage("codex", FakeReply{.stdout_text = R"([{"provider":"codex","primary":{"usedPercent":40}}])"})
            .Usage("claude", FakeReply{.stdout_text = R"([{"provider":"claude","error":"token expired"}])",
                                       .exit_code = 1}));

  auto frames = FetchAllProviders(Context::Background());
  ASSERT_TRUE(frames.has_value()) << frames.error().Message();
  // Gemini is disabled and gives no frame. Claude's run exits with 1 and still yields a stale
  // frame in its inventory position, ahead of codex.
  ASSERT_EQ(2u, frames->size());
  EXPECT_EQ("claude", (*frames)[0].Provider);
  EXPECT_TRUE((*frames)[0].Stale);
  EXPECT_EQ("codex", (*frames)[1].Provider);
  EXPECT_EQ(40, (*frames)[1].Frame.Session);

  // The frame to show is the first usable one.
  auto first = FetchFirstFrame(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ("codex", first->Provider);

  auto one = FetchProvider(Context::Background(), " Codex ");
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(40, one->Frame.Session);

  auto calls = Calls();
  // The combined runs are searched for anywhere in the log, because their order is not part of the
  // contract. The single fetch was made last, so its call must be the last entry, with web timeout
  // 3 instead of 8.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "usage --json --provider claude --web-timeout 8"));
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "usage --json --provider codex --web-timeout 8"));
  EXPECT_EQ("usage --json --provider codex --web-timeout 3", calls.back());
  EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "usage --json --provider gemini --web-timeout 8"));
  // Every run names the bootstrapped settings file, exactly once.
  auto logged = glowdeck::testing::ReadFakeTallymeterLog(dir_ + "/calls.log");
  ASSERT_TRUE(logged.has_value());
  for (const auto& call : *logged) {
    EXPECT_EQ(SettingsPath(), call.config.value_or(""));
    EXPECT_EQ(1, call.config_entries);
  }
}

TEST_F(FetchEndToEndTest, NothingEnabledAndAnOldClient) {
  Write(FakeTallymeterScenario().Version("tallymeter-cli v0.44.1").Inventory({{"codex", "Codex", false}}));
  auto none = FetchFirstFrame(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ("no-providers", FetchErrorKindOf(none.error()));
  EXPECT_TRUE(Is(none.error(), ErrNoProviders()));

  // The second scenario reports another version, so whatever was remembered from the first must go
  // before the client is asked again.
  ForgetCaches();
  Write(FakeTallymeterScenario().Version("Tallymeter 0.22"));
  auto old = FetchAllProviders(Context::Background());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ("version", FetchErrorKindOf(old.error()));
  EXPECT_EQ("Tallymeter 0.22 is too old; need >= 0.23", old.error().Message());
}

}  // namespace
}  // namespace glowdeck::tallymeter
