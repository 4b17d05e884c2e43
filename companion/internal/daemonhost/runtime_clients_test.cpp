#include "daemonhost/runtime_clients.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace glowdeck::daemonhost {
namespace {

constexpr char kShellLabel[] = "glowdeck.control-center.runtime";
constexpr char kDefaultLabel[] = "com.tallymeter-display.daemon";
const std::vector<std::string> kOrigins{"http://127.0.0.1:51234/", "http://127.0.0.1:47832"};

// Answers by URL; an unknown URL is a refused connection. Records requests.
struct FakeRuntimes {
  std::map<std::string, httpclient::Response> answers;
  std::vector<std::string> requests;

  void Answer(const std::string& url, int status, std::string body) {
    httpclient::Response res;
    res.status = status;
    res.body = std::move(body);
    answers[url] = res;
  }
  RuntimeClientOptions Options() {
    return {.round_trip = [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      requests.push_back(req.method + " " + req.url + (req.body.empty() ? "" : " " + req.body));
      auto it = answers.find(req.url);
      if (it == answers.end()) return Fail(NewError("dial tcp: connect: connection refused"));
      return it->second;
    }};
  }
};

std::string Health(std::string_view extra, std::string_view owner) {
  return fmt::format(R"({{"ok":true{},"companion":{{"version":"1.0.0","runtime":{{"listenerOwner":"{}"}}}}}})", extra,
                     owner);
}

TEST(OwnerCheck, RejectsOriginsInOrderAndReportsTheLastReason) {
  struct Case {
    int status;
    std::string body;
    std::string expected_label;
    std::string want;  // "" = owned
  };
  const Case cases[] = {
      {200, Health("", kShellLabel), kShellLabel, ""},
      {200, Health(R"(,"displayWriter":true)", ""), kDefaultLabel, ""},
      {200, Health("", ""), "", ""},
      {503, Health("", kShellLabel), kShellLabel, "HTTP 503"},
      {200, "<html>", kShellLabel, "*"},
      {200, R"({"ok":false})", kShellLabel, "runtime health reported not ok"},
      {200, Health(R"(,"displayWriter":false)", kShellLabel), kShellLabel,
       "runtime health reported no display writer"},
      {200, Health("", ""), kShellLabel, "runtime health did not identify its listener owner"},
      {200, Health("", "other.label"), kShellLabel,
       R"(runtime health belongs to "other.label", expected "glowdeck.control-center.runtime")"},
  };
  for (const Case& c : cases) {
    FakeRuntimes fake;
    fake.Answer("http://127.0.0.1:47832/v1/runtime-health", c.status, c.body);
    std::string acted;
    Status st = ForEachOwnedRuntimeOrigin(
        kOrigins, c.expected_label,
        [&](const std::string& origin) {
          acted = origin;
          return Ok();
        },
        fake.Options());
    ASSERT_EQ(2u, fake.requests.size());
    EXPECT_EQ("GET http://127.0.0.1:51234/v1/runtime-health", fake.requests[0]);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().Message();
      EXPECT_EQ("http://127.0.0.1:47832", acted);
    } else {
      ASSERT_FALSE(st) << c.body;
      if (c.want != "*") {
        EXPECT_EQ(c.want, st.error().Message()) << c.body;
      }
      EXPECT_EQ("", acted);
    }
  }
}

TEST(UpdateHold, NoRuntimeMeansNothingToClaim) {
  FakeRuntimes fake;
  EXPECT_TRUE(ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options()));
  // A foreign runtime is no obstacle either, and is not asked for a hold.
  fake.Answer("http://127.0.0.1:47832/v1/runtime-health", 200, Health("", "other.label"));
  EXPECT_TRUE(ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options()));
  for (const auto& r : fake.requests) EXPECT_EQ(std::string::npos, r.find("update-hold")) << r;
}

TEST(UpdateHold, OwnedRuntimeIsAskedAndItsAnswerDecides) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string refusal =
      R"({"ok":false,"error":{"code":"update_in_progress","message":"A Glowdeck update is running."}})";
  const Case cases[] = {
      {200, R"({"ok":true})", ""},
      {409, refusal + "\n",
       "a Glowdeck update or theme install is still running; try again when it has finished (" + refusal + ")"},
      {500, "", "runtime update hold refused with HTTP 500"},
  };
  for (const Case& c : cases) {
    FakeRuntimes fake;
    fake.Answer("http://127.0.0.1:51234/v1/runtime-health", 200, Health("", kShellLabel));
    fake.Answer("http://127.0.0.1:51234/v1/runtime-health/update-hold", c.status, c.body);
    Status st = ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options());
    EXPECT_EQ(c.want, st ? "" : st.error().Message());
    ASSERT_EQ(2u, fake.requests.size());
    EXPECT_EQ("POST http://127.0.0.1:51234/v1/runtime-health/update-hold {}", fake.requests[1]);
  }
}

TEST(UpdateHold, FailedHoldRequestIsAnError) {
  FakeRuntimes fake;
  fake.Answer("http://127.0.0.1:47832/v1/runtime-health", 200, Health("", kShellLabel));
  Status st = ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(0u, st.error().Message().rfind("runtime update hold request failed: ", 0)) << st.error().Message();
}

TEST(BusyAddress, OnlyACompanionStatusCounts) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {200, R"({"ok":true,"companion":{"status":"ready","version":"1.2.3"}})", true},
      {200, R"({"ok":true,"companion":{"status":" ","version":"1.2.3"}})", false},
      {200, R"({"ok":true,"companion":{"status":"ready"}})", false},
      {404, R"({"ok":true,"companion":{"status":"ready","version":"1.2.3"}})", false},
      {302, "", false},
      {200, "hello", false},
  };
  for (const Case& c : cases) {
    FakeRuntimes fake;
    fake.Answer("http://127.0.0.1:47832/v1/status", c.status, c.body);
    EXPECT_EQ(c.want, AddressHostsGlowdeckService("127.0.0.1:47832", fake.Options())) << c.body;
  }
  FakeRuntimes none;
  EXPECT_FALSE(AddressHostsGlowdeckService("127.0.0.1:47832", none.Options()));
}

}  // namespace
}  // namespace glowdeck::daemonhost
