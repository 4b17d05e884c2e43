#include "transport/wifi_target.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <vector>

#include "transport/wifi_transport.hpp"

namespace glowdeck::transport {
namespace {

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NormalizeWiFiTarget, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {"192.168.1.40", "http://192.168.1.40", nullptr},
      {"  192.168.1.40/?token=abc  ", "http://192.168.1.40", nullptr},
      {"HTTP://192.168.1.40/base//?token=abc#frag", "http://192.168.1.40/base", nullptr},
      {"https://glowdeck.local:8443/", "https://glowdeck.local:8443", nullptr},
      {"http://user:pw@192.168.1.40:81/x/", "http://user:pw@192.168.1.40:81/x", nullptr},
      {"ftp://192.168.1.40", nullptr, R"(unsupported wifi target scheme "ftp")"},
      {"http://", nullptr, "wifi target host required"},
      {" \t ", nullptr, "wifi target required, for example http://192.168.178.123"},
      {"192.168.1.40:port", nullptr,
       R"(parse wifi target: parse "http://192.168.1.40:port": invalid port ":port" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeWiFiTarget(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(c.error, got.error().Message());
    }
  }
}

TEST(WiFiTargetFromInput, SplitsTheTokenOffTheAddress) {
  struct Case {
    const char* in;
    const char* fallback;
    DeviceTarget want;
  };
  const Case cases[] = {
      {"192.168.1.40/?token=a%2Fb+c&x=1#f", "from-env", {"http://192.168.1.40", "a/b c"}},
      {" 192.168.1.40/ ", " from-env ", {"http://192.168.1.40", "from-env"}},
      {"192.168.1.40?token=+", "", {"http://192.168.1.40", ""}},
      // Left for the request to refuse with its own message.
      {" ftp://192.168.1.40 ", "", {"ftp://192.168.1.40", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, WiFiTargetFromInput(c.in, c.fallback));
  }
}

TEST(DeviceAuthToken, FromTheTargetOnly) {
  EXPECT_EQ("abc", DeviceAuthTokenFromTarget(" 192.168.1.40?token=+abc+&token=second "));
  EXPECT_EQ("", DeviceAuthTokenFromTarget("192.168.1.40"));
  EXPECT_EQ("", DeviceAuthTokenFromTarget(""));
  EXPECT_EQ("", DeviceAuthTokenFromTarget("http://bad host/?token=abc"));
  // Splitting a typed target never looks at the environment.
  ScopedEnv env(kDeviceTokenEnv, "env-token");
  EXPECT_EQ(DeviceTarget{"http://192.168.1.40"}, WiFiTargetFromInput("192.168.1.40"));
}

// The header comes from the record alone: not from a query left in the base,
// not from the environment.
TEST(ApplyDeviceAuth, SetsTheRecordsTokenOnly) {
  ScopedEnv env(kDeviceTokenEnv, "env-token");
  httpclient::Request req;
  ApplyDeviceAuth(req, {"http://192.168.1.40/?token=in-url", ""});
  EXPECT_FALSE(req.headers.Has(kDeviceTokenHeader));
  ApplyDeviceAuth(req, {"http://192.168.1.40", "own"});
  EXPECT_EQ("own", req.headers.Get(kDeviceTokenHeader).value_or(""));
}

// Every request of the transport, for a target without a token whose base
// still has one in its query, under a set environment token: no request
// line carries the query and no request carries a token.
TEST(WiFiTransportTargets, NoTokenButTheRecordsReachesTheDevice) {
  ScopedEnv env(kDeviceTokenEnv, "env-token");
  std::vector<httpclient::Request> seen;
  auto client = std::make_shared<httpclient::Client>();
  client->timeout = std::chrono::seconds(5);
  client->round_trip = [&](const httpclient::Request& r) -> Result<httpclient::Response> {
    seen.push_back(r);
    if (r.url.find("/api/pair") != std::string::npos) {
      return httpclient::Response{.status = 200, .body = R"({"ok":true,"token":"new"})"};
    }
    return httpclient::Response{.status = 200, .body = R"({"assets":[]})"};
  };
  WiFiTransport wifi(client);
  wifi.sleep = [](const Context&, Duration) { return Ok(); };
  const DeviceTarget target{"http://192.0.2.7/?token=in-url", ""};
  (void)wifi.DeviceCapabilities(target);
  ASSERT_TRUE(wifi.SendLine(target, "{}"));
  ASSERT_TRUE(wifi.DeviceHealth(target));
  ASSERT_TRUE(wifi.DeviceAssets(target));
  ASSERT_TRUE(wifi.UploadAsset(target, "a.gif", "", "GIF"));
  ASSERT_TRUE(wifi.DeleteAsset(target, "a.gif"));
  ASSERT_TRUE(wifi.ActivateStoredTheme(target, "a.json"));
  ASSERT_TRUE(wifi.ActivateScreensaver(target, "a.json"));
  ASSERT_TRUE(wifi.PairDevice(target));
  ASSERT_EQ(10u, seen.size());  // the upload lists the assets first
  for (const auto& r : seen) {
    SCOPED_TRACE(r.method + " " + r.url);
    EXPECT_TRUE(r.url.starts_with("http://192.0.2.7/"));
    EXPECT_EQ(std::string::npos, r.url.find("in-url"));
    EXPECT_FALSE(r.headers.Has(kDeviceTokenHeader));
  }
}

}  // namespace
}  // namespace glowdeck::transport
