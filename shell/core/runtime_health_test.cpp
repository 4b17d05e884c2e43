/*
 * Exercises the health verdicts, the lighter owner test, the candidate list and the readiness wait
 * without a network or real waiting. FakeRuntime supplies the round trip beneath a client from
 * NewHealthClient, so URL building, status handling and parsing are the production ones, and it
 * records what was asked. HealthBody builds an answer that passes by default, and the cases spoil
 * parts of it. CountedWait replaces clock and sleep, so a deadline is reached by counting.
 */
#include "shell/core/runtime_health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

// These values match the defaults of HealthBody, so an untouched body passes.
const HealthExpectation kExpected{"1.2.3", "1.0.66", "40011006844"};

// The arguments are pasted in as raw JSON: a string value brings its own quotes, and null or a
// wrong type can be given as it is. app is the inside of an object without its braces, which lets
// a case drop, repeat or add keys.
std::string HealthBody(std::string_view ok = "true", std::string_view version = "\"1.2.3\"",
                       std::string_view app = R"("version":"1.0.66","build":"40011006844","installedInApplications":true)",
                       std::string_view owner = "\"glowdeck.control-center.runtime\"") {
  // displayWriter, pid and the version inside runtime are not read, so the passing case also shows
  // that extra keys are ignored.
  return fmt::format(R"({{"ok":{},"displayWriter":true,"companion":{{"version":{},"app":{{{}}},)"
                     R"("runtime":{{"version":"x","listenerOwner":{},"pid":7}}}}}})",
                     ok, version, app, owner);
}

// A round trip that answers from a table of URL -> (status, body) and
// records the URLs asked for.
struct FakeRuntime {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> asked;

  // The returned function holds this, so the FakeRuntime must outlive the calls of a client made
  // from it.
  httpclient::RoundTripFunc RoundTrip() {
    return [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      std::lock_guard lock(mu);
      asked.push_back(req.method + " " + req.url);
      auto it = answers.find(req.url);
      // A URL without an entry behaves like a refused connection.
      if (it == answers.end()) return Fail(NewError("dial tcp 127.0.0.1: connect: connection refused"));
      httpclient::Response resp;
      resp.status = it->second.first;
      resp.body = it->second.second;
      return resp;
    };
  }
};

constexpr char kDefaultHealth[] = "http://127.0.0.1:47832/v1/runtime-health";

// Runs one full check against a fresh fake at the default origin and flattens the outcome to text,
// so a table can compare it.
std::string Verdict(int status, const std::string& body) {
  FakeRuntime rt;
  rt.answers[kDefaultHealth] = {status, body};
  auto client = NewHealthClient(rt.RoundTrip());
  auto verdict = CheckRuntimeHealth(*client, *ParseUrl(kDefaultOrigin), kExpected);
  return verdict ? "pass" : verdict.error().Message();
}

// The cases pin the order of the checks as well as the texts: a 599 with a good body fails on the
// status, and version 0.9 with another owner fails on the version.
TEST(RuntimeHealthTest, VerdictForEachStep) {
  const std::string app_ok = R"("version":"1.0.66","build":"40011006844","installedInApplications":true)";
  // In the case with ok twice, substr(1) drops the opening brace of a good body and the new prefix
  // puts a false ok before its true one. A reader keeping the last value would let it pass, so the
  // repeat itself must fail.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string verdict;  // exact, or a prefix ending in "..."
  } cases[] = {
      {"passes", 200, HealthBody(), "pass"},
      {"405", 405, "{}", "HTTP 405 Method Not Allowed"},
      {"unregistered status", 599, HealthBody(), "HTTP 599 <unknown status code>"},
      {"redirect is an answer", 302, HealthBody(), "HTTP 302 Found"},
      {"not JSON", 200, "<html>", "read runtime health: ..."},
      {"not an object", 200, "[1]", "read runtime health: the answer is not a JSON object"},
      {"build missing", 200, HealthBody("true", "\"1.2.3\"", R"("version":"1.0.66","installedInApplications":true)"),
       "read runtime health: key companion.app.build is missing"},
      {"null version", 200, HealthBody("true", "null"), "read runtime health: key companion.version is not a string"},
      {"ok as text", 200, HealthBody("\"true\""), "read runtime health: key ok is not a boolean"},
      {"flag as text", 200,
       HealthBody("true", "\"1.2.3\"", R"("version":"1.0.66","build":"40011006844","installedInApplications":"true")"),
       "read runtime health: key companion.app.installedInApplications is not a boolean"},
      {"owner null", 200, HealthBody("true", "\"1.2.3\"", app_ok, "null"),
       "read runtime health: key companion.runtime.listenerOwner is not a string"},
      {"ok twice", 200, R"({"ok":false,)" + HealthBody().substr(1), "read runtime health: key ok is given twice"},
      {"app version twice", 200, HealthBody("true", "\"1.2.3\"", R"("version":"9",)" + app_ok),
       "read runtime health: key companion.app.version is given twice"},
      {"unlisted key twice", 200, HealthBody("true", "\"1.2.3\"", R"("path":"a","path":"b",)" + app_ok), "pass"},
      {"extra keys everywhere", 200,
       R"({"x":[{"ok":1}],"ok":true,"companion":{"y":null,"version":"1.2.3","app":{"z":{},"version":"1.0.66",)"
       R"("build":"40011006844","installedInApplications":true},"runtime":{"listenerOwner":"glowdeck.control-center.runtime","w":[]}}})",
       "pass"},
      {"not ok", 200, HealthBody("false"), "runtime reports not ok"},
      {"other version", 200, HealthBody("true", "\"0.0.0\""), "runtime version 0.0.0 != 1.2.3"},
      {"version not trimmed", 200, HealthBody("true", "\"1.2.3 \""), "runtime version 1.2.3  != 1.2.3"},
      {"version before owner", 200, HealthBody("true", "\"0.9\"", app_ok, "\"com.tallymeter-display.daemon\""),
       "runtime version 0.9 != 1.2.3"},
      {"other app version", 200,
       HealthBody("true", "\"1.2.3\"", R"("version":"1.0.65","build":"40011006844","installedInApplications":true)"),
       "runtime registered for app 1.0.65+40011006844, this shell is 1.0.66+40011006844"},
      {"other build", 200,
       HealthBody("true", "\"1.2.3\"", R"("version":"1.0.66","build":"1","installedInApplications":true)"),
       "runtime registered for app 1.0.66+1, this shell is 1.0.66+40011006844"},
      {"not beside the shell", 200,
       HealthBody("true", "\"1.2.3\"", R"("version":"1.0.66","build":"40011006844","installedInApplications":false)"),
       "runtime does not run next to the shell"},
      {"other owner", 200, HealthBody("true", "\"1.2.3\"", app_ok, "\"com.tallymeter-display.daemon\""),
       "runtime is owned by com.tallymeter-display.daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Verdict(c.status, c.body);
    // What follows the prefix is the JSON library's own wording, so only the text before the three
    // dots is compared.
    if (c.verdict.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.verdict.substr(0, c.verdict.size() - 3))) << got;
    } else {
      EXPECT_EQ(c.verdict, got);
    }
  }
}

// With an empty table the call itself fails, and the client's message, with method and URL in
// front, must arrive unchanged as the verdict.
TEST(RuntimeHealthTest, CallFailureAndTheRequestSent) {
  FakeRuntime rt;
  auto client = NewHealthClient(rt.RoundTrip());
  // The origin's own path, query and fragment are replaced by the health path.
  auto verdict = CheckRuntimeHealth(*client, *ParseUrl("http://127.0.0.1:5555/some/path?q#f"), kExpected);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(R"(Get "http://127.0.0.1:5555/v1/runtime-health": dial tcp 127.0.0.1: connect: connection refused)",
            verdict.error().Message());
  EXPECT_EQ(std::vector<std::string>{"GET http://127.0.0.1:5555/v1/runtime-health"}, rt.asked);
}

// The first case has ok false, another version and installedInApplications false, yet counts as
// healthy because the owner matches. The third has the right owner but no build, and fails because
// the whole answer is then unreadable.
TEST(RuntimeHealthTest, FindHealthyRuntimeJudgesOnlyTheOwner) {
  const auto app_ok = R"("version":"1.0.66","build":"40011006844","installedInApplications":false)";
  const struct {
    int status;
    std::string body;
    bool healthy;
  } cases[] = {
      {200, HealthBody("false", "\"0.0.1\"", app_ok), true},
      {200, HealthBody("true", "\"1.2.3\"", app_ok, "\"other\""), false},
      {200, HealthBody("true", "\"1.2.3\"", R"("version":"1.0.66","installedInApplications":false)"), false},
      {500, HealthBody(), false},
  };
  for (const auto& c : cases) {
    FakeRuntime rt;
    rt.answers[kDefaultHealth] = {c.status, c.body};
    EXPECT_EQ(c.healthy, FindHealthyRuntime(*NewHealthClient(rt.RoundTrip()), *ParseUrl(kDefaultOrigin))) << c.body;
  }
}

// An unusable origin must leave the default as the sole candidate; a usable one comes first with
// the default behind it. Expected strings are Href forms, hence the trailing slash where the file
// has none.
TEST(RuntimeHealthTest, EndpointFileCases) {
  testing::TempDir dir("shell-endpoint");
  const std::string file = dir / "runtime-endpoint.json";
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> candidates;
  } cases[] = {
      {"none", nullptr, {"http://127.0.0.1:47832/"}},
      {"another port", R"({"origin":"http://127.0.0.1:50123","pid":42})",
       {"http://127.0.0.1:50123/", "http://127.0.0.1:47832/"}},
      {"the default itself", R"({"origin":"http://127.0.0.1:47832","pid":42})", {"http://127.0.0.1:47832/"}},
      {"the default with a slash", R"({"origin":"http://127.0.0.1:47832/"})", {"http://127.0.0.1:47832/"}},
      {"localhost", R"({"origin":"http://localhost:50123"})", {"http://127.0.0.1:47832/"}},
      {"https", R"({"origin":"https://127.0.0.1:50123"})", {"http://127.0.0.1:47832/"}},
      {"other loopback address", R"({"origin":"http://127.0.0.2:50123"})", {"http://127.0.0.1:47832/"}},
      {"numeric origin", R"({"origin":50123})", {"http://127.0.0.1:47832/"}},
      {"no origin", R"({"pid":42})", {"http://127.0.0.1:47832/"}},
      {"not JSON", "http://127.0.0.1:50123", {"http://127.0.0.1:47832/"}},
      {"not a URL", R"({"origin":"http://127.0.0.1:99999"})", {"http://127.0.0.1:47832/"}},
      {"with a path", R"({"origin":"http://127.0.0.1:50123/x/y?z"})",
       {"http://127.0.0.1:50123/x/y?z", "http://127.0.0.1:47832/"}},
      {"hex address that parses to 127.0.0.1", R"({"origin":"http://0x7f.0.0.1:50123"})",
       {"http://127.0.0.1:50123/", "http://127.0.0.1:47832/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    // The file of the previous case was removed just above, so a case with nullptr really runs
    // without one.
    if (c.content) {
      ASSERT_TRUE(WriteFileAtomic(file, c.content));
    }
    std::vector<std::string> got;
    for (const Url& u : EndpointCandidates(file)) got.push_back(u.Href());
    EXPECT_EQ(c.candidates, got);
  }
  // No home, so no endpoint file at all.
  EXPECT_EQ(1u, EndpointCandidates("").size());
}

// The wait on a counted clock: every sleep moves it on by its length.
struct CountedWait {
  // Requests do not move this clock, so the number of passes follows from the limit and the poll
  // period alone.
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::function<void()> on_sleep;
  // The clock and sleep functions capture this object, which therefore has to stay in place and
  // outlive the returned wait.
  ReadinessWait Wait(std::string file, httpclient::RoundTripFunc rt) {
    ReadinessWait w;
    w.now = [this] { return now; };
    w.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      now += d;
      // Called after the count has gone up, so a hook sees 1 during the first sleep.
      if (on_sleep) on_sleep();
    };
    w.endpoint_file = [file] { return file; };
    w.make_client = [rt] { return NewHealthClient(rt); };
    return w;
  }
};

TEST(RuntimeHealthTest, WaitUntilReadyGivesUpAfterTheDeadlineWithTheLastVerdict) {
  testing::TempDir dir("shell-wait");
  FakeRuntime rt;
  CountedWait clock;
  // none.json is not created, so each pass has the default origin as its one candidate and asked
  // counts the passes. At 7.5 s the deadline is still ahead, so the wait sleeps to 8 s and makes
  // that pass before it gives up.
  auto got = clock.Wait(dir / "none.json", rt.RoundTrip()).WaitUntilReady(kExpected, std::chrono::seconds(8));
  ASSERT_FALSE(got);
  EXPECT_EQ(
      "the Companion did not become ready: http://127.0.0.1:47832/: Get \"http://127.0.0.1:47832/v1/runtime-health\": "
      "dial tcp 127.0.0.1: connect: connection refused",
      got.error().Message());
  // Passes at 0, 0.5, ..., 8 s: 17 passes, 16 sleeps of 500 ms.
  EXPECT_EQ(16, clock.sleeps);
  EXPECT_EQ(17u, rt.asked.size());
}

TEST(RuntimeHealthTest, WaitUntilReadyFollowsAChangedEndpointFile) {
  testing::TempDir dir("shell-wait");
  const std::string file = dir / "runtime-endpoint.json";
  FakeRuntime rt;
  // The default origin answers, but with the wrong version, so it keeps failing and the wait can
  // succeed only through the new file.
  rt.answers["http://127.0.0.1:47832/v1/runtime-health"] = {200, HealthBody("true", "\"0.0.0\"")};
  rt.answers["http://127.0.0.1:50999/v1/runtime-health"] = {200, HealthBody()};
  CountedWait clock;
  clock.on_sleep = [&] {
    // The passes at 0 and 0.5 s fail and the file appears during the second sleep. The pass at 1 s
    // reads it and tries its origin first, so the wait ends after two sleeps.
    if (clock.sleeps == 2) {
      ASSERT_TRUE(WriteFileAtomic(file, R"({"origin":"http://127.0.0.1:50999","pid":1})"));
    }
  };
  auto got = clock.Wait(file, rt.RoundTrip()).WaitUntilReady(kExpected, std::chrono::seconds(35));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ("http://127.0.0.1:50999/", got->Href());
  EXPECT_EQ(2, clock.sleeps);
}

TEST(RuntimeHealthTest, WaitUntilReadyAlwaysMakesAFirstPass) {
  testing::TempDir dir("shell-wait");
  FakeRuntime rt;
  rt.answers[kDefaultHealth] = {200, HealthBody()};
  CountedWait clock;
  // A limit of 0 makes the deadline equal to the first reading of the clock, so a check placed
  // before the pass would give up without asking.
  auto got = clock.Wait(dir / "none.json", rt.RoundTrip()).WaitUntilReady(kExpected, std::chrono::seconds(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(0, clock.sleeps);
}

}  // namespace
}  // namespace glowdeck::shell
