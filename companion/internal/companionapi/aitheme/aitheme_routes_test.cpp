/*
 * Tests the guard, the dispatcher and the key routes of the AI theme server. The guard table calls
 * GuardRefusal directly on hand-built requests; the remaining tests go through a server harness
 * whose AI service is a local fake and whose durable key store is a sealed file in a temporary
 * directory. Call sends a request and checks that the answer does not contain the good key,
 * Capabilities shows the key state, the fake's log shows what reached the service, and KeyFile
 * shows what would survive a restart. Replacing the harness while keeping the durable store plays
 * the part of a restart.
 */
#include "companionapi/aitheme/aitheme_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "aitheme/secrets.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "companionapi/server_test_support.hpp"
#include "testing/fake_ai_service/fake_ai_service.hpp"

namespace glowdeck::companionapi {
namespace {

using glowdeck::testing::FakeAIService;
using Headers = std::map<std::string, std::string>;

constexpr const char* kCapabilities = "/v1/ai-theme/capabilities";
constexpr const char* kCredential = "/v1/ai-theme/providers/openai/credential";
constexpr const char* kVerify = "/v1/ai-theme/providers/openai/verify";
// 22 bytes, inside the accepted 16 to 512. Call searches answers for this exact text, so a test
// that uses another key gets no leak check for it.
const std::string kGoodKey = "sk-user-key-0123456789";

// JSONString escapes the key, so a line break in it arrives as valid JSON and meets the handler's
// key checks instead of failing in the parser.
std::string KeyBody(std::string_view key) { return R"({"apiKey":)" + JSONString(key) + "}"; }

TEST(AIThemeGuardTest, Table) {
  AIThemeServer strict(nullptr, aitheme::DefaultServiceEndpoint(), false);
  AIThemeServer dev(nullptr, aitheme::DefaultServiceEndpoint(), true);
  struct Case {
    const char* name;
    Headers headers;
    const char* want;  // "" passes
    bool dev_origins = false;
  };
  // The cases vary the name, the port, the scheme and the sending page. A refused name gives
  // local_access_required; once the name passes, a missing or unequal origin gives
  // origin_not_allowed. "plain client" shows that a loopback Host with no browser header beside it
  // is not enough.
  const Case cases[] = {
      {"own origin", {{"Host", "127.0.0.1:47832"}, {"Origin", "http://127.0.0.1:47832"}}, ""},
      {"localhost upper case", {{"Host", " LOCALHOST:47832 "}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"ipv6 loopback", {{"Host", "[::1]:47832"}, {"Origin", "http://[::1]:47832"}}, ""},
      {"ipv6 loopback other origin", {{"Host", "[::1]:47832"}, {"Origin", "http://127.0.0.1:47832"}},
       "origin_not_allowed"},
      {"loopback without port", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}, ""},
      {"other loopback address", {{"Host", "127.0.0.2:47832"}, {"Origin", "http://127.0.0.2:47832"}},
       "local_access_required"},
      {"lan address", {{"Host", "192.168.1.20:47832"}, {"Sec-Fetch-Site", "same-origin"}}, "local_access_required"},
      {"foreign name", {{"Host", "evil.test:47832"}, {"Origin", "http://evil.test:47832"}}, "local_access_required"},
      {"no host", {{"Sec-Fetch-Site", "same-origin"}}, "local_access_required"},
      {"origin by other name", {{"Host", "127.0.0.1:47832"}, {"Origin", "http://localhost:47832"}},
       "origin_not_allowed"},
      {"origin other port", {{"Host", "127.0.0.1:47832"}, {"Origin", "http://127.0.0.1:47833"}},
       "origin_not_allowed"},
      {"origin https", {{"Host", "127.0.0.1:47832"}, {"Origin", "https://127.0.0.1:47832"}}, "origin_not_allowed"},
      {"sec-fetch-site any case", {{"Host", "127.0.0.1:47832"}, {"Sec-Fetch-Site", " Same-Origin "}}, ""},
      {"sec-fetch-site cross", {{"Host", "127.0.0.1:47832"}, {"Sec-Fetch-Site", "cross-site"}},
       "origin_not_allowed"},
      {"origin beats sec-fetch-site",
       {{"Host", "127.0.0.1:47832"}, {"Origin", "http://other.test"}, {"Sec-Fetch-Site", "same-origin"}},
       "origin_not_allowed"},
      {"referer control center",
       {{"Host", "127.0.0.1:47832"}, {"Referer", "http://127.0.0.1:47832/control-center/"}}, ""},
      {"referer other path", {{"Host", "127.0.0.1:47832"}, {"Referer", "http://127.0.0.1:47832/v1/status"}},
       "origin_not_allowed"},
      {"referer other host",
       {{"Host", "127.0.0.1:47832"}, {"Referer", "http://localhost:47832/control-center/"}}, "origin_not_allowed"},
      {"plain client", {{"Host", "127.0.0.1:47832"}}, "origin_not_allowed"},
      {"dev origin off", {{"Host", "127.0.0.1:47832"}, {"Origin", "http://localhost:3000"}}, "origin_not_allowed"},
      {"dev origin on", {{"Host", "127.0.0.1:47832"}, {"Origin", "http://localhost:3000"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No socket is involved: the head is filled in by hand, which also lets Host carry spaces and
    // capitals.
    httpserver::HttpRequest http;
    http.method = "GET";
    http.path = kCapabilities;
    for (const auto& [k, v] : c.headers) http.headers.emplace(k, v);
    Request req(http, std::string());
    EXPECT_EQ(c.want, (c.dev_origins ? dev : strict).GuardRefusal(req));
  }
  EXPECT_TRUE(AIThemeEnvBool(" TRUE "));
  EXPECT_TRUE(AIThemeEnvBool("1"));
  EXPECT_FALSE(AIThemeEnvBool("yes"));
  EXPECT_FALSE(AIThemeEnvBool(""));
}

// One server, one fake AI service and one durable key store per test. The member order matters at
// the end: harness_ is declared last and destroyed first, so the server is gone before the hook
// and the fake it calls, and the key directory, declared first, is removed last.
class AIThemeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must run before MakeHarness asks it for its endpoint.
    ASSERT_TRUE(fake_.Start());
    durable_ = MakeDurable();
    harness_ = MakeHarness();
  }

  aitheme::SecretStorePtr MakeDurable() {
    return std::make_shared<aitheme::ProtectedFileSecrets>(
        keys_.Join("root"), std::make_shared<dataprotect::KeyFileProtector>(keys_.Join("protect/key")));
  }

  std::unique_ptr<testsupport::ServerHarness> MakeHarness() {
    aitheme::ServiceEndpoint e = fake_.Endpoint();
    // Wraps the real HTTP round trip so that a test can act just before a request leaves. The hook
    // is looked up at each call, so setting before_request_ after the harness was built still
    // takes effect.
    e.round_trip = [this](const httpclient::Request& r) {
      if (before_request_) before_request_();
      return httpclient::CurlRoundTrip(r);
    };
    Options o;
    o.AIThemeService = std::make_shared<const aitheme::ServiceEndpoint>(std::move(e));
    // durable_ outlives the harness, so a second MakeHarness starts with whatever key the first
    // one left there.
    o.AIThemeSecrets = durable_;
    return std::make_unique<testsupport::ServerHarness>(false, std::move(o));
  }

  // The default header is what gets a request past the guard without an Origin. Passing other
  // headers replaces it, so a test that sets Host must add it again to get past the origin check.
  Response Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                Headers headers = {{"Sec-Fetch-Site", "same-origin"}}) {
    Response r = harness_->Call(method, path, std::move(body), std::move(headers));
    EXPECT_EQ(std::string::npos, r.body.find(kGoodKey)) << r.body;
    return r;
  }

  static std::string Code(const Response& r) {
    // Parsing without exceptions yields a value that is not an object for plain text, so a 404
    // page gives "" here, as does a success without an error member.
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error")) return "";
    return j["error"].value("code", "");
  }

  Json Capabilities() {
    Response r = Call("GET", kCapabilities);
    EXPECT_EQ(200, r.status);
    return Json::parse(r.body)["providers"][0];
  }

  // ProtectedFileSecrets puts the OpenAI key here; tests look at the file itself to tell a kept
  // key from one held in memory.
  std::string KeyFile() const { return keys_.Join("root/ai-theme-openai.key"); }

  glowdeck::testing::TempDir keys_{"gd-aitheme-routes"};
  FakeAIService fake_;
  std::function<void()> before_request_;
  aitheme::SecretStorePtr durable_;
  std::unique_ptr<testsupport::ServerHarness> harness_;
};

TEST_F(AIThemeRoutesTest, DispatcherAndMethods) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* code;
  };
  // Covers the trailing slash, wrong methods and unknown tails. DELETE succeeds although no key
  // was stored, and the provider name has to be openai exactly.
  const Case cases[] = {
      {"GET", kCapabilities, 200, ""},
      {"GET", std::string(kCapabilities) + "/", 200, ""},
      {"POST", kCapabilities, 405, "method_not_allowed"},
      {"DELETE", std::string(kCredential) + "/", 200, ""},
      {"GET", kCredential, 405, "method_not_allowed"},
      {"POST", kCredential, 405, "method_not_allowed"},
      {"GET", kVerify, 405, "method_not_allowed"},
      {"POST", "/v1/ai-theme/providers/anthropic/verify", 404, ""},
      {"PUT", "/v1/ai-theme/providers/anthropic/credential", 404, ""},
      {"POST", std::string(kVerify) + "/again", 404, ""},
      {"GET", "/v1/ai-theme/providers/openai", 404, ""},
      {"GET", "/v1/ai-theme/", 404, ""},
      {"GET", "/v1/ai-theme/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = Call(c.method, c.path);
    EXPECT_EQ(c.status, r.status);
    if (c.status == 404) {
      EXPECT_EQ("404 page not found\n", r.body);
    } else {
      EXPECT_EQ(c.code, Code(r));
    }
  }
  EXPECT_EQ("PUT, DELETE", Call("PATCH", kCredential).get_header_value("Allow"));
  // The guard answers before the dispatcher, even for unknown paths.
  Response plain = harness_->Call("GET", "/v1/ai-theme/nothing");
  EXPECT_EQ(403, plain.status);
  EXPECT_EQ("origin_not_allowed", Code(plain));
  EXPECT_EQ(0u, fake_.RequestCount());
}

// The route table screens the Host before any route runs; on the builder's
// paths its refusal is the builder's own, which the Control Center reads.
TEST_F(AIThemeRoutesTest, ForeignHostIsRefusedInTheBuildersEnvelope) {
  Response want;
  WriteAIThemeError(want, 403, "local_access_required");
  const struct {
    const char* method;
    std::string path;
  } paths[] = {{"GET", kCapabilities}, {"PUT", kCredential}, {"POST", kVerify}, {"GET", "/v1/ai-theme/nothing"}};
  // The last two hosts are loopback names, which GuardRefusal alone would accept together with
  // this Sec-Fetch-Site, as it does not look at the port. Their refusal therefore has to come from
  // the route table's stricter screen.
  for (const char* host : {"192.168.1.20:0", "evil.test:0", "127.0.0.2:0", "127.0.0.1:1", "localhost"}) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(host) + " " + p.method + " " + p.path);
      Response r = Call(p.method, p.path, KeyBody(kGoodKey), {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}});
      EXPECT_EQ(403, r.status);
      EXPECT_EQ(want.body, r.body);
    }
    // Other routes keep the core's refusal.
    Response core = Call("GET", "/v1/runtime-health", std::nullopt, {{"Host", host}});
    EXPECT_EQ(403, core.status);
    EXPECT_EQ("host_not_allowed", Code(core)) << host;
  }
  EXPECT_EQ(0u, fake_.RequestCount());
}

TEST_F(AIThemeRoutesTest, CredentialBodies) {
  std::string exact = KeyBody(kGoodKey);
  // Trailing spaces are valid after the JSON value, so this body is exactly 4096 bytes and still
  // accepted; the case with one more space is 4097 and gets 413.
  exact.append(kAIThemeCredentialBodyBytes - exact.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // "sk-abcdefghijkl" has 15 bytes and one more letter makes 16, the lower bound. A 400 has two
  // codes here: request_invalid for a body or key of the wrong form, credential_invalid for a
  // wrong length. The literal after \x7f is split because a hex escape would otherwise take the
  // digits that follow into itself.
  const Case cases[] = {
      {"15 bytes", KeyBody("sk-abcdefghijkl"), 400, "credential_invalid"},
      {"15 bytes after trim", KeyBody("   sk-abcdefghijkl \t"), 400, "credential_invalid"},
      {"513 bytes", KeyBody(std::string(513, 'k')), 400, "credential_invalid"},
      {"extra field", R"({"apiKey":"sk-user-key-0123456789","provider":"openai"})", 400, "request_invalid"},
      {"second value", KeyBody(kGoodKey) + " {}", 400, "request_invalid"},
      {"malformed", R"({"apiKey":)", 400, "request_invalid"},
      {"empty", "", 400, "request_invalid"},
      {"array", "[]", 400, "request_invalid"},
      {"wrong type", R"({"apiKey":12})", 400, "request_invalid"},
      {"over the limit", exact + " ", 413, "request_too_large"},
      {"exactly the limit", exact, 200, ""},
      {"16 bytes with spaces", KeyBody("  sk-abcdefghijklm  "), 200, ""},
      {"512 bytes", KeyBody(std::string(512, 'k')), 200, ""},
      // A key is one header value: no control character gets in.
      {"line break in the key", KeyBody(kGoodKey + "\r\nX-Injected: yes"), 400, "request_invalid"},
      {"tab in the key", KeyBody("sk-user-key\t0123456789"), 400, "request_invalid"},
      {"delete in the key", KeyBody("sk-user-key\x7f" "0123456789"), 400, "request_invalid"},
      {"c1 control in the key", KeyBody("sk-user-key\u0085" "0123456789"), 400, "request_invalid"},
      {"line break trimmed off the end", KeyBody(kGoodKey + "\r\n"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Call("PUT", kCredential, c.body);
    EXPECT_EQ(c.status, r.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ("{\"configured\":true}\n", r.body);
    } else {
      EXPECT_EQ(c.code, Code(r));
      EXPECT_EQ("AI Theme Builder request could not be completed.", Json::parse(r.body)["error"]["message"]);
    }
  }
}

TEST_F(AIThemeRoutesTest, CredentialLifecycle) {
  Json p = Capabilities();
  EXPECT_EQ(false, p["configured"]);
  EXPECT_EQ(false, p["verificationRequired"]);
  Response caps = Call("GET", kCapabilities);
  EXPECT_EQ(R"({"enabled":true,"providers":[{"id":"openai","configured":false,"verificationRequired":false}],)"
            R"("limits":{"promptCharacters":2000,"historyTurns":10,"localMessages":20}})" "\n",
            caps.body);

  EXPECT_EQ("credential_missing", Code(Call("POST", kVerify)));
  EXPECT_EQ(0u, fake_.RequestCount());

  // Sent with spaces around it; the Authorization check further down expects the trimmed key.
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody("  " + kGoodKey + " ")).status);
  p = Capabilities();
  EXPECT_EQ(true, p["configured"]);
  EXPECT_EQ(true, p["verificationRequired"]);
  EXPECT_FALSE(FileExists(KeyFile()));

  Response v = Call("POST", kVerify);
  ASSERT_EQ(200, v.status) << v.body;
  EXPECT_EQ("{\"verified\":true,\"keptAcrossRestarts\":true}\n", v.body);
  auto log = fake_.Requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("/v1/models/gpt-image-2", log[0].target);
  EXPECT_EQ("/v1/models/gpt-5.6-terra", log[1].target);
  for (const auto& r : log) EXPECT_EQ("Bearer " + kGoodKey, r.authorization);
  EXPECT_EQ(false, Capabilities()["verificationRequired"]);
  EXPECT_TRUE(FileExists(KeyFile()));
  EXPECT_EQ(std::string::npos, ReadFile(KeyFile())->find(kGoodKey));

  // A restart reads the sealed key back as verified, without a service call.
  harness_.reset();
  // Same durable store, new server: the session store starts empty and is filled from the file.
  harness_ = MakeHarness();
  p = Capabilities();
  EXPECT_EQ(true, p["configured"]);
  EXPECT_EQ(false, p["verificationRequired"]);
  EXPECT_EQ(2u, fake_.RequestCount());

  // A new key forgets the durable one until it is verified.
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody("sk-another-key-000000")).status);
  EXPECT_FALSE(FileExists(KeyFile()));
  EXPECT_EQ(true, Capabilities()["verificationRequired"]);

  Response d = Call("DELETE", kCredential);
  EXPECT_EQ(200, d.status);
  EXPECT_EQ("{\"configured\":false}\n", d.body);
  EXPECT_EQ(false, Capabilities()["configured"]);
  // Nothing anywhere: still 200.
  EXPECT_EQ(200, Call("DELETE", kCredential).status);
}

TEST_F(AIThemeRoutesTest, VerifyWhileAnotherOperationRunsCallsNothing) {
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  // Takes the gate by hand, in place of a running operation. It must be given back before the next
  // verify, or that one would get 409 as well.
  ASSERT_TRUE(harness_->server().aiTheme().BeginGeneration());
  Response r = Call("POST", kVerify);
  EXPECT_EQ(409, r.status);
  EXPECT_EQ("generation_busy", Code(r));
  EXPECT_EQ(0u, fake_.RequestCount());
  harness_->server().aiTheme().EndGeneration();
  EXPECT_EQ(200, Call("POST", kVerify).status);
  // The gate is open again after a verification.
  EXPECT_TRUE(harness_->server().aiTheme().BeginGeneration());
  harness_->server().aiTheme().EndGeneration();
}

TEST_F(AIThemeRoutesTest, KeyChangedDuringVerification) {
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  std::atomic<int> calls{0};
  // The hook runs while HandleVerify waits for the service. With the key replaced before the
  // second model request, both checks still pass for the old key and the final comparison finds
  // the new one. The nested PUT can finish because mu_ is not held during service calls; holding
  // it would block here.
  before_request_ = [&] {
    if (++calls == 2) {
      EXPECT_EQ(200, Call("PUT", kCredential, KeyBody("sk-replaced-key-00000")).status);
    }
  };
  Response r = Call("POST", kVerify);
  EXPECT_EQ(409, r.status);
  EXPECT_EQ("credential_changed", Code(r));
  // Neither the old key, which passed the checks, nor the new one, which was not checked, may
  // reach the file.
  EXPECT_FALSE(FileExists(KeyFile()));
  EXPECT_EQ(true, Capabilities()["verificationRequired"]);
  // The same with a DELETE in between.
  calls = 0;
  before_request_ = [&] {
    if (++calls == 1) {
      EXPECT_EQ(200, Call("DELETE", kCredential).status);
    }
  };
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  EXPECT_EQ("credential_changed", Code(Call("POST", kVerify)));
}

TEST_F(AIThemeRoutesTest, ServiceFailuresTable) {
  auto error_body = [](std::string code) {
    // The message quotes the good key, so the failures built with this body also test that the key
    // is cut out before the answer goes to the page.
    return Json{{"error", {{"code", code}, {"message", "refused for " + kGoodKey}}}}.dump();
  };
  std::string exact = R"({"id":"gpt-image-2"})";
  // Padded with spaces to exactly 131072 bytes, which is still valid JSON; the "one byte over"
  // case adds one more.
  exact.append(kAIThemeModelAnswerBytes - exact.size(), ' ');
  struct Case {
    const char* name;
    FakeAIService::Answer answer;
    int status;
    const char* code;  // "" succeeds
  };
  // The status answered need not equal the service's: 403 becomes 401 and 404 becomes 502. A 429
  // means quota or rate depending on the code in the body. In the nested case the outer object and
  // 1000 arrays make 1001 levels, which the parser refuses, so the right id does not help.
  const Case cases[] = {
      {"401", {.status = 401, .body = error_body("invalid_api_key"), .request_id = "req_1"}, 401,
       "provider_auth_failed"},
      {"403", {.status = 403, .body = error_body("")}, 401, "provider_permission_denied"},
      {"404", {.status = 404, .body = error_body("model_not_found")}, 502, "provider_model_unavailable"},
      {"429 quota", {.status = 429, .body = error_body("insufficient_quota")}, 429, "provider_quota_exhausted"},
      {"429 rate", {.status = 429, .body = error_body("rate_limit_exceeded")}, 429, "provider_rate_limited"},
      {"html 500", {.status = 500, .body = "<html>down</html>", .content_type = "text/html"}, 502,
       "provider_unavailable"},
      {"redirect", {.status = 301, .body = "moved", .location = "https://api.openai.test/v1/models/gpt-5.6-terra"},
       502, "provider_unavailable"},
      {"text type", {.status = 200, .body = R"({"id":"gpt-image-2"})", .content_type = "text/plain"}, 502,
       "provider_invalid_response"},
      {"wrong id", {.status = 200, .body = R"({"id":"gpt-image-1"})"}, 502, "provider_invalid_response"},
      {"not an object", {.status = 200, .body = R"(["gpt-image-2"])"}, 502, "provider_invalid_response"},
      {"nested 1001 deep",
       {.status = 200,
        .body = R"({"id":"gpt-image-2","pad":)" + std::string(1000, '[') + std::string(1000, ']') + "}"},
       502, "provider_invalid_response"},
      {"one byte over", {.status = 200, .body = exact + " "}, 502, "provider_response_too_large"},
      {"exactly the limit", {.status = 200, .body = exact}, 200, ""},
  };
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the request counts below those of one case.
    fake_.ClearLog();
    // Just the image model is scripted; the text model keeps the fake's normal answer, so the case
    // at the exact limit can go on to its second request.
    fake_.Script("/v1/models/gpt-image-2", c.answer);
    Response r = Call("POST", kVerify);
    EXPECT_EQ(c.status, r.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(2u, fake_.RequestCount());
      // The success verified the key and wrote it to the file. Storing it again undoes both, so
      // the checks of a failing case placed after it would still hold.
      ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
      continue;
    }
    Json j = Json::parse(r.body);
    EXPECT_EQ(c.code, j["error"]["code"]);
    EXPECT_EQ("connection", j["error"]["stage"]);
    EXPECT_EQ("gpt-image-2", j["error"]["model"]);
    // The first failure ends the verification.
    EXPECT_EQ(1u, fake_.RequestCount());
    EXPECT_EQ(true, Capabilities()["verificationRequired"]);
    EXPECT_FALSE(FileExists(KeyFile()));
  }
  // The request id and provider code come through when they are safe.
  fake_.Script("/v1/models/gpt-image-2", cases[0].answer);
  Json j = Json::parse(Call("POST", kVerify).body);
  EXPECT_EQ("req_1", j["error"]["requestId"]);
  EXPECT_EQ("invalid_api_key", j["error"]["providerCode"]);
  EXPECT_EQ(401, j["error"]["providerStatus"]);
  EXPECT_EQ("refused for [redacted]", j["error"]["reason"]);
}

TEST_F(AIThemeRoutesTest, FailedCheckOfAVerifiedKeyNeedsVerifyingAgain) {
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  ASSERT_EQ(200, Call("POST", kVerify).status);
  ASSERT_EQ(false, Capabilities()["verificationRequired"]);
  // The image model still passes, so the failure comes from the second check. The error object is
  // empty, so the status 401 alone decides the code.
  fake_.Script("/v1/models/gpt-5.6-terra", {.status = 401, .body = R"({"error":{}})"});
  Response r = Call("POST", kVerify);
  EXPECT_EQ(401, r.status);
  EXPECT_EQ("provider_auth_failed", Code(r));
  EXPECT_EQ(true, Capabilities()["verificationRequired"]);
}

TEST_F(AIThemeRoutesTest, KeyWithALineBreakNeverBecomesAHeader) {
  const std::string injected = kGoodKey + "\r\nX-Injected: yes";
  EXPECT_EQ("request_invalid", Code(Call("PUT", kCredential, KeyBody(injected))));
  EXPECT_EQ(false, Capabilities()["configured"]);

  // A key file written some other way is read back, yet no request
  // carries it.
  ASSERT_TRUE(durable_->Set(aitheme::kProviderOpenAI, injected));
  // The new server loads this key from the durable store, a way in that does not pass the checks
  // of PUT.
  harness_.reset();
  harness_ = MakeHarness();
  ASSERT_EQ(true, Capabilities()["configured"]);
  Response r = Call("POST", kVerify);
  // The header value is refused on this side before anything is sent, so the failure takes the
  // form of a request that got no answer.
  EXPECT_EQ(502, r.status);
  EXPECT_EQ("provider_unavailable", Code(r));
  const std::string reason = Json::parse(r.body)["error"]["reason"];
  EXPECT_NE(std::string::npos, reason.find("provider header rejected")) << r.body;
  EXPECT_EQ(0u, fake_.RequestCount());
}

TEST_F(AIThemeRoutesTest, ServiceUnreachable) {
  ASSERT_EQ(200, Call("PUT", kCredential, KeyBody(kGoodKey)).status);
  fake_.Stop();
  Response r = Call("POST", kVerify);
  EXPECT_EQ(502, r.status);
  Json j = Json::parse(r.body);
  EXPECT_EQ("provider_unavailable", j["error"]["code"]);
  // No HTTP answer came, so there is no status to report; VerifyModel fills it in on the paths
  // where an answer exists.
  EXPECT_FALSE(j["error"].contains("providerStatus"));
  EXPECT_NE(std::string::npos, j["error"]["reason"].get<std::string>().find("provider connection failed"));
}

}  // namespace
}  // namespace glowdeck::companionapi
