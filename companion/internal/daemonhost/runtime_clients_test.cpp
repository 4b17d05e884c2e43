/*
 * Exercises the runtime HTTP clients against a scripted transport, so no socket is opened. A test
 * fills a FakeRuntimes with answers keyed by full URL, passes its Options() to the client, then
 * checks the returned error text and often the recorded requests. The owner and cable tables
 * answer at the second of two origins and leave the first refused, so their rows also show that a
 * dead origin does not end the search. In those tables the rows follow the order of the client's
 * checks.
 */
#include "daemonhost/runtime_clients.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace glowdeck::daemonhost {
namespace {

constexpr char kShellLabel[] = "glowdeck.control-center.runtime";
// Under this label a runtime that leaves its owner blank still counts as owned; under kShellLabel
// the same answer is turned down.
constexpr char kDefaultLabel[] = "com.tallymeter-display.daemon";
// The first origin ends in a slash and the second does not, so the exact URLs expected below also
// show that the clients join the path without doubling the slash.
const std::vector<std::string> kOrigins{"http://127.0.0.1:51234/", "http://127.0.0.1:47832"};

// Answers by URL; an unknown URL is a refused connection. Records requests.
struct FakeRuntimes {
  // The key must match the whole URL, so a client that builds a slightly different path sees a
  // refused connection instead of the scripted answer.
  std::map<std::string, httpclient::Response> answers;
  std::vector<std::string> requests;

  void Answer(const std::string& url, int status, std::string body) {
    httpclient::Response res;
    res.status = status;
    res.body = std::move(body);
    answers[url] = res;
  }
  // The returned function keeps a pointer to this object, so the fake must stay in place and
  // outlive every client call made with these options.
  RuntimeClientOptions Options() {
    return {.round_trip = [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      // Recorded before the lookup, so refused requests are counted too.
      requests.push_back(req.method + " " + req.url + (req.body.empty() ? "" : " " + req.body));
      auto it = answers.find(req.url);
      if (it == answers.end()) return Fail(NewError("dial tcp: connect: connection refused"));
      return it->second;
    }};
  }
};

// extra is spliced in right after "ok":true and must therefore bring its own leading comma:
// passing ,"displayWriter":false gives {"ok":true,"displayWriter":false,"companion":...}. The
// doubled braces are fmt's escape for literal ones.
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
  // The 503 row carries an otherwise acceptable body, so the HTTP status alone turns it down.
  // Leaving displayWriter out is accepted; only an explicit false is refused. A blank owner passes
  // for the default label and for an empty expected label, but not for the shell label.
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
    // Holds for accepted and rejected rows alike: the refused first origin costs one request, then
    // the second is asked.
    ASSERT_EQ(2u, fake.requests.size());
    EXPECT_EQ("GET http://127.0.0.1:51234/v1/runtime-health", fake.requests[0]);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().Message();
      EXPECT_EQ("http://127.0.0.1:47832", acted);
    } else {
      ASSERT_FALSE(st) << c.body;
      // The text of a decoding failure comes from the JSON reader, so such a row only demands that
      // the call fails.
      if (c.want != "*") {
        EXPECT_EQ(c.want, st.error().Message()) << c.body;
      }
      // The action must not have run on an origin that failed the owner check.
      EXPECT_EQ("", acted);
    }
  }
}

// Both origins refuse the connection here, and the claim still succeeds because no owned runtime
// is there to hold back.
TEST(UpdateHold, NoRuntimeMeansNothingToClaim) {
  FakeRuntimes fake;
  EXPECT_TRUE(ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options()));
  // A foreign runtime is no obstacle either, and is not asked for a hold.
  fake.Answer("http://127.0.0.1:47832/v1/runtime-health", 200, Health("", "other.label"));
  EXPECT_TRUE(ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options()));
  // The list covers both claims above, so neither may have sent the POST.
  for (const auto& r : fake.requests) EXPECT_EQ(std::string::npos, r.find("update-hold")) << r;
}

// The health answer is the same good one in each row; only the reply to the hold request varies.
TEST(UpdateHold, OwnedRuntimeIsAskedAndItsAnswerDecides) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string refusal =
      R"({"ok":false,"error":{"code":"update_in_progress","message":"A Glowdeck update is running."}})";
  // The 409 body is quoted as received apart from its line feed, which must be gone before the
  // closing parenthesis. Other refusals report the status number alone.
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
    // One health check and one POST, even when the hold is refused: once an owned runtime has been
    // found its answer is final, and the second origin is not tried.
    ASSERT_EQ(2u, fake.requests.size());
    EXPECT_EQ("POST http://127.0.0.1:51234/v1/runtime-health/update-hold {}", fake.requests[1]);
  }
}

// Only the health URL is scripted, so the POST itself meets a refused connection. That differs
// from finding no runtime: an owned one has just answered, so the claim must fail.
TEST(UpdateHold, FailedHoldRequestIsAnError) {
  FakeRuntimes fake;
  fake.Answer("http://127.0.0.1:47832/v1/runtime-health", 200, Health("", kShellLabel));
  Status st = ClaimRuntimeUpdateHoldAt(kOrigins, kShellLabel, fake.Options());
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // transport's own wording open.
  EXPECT_EQ(0u, st.error().Message().rfind("runtime update hold request failed: ", 0)) << st.error().Message();
}

// A status answer of a runtime owned by kShellLabel whose device block is
// device (a JSON object text, or "" for none).
std::string StatusBody(std::string_view device, std::string_view owner = kShellLabel) {
  return fmt::format(R"({{"ok":true,"companion":{{"status":"ready","version":"1.0.0","runtime":{{"listenerOwner":"{}"}}}}{}}})",
                     owner, device.empty() ? "" : fmt::format(R"(,"device":{})", device));
}
// The defaults describe a device that passes all the checks, so a row can spoil one property at a
// time. mode is written twice, as networkMode and as transport.mode, which is why the format
// arguments do not follow the parameter order.
std::string CableDevice(std::string_view state = "connected", std::string_view active = "usb",
                        std::string_view mode = "cable", std::string_view id = "gd-7f21") {
  return fmt::format(
      R"({{"deviceId":"{}","connected":true,"connectionState":"{}","networkMode":"{}","board":"esp32-lilygo-t-display-s3",)"
      R"("firmware":"1.9.0","capabilities":{{"display":{{"widthPx":320,"heightPx":170}},)"
      R"("transport":{{"active":"{}","mode":"{}","supported":["usb","wifi"]}}}}}})",
      id, state, mode, active, mode);
}

TEST(LocalCableCapabilities, ReadsTheOwnedRuntimesCableDevice) {
  FakeRuntimes fake;
  // "USB" and "Cable" are accepted in mixed case and come back in lower case below.
  fake.Answer("http://127.0.0.1:47832/v1/status", 200, StatusBody(CableDevice("connected", "USB", "Cable")));
  auto caps = ReadLocalCableCapabilitiesOrigins(kOrigins, kShellLabel, fake.Options());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ((std::vector<std::string>{"GET http://127.0.0.1:51234/v1/status", "GET http://127.0.0.1:47832/v1/status"}),
            fake.requests);
  EXPECT_TRUE(caps->Known);
  // Identity, board and firmware stand beside the capability block in the JSON, not inside it, so
  // the client has to carry them over into the result.
  EXPECT_EQ("gd-7f21", caps->DeviceID);
  EXPECT_EQ("esp32-lilygo-t-display-s3", caps->Board);
  EXPECT_EQ("1.9.0", caps->Firmware);
  EXPECT_EQ("usb", caps->ActiveTransport);
  EXPECT_EQ("cable", caps->ConnectionMode);
}

TEST(LocalCableCapabilities, RejectsStatusAnswersInOrder) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "*": any decoding error
  };
  // The row with ok false names no owner either, which shows that ok is looked at first. A missing
  // device counts as disconnected. A null capability block and an empty one give different errors:
  // not provided versus unknown. The last two rows show that both transport fields must fit, since
  // active "usb" with mode "wifi" is still refused.
  const Case cases[] = {
      {500, StatusBody(CableDevice()), "HTTP 500"},
      {200, "{", "*"},
      {200, StatusBody(R"({"connected":"yes"})"), "*"},
      {200, StatusBody(R"({"connected":true,"capabilities":[1]})"), "*"},
      {200, R"({"ok":false,"device":{"connected":true}})", "companion status reported not ok"},
      {200, StatusBody(CableDevice(), ""), "companion status did not identify its listener owner"},
      {200, StatusBody(CableDevice(), "other.label"),
       R"(companion status belongs to "other.label", expected "glowdeck.control-center.runtime")"},
      {200, StatusBody(""), "companion status reported Cable disconnected"},
      {200, StatusBody(CableDevice("reconnecting")), "companion status reported Cable reconnecting"},
      {200, StatusBody(R"({"deviceId":"gd-7f21","connected":true,"capabilities":null})"),
       "companion status did not provide Cable capabilities"},
      {200, StatusBody(CableDevice("connected", "usb", "cable", " ")),
       "companion status did not provide a Cable device identity"},
      {200, StatusBody(R"({"deviceId":"gd-7f21","connected":true,"capabilities":{}})"),
       "companion status reported unknown Cable capabilities"},
      {200, StatusBody(CableDevice("connected", "wifi", "wifi")), R"(companion status reported transport active="wifi" mode="wifi")"},
      {200, StatusBody(CableDevice("connected", "usb", "wifi")), R"(companion status reported transport active="usb" mode="wifi")"},
  };
  for (const Case& c : cases) {
    FakeRuntimes fake;
    fake.Answer("http://127.0.0.1:47832/v1/status", c.status, c.body);
    auto caps = ReadLocalCableCapabilitiesOrigins(kOrigins, kShellLabel, fake.Options());
    ASSERT_FALSE(caps) << c.body;
    if (c.want != "*") {
      EXPECT_EQ(c.want, caps.error().Message()) << c.body;
    }
  }
}

TEST(LocalCableCapabilities, NoOriginsMeansNoStatus) {
  FakeRuntimes fake;
  auto caps = ReadLocalCableCapabilitiesOrigins({}, kShellLabel, fake.Options());
  ASSERT_FALSE(caps);
  EXPECT_EQ("companion status unavailable", caps.error().Message());
  // The default label accepts a runtime that does not name its owner.
  fake.Answer("http://127.0.0.1:47832/v1/status", 200, StatusBody(CableDevice(), ""));
  // The same body is refused for kShellLabel in the table above.
  EXPECT_TRUE(ReadLocalCableCapabilitiesOrigins(kOrigins, kDefaultLabel, fake.Options()));
}

TEST(BusyAddress, OnlyACompanionStatusCounts) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  // The 404 row repeats the accepted body, so only its status can reject it. A missing version is
  // treated like a blank one.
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
  // A refused connection is a plain false, not an error the caller has to handle.
  EXPECT_FALSE(AddressHostsGlowdeckService("127.0.0.1:47832", none.Options()));
}

}  // namespace
}  // namespace glowdeck::daemonhost
