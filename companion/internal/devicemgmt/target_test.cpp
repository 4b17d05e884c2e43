#include "devicemgmt/target.hpp"

#include <gtest/gtest.h>

#include "httpclient/url.hpp"

namespace glowdeck::devicemgmt {
namespace {

TEST(NormalizeTarget, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  192.168.1.20/  ", "http://192.168.1.20"},
      {"http://192.168.1.20/x//#top", "http://192.168.1.20/x"},
      {"", ""},
      {" \t ", ""},
      {"HTTPS://Glowdeck.Local:8443/", "https://Glowdeck.Local:8443"},
      {"http://u:p@192.168.1.20/?token=abc", "http://u:p@192.168.1.20?token=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, NormalizeTarget(c.in)) << c.in;
}

TEST(NormalizeExplicitDeviceTarget, AcceptsHostsAndPorts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "http://192.168.1.20"},
      {" 192.168.1.20/ ", "http://192.168.1.20"},
      {"HTTPS://192.168.1.20:8443/", "https://192.168.1.20:8443"},
      {"http://192.168.1.20:1", "http://192.168.1.20:1"},
      {"192.168.1.20:65535", "http://192.168.1.20:65535"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeExplicitDeviceTarget(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(c.want, *got) << c.in;
  }
}

TEST(NormalizeExplicitDeviceTarget, RefusesAnythingButAHost) {
  struct Case {
    const char* in;
    const char* offending;  // the text the error carries
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"ftp://192.168.1.20", "ftp://192.168.1.20"},
      {"http://user:pass@192.168.1.20", "http://user:pass@192.168.1.20"},
      {"user@192.168.1.20", "http://user@192.168.1.20"},
      {"http://192.168.1.20/api", "http://192.168.1.20/api"},
      {"192.168.1.20?token=abc", "http://192.168.1.20?token=abc"},
      {"192.168.1.20/?", "http://192.168.1.20/?"},
      {"192.168.1.20#top", "http://192.168.1.20#top"},
      {"192.168.1.20:0", "http://192.168.1.20:0"},
      {"192.168.1.20:65536", "http://192.168.1.20:65536"},
      {"192.168.1.20:", "http://192.168.1.20:"},
      {"http://:80", "http://:80"},
      {"mailto:x@y", "http://mailto:x@y"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeExplicitDeviceTarget(c.in);
    ASSERT_FALSE(got) << c.in << " -> " << *got;
    const auto* e = As<InvalidTargetError>(got.error());
    ASSERT_NE(nullptr, e) << c.in;
    EXPECT_EQ(c.offending, e->Target) << c.in;
    EXPECT_EQ("invalid Glowdeck target", got.error().Message());
  }
}

TEST(ValidExplicitTargetPort, Rule) {
  EXPECT_TRUE(ValidExplicitTargetPort("192.168.1.20"));
  EXPECT_TRUE(ValidExplicitTargetPort("192.168.1.20:80"));
  EXPECT_TRUE(ValidExplicitTargetPort("[::1]"));
  EXPECT_FALSE(ValidExplicitTargetPort("192.168.1.20:"));
  EXPECT_FALSE(ValidExplicitTargetPort("192.168.1.20:0"));
  EXPECT_FALSE(ValidExplicitTargetPort("192.168.1.20:+80"));
  EXPECT_FALSE(ValidExplicitTargetPort("192.168.1.20:99999999999"));
}

TEST(PublicTarget, DropsUserInfoAndSecretsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pass@192.168.1.20/", "http://192.168.1.20"},
      {"", ""},
      {"192.168.1.20/?token=s3cret", "http://192.168.1.20"},
      {"192.168.1.20/?TOKEN=s3cret&mode=x&Secret=y&key=z&auth=w", "http://192.168.1.20?mode=x"},
      {"192.168.1.20?%74oken=s3cret", "http://192.168.1.20"},
      {"192.168.1.20?mode=x", "http://192.168.1.20?mode=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, PublicTarget(c.in)) << c.in;
  EXPECT_TRUE(SamePublicTarget("192.168.1.20/", "http://u@192.168.1.20"));
}

TEST(Endpoint, PathAfterTheBaseAndNeverTheQuery) {
  EXPECT_EQ("http://192.168.1.20/hello", Endpoint("192.168.1.20/", "/hello"));
  EXPECT_EQ("http://192.168.1.20/base/health", Endpoint("192.168.1.20/base/", "/health"));
  EXPECT_EQ("http://192.168.1.20/hello", Endpoint("192.168.1.20/?token=s3cret", "/hello"));
}

TEST(TargetWithToken, SetsTheOneTokenValue) {
  auto got = TargetWithToken("192.168.1.20", "  tok en ");
  auto url = httpclient::ParseURL(got);
  ASSERT_TRUE(url);
  EXPECT_EQ("192.168.1.20", url->host);
  auto q = httpclient::ParseQuery(url->raw_query);
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ("token", q[0].first);
  EXPECT_EQ("tok en", q[0].second);
  EXPECT_EQ("http://192.168.1.20", TargetWithToken("192.168.1.20/", "  "));
  EXPECT_EQ("", TargetWithToken("", "tok"));
  EXPECT_EQ("http://192.168.1.20?token=new", TargetWithToken("192.168.1.20?token=old", "new"));
}

TEST(ApplyDeviceToken, HeaderOnlyForATokenAndReplacing) {
  httpclient::Request req;
  ApplyDeviceToken(req, "  ");
  EXPECT_FALSE(req.headers.Has(kDeviceTokenHeader));
  req.headers.Set(kDeviceTokenHeader, "old");
  ApplyDeviceToken(req, " new ");
  EXPECT_EQ("new", req.headers.Get("x-glowdeck-token"));
  EXPECT_EQ(1u, req.headers.entries().size());
}

TEST(DeviceProbeKey, TargetNulToken) {
  EXPECT_EQ(std::string("http://192.168.1.20\0tok", 23), DeviceProbeKey("192.168.1.20/", " tok "));
  EXPECT_NE(DeviceProbeKey("192.168.1.20", "a"), DeviceProbeKey("192.168.1.20", "b"));
}

}  // namespace
}  // namespace glowdeck::devicemgmt
