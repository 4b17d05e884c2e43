/*
 * Runs the hold client against a fake HTTP runtime at two origins, the one named in a temporary
 * endpoint file and the default one. The claim and release tests script the answers to the health
 * check and to the hold POST, make the call, and then read back which POSTs were sent and with
 * what body. A claim must stop at one runtime; a release must reach both.
 */
#include "shell/core/update_hold.hpp"

#include <gtest/gtest.h>

#include "shell/core/runtime_health.hpp"
#include "base/files.hpp"
#include "testing/fake_shell/fake_runtime_http.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

using testing::FakeRuntimeHttp;
using testing::RuntimeHealthBody;

constexpr char kFileOrigin[] = "http://127.0.0.1:40001";
constexpr char kHold[] = "/v1/runtime-health/update-hold";

// An endpoint file naming kFileOrigin; "" when there is none.
struct HoldFixture {
  testing::TempDir dir{"update-hold"};
  FakeRuntimeHttp http;
  std::vector<std::string> logs;
  UpdateHoldClient client;
  explicit HoldFixture(bool with_file = true) {
    std::string endpoint_file;
    if (with_file) {
      endpoint_file = dir / "runtime-endpoint.json";
      EXPECT_TRUE(WriteFilePlain(endpoint_file, R"({"origin":"http://127.0.0.1:40001"})", 0600));
    }
    // Captured by value because the local string is gone when the client calls this. The two hooks
    // below capture the fixture itself, so it must stay where it was built and not be copied.
    client.endpoint_file = [endpoint_file] { return endpoint_file; };
    client.make_client = [this] { return NewHealthClient(http.RoundTrip()); };
    client.log = [this](std::string_view line) { logs.emplace_back(line); };
  }
};

// Joins the two as they stand, so the origin must have no final slash and the path must begin with
// one.
std::string Url(std::string_view origin, std::string_view path) { return std::string(origin) + std::string(path); }

TEST(UpdateHoldTest, ClaimGoesToTheFirstHealthyRuntimeOnly) {
  const std::string healthy = RuntimeHealthBody();
  const std::string foreign = RuntimeHealthBody("1.2.3", "1.0.66", "someone.else");
  const std::string def = kDefaultOrigin;
  const struct {
    const char* name;
    std::string file_health;  // "" when that runtime does not answer
    std::string default_health;
    int hold_status;  // 0: the claim gets no answer
    UpdateHold want;
    std::string claimed_at;  // "" when no claim is sent
    bool logged;
  } cases[] = {
      {"file first", healthy, healthy, 200, UpdateHold::Granted, kFileOrigin, false},
      {"only the default", "", healthy, 200, UpdateHold::Granted, def, false},
      {"other owner skipped", foreign, healthy, 204, UpdateHold::Granted, def, false},
      {"none answers", "", "", 200, UpdateHold::NoRuntime, "", false},
      {"only another owner", foreign, foreign, 200, UpdateHold::NoRuntime, "", false},
      {"busy", healthy, "", 409, UpdateHold::Refused, kFileOrigin, false},
      {"server error", healthy, "", 500, UpdateHold::Refused, kFileOrigin, false},
      {"redirect is a refusal", healthy, "", 302, UpdateHold::Refused, kFileOrigin, false},
      {"no answer", healthy, "", 0, UpdateHold::Refused, kFileOrigin, true},
  };
  // The "other owner skipped" row shows two rules at once: the file's runtime answers its health
  // check with 200 but names another owner, so the claim moves on to the default origin, where 204
  // grants just as 200 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldFixture f;
    if (!c.file_health.empty()) f.http.Answer(Url(kFileOrigin, kHealthPath), 200, c.file_health);
    if (!c.default_health.empty()) f.http.Answer(Url(def, kHealthPath), 200, c.default_health);
    // Both origins can answer a hold, healthy or not, so the health answers alone decide where the
    // claim lands.
    for (const std::string& origin : {std::string(kFileOrigin), def}) {
      // Status 0 makes the fake fail the request with the text as its error, which the log check
      // below looks for.
      if (c.hold_status == 0) {
        f.http.Answer("POST " + Url(origin, kHold), 0, "context deadline exceeded");
      } else {
        // A body that is not JSON does not matter: only the status is read.
        f.http.Answer("POST " + Url(origin, kHold), c.hold_status, "<html>");
      }
    }
    EXPECT_EQ(c.want, f.client.RequestUpdateHold());
    const auto posts = f.http.Posts();
    if (c.claimed_at.empty()) {
      EXPECT_TRUE(posts.empty());
    } else {
      // Comparing the whole list also rules out a second claim, as in the first row, where both
      // runtimes are healthy. The claim is the last request made, so seen.back() is the POST and
      // not a health check.
      EXPECT_EQ(std::vector<std::string>{"POST " + c.claimed_at + kHold + " {}"}, posts);
      EXPECT_EQ("application/json", f.http.seen.back().content_type);
    }
    // A refusal by status, such as 409, is silent; only a missing answer is logged.
    if (c.logged) {
      ASSERT_EQ(1u, f.logs.size());
      EXPECT_TRUE(f.logs[0].starts_with("update hold request failed: ")) << f.logs[0];
      EXPECT_NE(std::string::npos, f.logs[0].find("context deadline exceeded")) << f.logs[0];
    } else {
      EXPECT_TRUE(f.logs.empty());
    }
  }
}

// A runtime that is healthy but never answers the claim costs the shell at
// most the client's limit (the table's "no answer" row is what follows).
TEST(UpdateHoldTest, TheRealClientIsBounded) {
  // Builds the client without sending anything, so the limit is checked without waiting for it.
  const UpdateHoldClient real;
  const httpclient::ClientPtr client = real.make_client();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(std::chrono::duration_cast<Duration>(std::chrono::seconds(5)), client->timeout);
}

TEST(UpdateHoldTest, ReleaseReachesEveryHealthyRuntime) {
  const std::string def = kDefaultOrigin;
  HoldFixture f;
  f.http.Answer(Url(kFileOrigin, kHealthPath), 200, RuntimeHealthBody());
  f.http.Answer(Url(def, kHealthPath), 200, RuntimeHealthBody());
  // The first release fails without an answer; the second is still sent.
  f.http.Answer("POST " + Url(kFileOrigin, kHold), 0, "connection reset by peer");
  f.http.Answer("POST " + Url(def, kHold), 200, R"({"ok":true})");
  f.client.ReleaseUpdateHold();
  EXPECT_EQ((std::vector<std::string>{"POST " + Url(kFileOrigin, kHold) + R"( {"release":true})",
                                      "POST " + Url(def, kHold) + R"( {"release":true})"}),
            f.http.Posts());
  // Unlike a failed claim, a failed release leaves no log line.
  EXPECT_TRUE(f.logs.empty());

  // Nothing healthy: nothing is sent.
  HoldFixture none(false);
  none.client.ReleaseUpdateHold();
  EXPECT_TRUE(none.http.Posts().empty());
}

}  // namespace
}  // namespace glowdeck::shell
