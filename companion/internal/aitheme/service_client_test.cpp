#include "aitheme/service_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "testing/fake_ai_service/fake_ai_service.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::aitheme {
namespace {

using glowdeck::testing::FakeAIService;

TEST(PublicServiceAddressTest, Table) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"104.18.6.192", true},
      {"2606:4700::6810:6c0", true},
      {"2a00:1450:4001:80b::200e", true},
      {"", false},
      {"not-an-ip", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},
      {"224.0.0.251", false},
      {"ff02::1", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"10.0.0.1", false},
      {"172.16.5.4", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"2001:db8::1", false},
      {"64:ff9b::1.2.3.4", false},
      {"64:ff9b:1::5", false},
      {"64:ff9b:2::5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.allowed, IsPublicServiceAddress(c.address)) << c.address;
  }
}

TEST(CheckServiceRequestURLTest, Table) {
  const ServiceEndpoint prod = DefaultServiceEndpoint();
  struct Case {
    std::string url;
    const Error* want;  // null: admitted
  };
  const Case cases[] = {
      {"https://api.openai.com/v1/responses", nullptr},
      {"https://api.openai.com/v1/images/edits", nullptr},
      {"https://api.openai.com/v1/images/generations", nullptr},
      {"https://api.openai.com/v1/models/gpt-image-2", nullptr},
      {"https://api.openai.com/v1/models/gpt-5.6-terra", nullptr},
      {"https://api.openai.com:443/v1/responses", &ErrDestinationRejected()},
      {"https://API.openai.com/v1/responses", &ErrDestinationRejected()},
      {"http://api.openai.com/v1/responses", &ErrDestinationRejected()},
      {"https://user:pw@api.openai.com/v1/responses", &ErrDestinationRejected()},
      {"https://api.openai.com/v1/models/gpt-5.6-terra?x=1", &ErrDestinationRejected()},
      {"https://api.openai.com/v1/responses?", &ErrDestinationRejected()},
      {"https://api.openai.com/v1/responses#frag", &ErrDestinationRejected()},
      {"https://api.openai.com.evil.test/v1/responses", &ErrDestinationRejected()},
      {"https://127.0.0.1/v1/responses", &ErrDestinationRejected()},
      {"https://api.openai.com/v1/models/gpt-4o", &ErrPathRejected()},
      {"https://api.openai.com/v1/models/", &ErrPathRejected()},
      {"https://api.openai.com/v1/responses/", &ErrPathRejected()},
      {"https://api.openai.com/v1/files", &ErrPathRejected()},
      {"https://api.openai.com/v1/images/../responses", &ErrPathRejected()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckServiceRequestURL(c.url, prod);
    if (!c.want) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
  }
}

// An endpoint whose resolver and lower layer only count and record.
struct CountingEndpoint {
  std::atomic<int> lookups{0};
  std::atomic<int> connections{0};
  std::vector<std::string> answer{"104.18.6.192"};
  std::vector<std::string> pinned;

  ServiceEndpoint Make() {
    ServiceEndpoint e = DefaultServiceEndpoint();
    e.resolve = [this](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      ++lookups;
      if (answer.empty()) return Fail(NewError("lookup: no such host"));
      return answer;
    };
    e.round_trip = [this](const httpclient::Request& r) -> Result<httpclient::Response> {
      ++connections;
      pinned = r.pinned_addresses;
      EXPECT_FALSE(r.proxy_from_environment);
      EXPECT_EQ(kServiceConnectTimeout, r.connect_timeout);
      httpclient::Response res;
      res.status = 200;
      return res;
    };
    return e;
  }
};

TEST(ServiceClientTest, RefusalsHappenBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> answer;
    const Error* want;
    int lookups;
    std::string authorization = "Bearer sk-test-key-0123456789";
  };
  const Case cases[] = {
      {"port in host", "https://api.openai.com:443/v1/models/gpt-image-2", {"104.18.6.192"},
       &ErrDestinationRejected(), 0},
      {"query on text path", "https://api.openai.com/v1/models/gpt-5.6-terra?a=b", {"104.18.6.192"},
       &ErrDestinationRejected(), 0},
      {"other model", "https://api.openai.com/v1/models/gpt-4", {"104.18.6.192"}, &ErrPathRejected(), 0},
      {"public and private", "https://api.openai.com/v1/responses", {"2606:4700::6810:6c0", "10.0.0.7"},
       &ErrAddressRejected(), 1},
      {"private first", "https://api.openai.com/v1/responses", {"192.168.0.2", "104.18.6.192"},
       &ErrAddressRejected(), 1},
      {"mapped loopback", "https://api.openai.com/v1/responses", {"::ffff:127.0.0.1"}, &ErrAddressRejected(), 1},
      {"no answer", "https://api.openai.com/v1/responses", {}, &ErrResolutionFailed(), 1},
      // Header text never carries a line of its own.
      {"line break in a header", "https://api.openai.com/v1/responses", {"104.18.6.192"}, &ErrHeaderRejected(), 0,
       "Bearer sk-test\r\nX-Injected: yes"},
      {"line feed in a header", "https://api.openai.com/v1/responses", {"104.18.6.192"}, &ErrHeaderRejected(), 0,
       "Bearer sk-test\nX-Injected: yes"},
      {"nul in a header", "https://api.openai.com/v1/responses", {"104.18.6.192"}, &ErrHeaderRejected(), 0,
       std::string("Bearer sk-test\0x", 16)},
      {"delete in a header", "https://api.openai.com/v1/responses", {"104.18.6.192"}, &ErrHeaderRejected(), 0,
       "Bearer sk-test\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingEndpoint counting;
    counting.answer = c.answer;
    auto client = NewServiceClient(counting.Make());
    httpclient::Request req;
    req.url = c.url;
    req.headers.Set("Authorization", c.authorization);
    auto res = client->Do(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), *c.want)) << res.error().Message();
    EXPECT_EQ(c.lookups, counting.lookups.load());
    EXPECT_EQ(0, counting.connections.load());
  }

  CountingEndpoint ok;
  ok.answer = {"104.18.6.192", "2606:4700::6810:6c0"};
  auto client = NewServiceClient(ok.Make());
  EXPECT_EQ(kServiceRequestTimeout, client->timeout);
  EXPECT_FALSE(client->follow_redirects);
  httpclient::Request req;
  req.url = "https://api.openai.com/v1/responses";
  req.headers.Set("X-Note", "a\ttab is part of a field");
  auto res = client->Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(1, ok.connections.load());
  EXPECT_EQ(ok.answer, ok.pinned);
}

class ServiceClientFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  ServiceEndpoint Endpoint(std::vector<std::string> answer = {"127.0.0.1"}) {
    return fake_.Endpoint(std::move(answer));
  }

  Result<httpclient::Response> Get(const ServiceEndpoint& e, std::string_view path) {
    httpclient::Request req;
    req.url = e.URL(path);
    req.headers.Set("Authorization", "Bearer sk-test-key-0123456789");
    return NewServiceClient(e)->Do(req);
  }

  FakeAIService fake_;
};

TEST_F(ServiceClientFakeTest, ReachesThePinnedAddressDirectlyDespiteProxySettings) {
  glowdeck::testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  glowdeck::testing::ScopedEnv lower_proxy("https_proxy", "http://127.0.0.1:9");
  glowdeck::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  auto res = Get(Endpoint(), "/v1/models/gpt-image-2");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(200, res->status);
  EXPECT_NE(std::string::npos, res->body.find("\"gpt-image-2\""));
  auto log = fake_.Requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("Bearer sk-test-key-0123456789", log[0].authorization);
}

TEST_F(ServiceClientFakeTest, RedirectIsReturnedUnfollowed) {
  fake_.Script("/v1/models/gpt-image-2",
               {.status = 301, .body = "moved", .content_type = "text/plain",
                .location = "https://api.openai.test/v1/models/gpt-5.6-terra"});
  auto res = Get(Endpoint(), "/v1/models/gpt-image-2");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(301, res->status);
  EXPECT_EQ(1u, fake_.RequestCount());
}

TEST_F(ServiceClientFakeTest, FailedConnectionsAndRefusedAddresses) {
  fake_.Stop();
  auto res = Get(Endpoint(), "/v1/responses");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrConnectionFailed())) << res.error().Message();

  // The loopback double under the production address rule: refused.
  ServiceEndpoint strict = Endpoint();
  strict.addressAllowed = IsPublicServiceAddress;
  res = Get(strict, "/v1/responses");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrAddressRejected()));
}

}  // namespace
}  // namespace glowdeck::aitheme
