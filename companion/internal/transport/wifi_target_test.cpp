#include "transport/wifi_target.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(NormalizeWiFiTargetWithToken, KeepsOnlyTheTargetsOwnToken) {
  ScopedEnv env(kDeviceTokenEnv, "from-env");
  auto got = NormalizeWiFiTargetWithToken("192.168.1.40/?token=a%2Fb+c&x=1#f");
  ASSERT_TRUE(got);
  EXPECT_EQ("http://192.168.1.40?token=a%2Fb+c", *got);
  got = NormalizeWiFiTargetWithToken("192.168.1.40/");
  ASSERT_TRUE(got);
  EXPECT_EQ("http://192.168.1.40", *got);
}

TEST(DeviceAuthToken, FromTargetThenEnvironment) {
  EXPECT_EQ("abc", DeviceAuthTokenFromTarget(" 192.168.1.40?token=+abc+&token=second "));
  EXPECT_EQ("", DeviceAuthTokenFromTarget("192.168.1.40"));
  EXPECT_EQ("", DeviceAuthTokenFromTarget(""));
  EXPECT_EQ("", DeviceAuthTokenFromTarget("http://bad host/?token=abc"));
  {
    ScopedEnv env(kDeviceTokenEnv, "  env-token ");
    EXPECT_EQ("env-token", DeviceAuthTokenForTarget("192.168.1.40"));
    EXPECT_EQ("own", DeviceAuthTokenForTarget("192.168.1.40?token=own"));
    httpclient::Request req;
    ApplyDeviceAuth(req, "192.168.1.40");
    EXPECT_EQ("env-token", req.headers.Get(kDeviceTokenHeader).value_or(""));
  }
  ScopedEnv blank(kDeviceTokenEnv, " ");
  httpclient::Request req;
  ApplyDeviceAuth(req, "192.168.1.40");
  EXPECT_FALSE(req.headers.Has(kDeviceTokenHeader));
}

}  // namespace
}  // namespace glowdeck::transport
