/*
 * Drives the companion API server from construction to shutdown and checks exact answers, since
 * clients read the codes and bodies. Tests build a ServerHarness, which owns a temporary home and
 * a fake clock. They then go one of two ways: Start plus an HTTP client sends real requests over
 * loopback, while Call and CallWith run the route table in memory. Start has to come before
 * Client, because the client takes the port that Start stored. The last tests skip HTTP and work
 * on listeners, background threads and the config store directly.
 */
#include "companionapi/server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using httpserver::IsAddressInUse;
using httpserver::Listener;
using testsupport::ServerHarness;

// Builds the error body byte for byte, final newline included, so tests can compare whole strings.
// Doubled braces are fmt's escape for a single one: code "a", message "b" and next "c" give
// {"ok":false,"error":{"code":"a","message":"b","nextAction":"c"}}. The arguments are inserted
// without JSON escaping, so they must not hold quotes or backslashes.
std::string Envelope(std::string_view code, std::string_view message, std::string_view next) {
  return fmt::format(R"({{"ok":false,"error":{{"code":"{}","message":"{}","nextAction":"{}"}}}})", code, message,
                     next) +
         "\n";
}

const std::string kMethodNotAllowed =
    Envelope("method_not_allowed", "HTTP method is not allowed.", "Use the documented method for this endpoint.");
const std::string kForeignOrigin = Envelope("cors_origin_not_allowed", "Origin is not allowed.",
                                            "Open the hosted Glowdeck app or the configured local dev origin.");

TEST(ServerNewTest, BindsOnlyTo127001) {
  glowdeck::testing::TempDir home;
  const std::pair<const char*, const char*> refused[] = {
      {"localhost:47832", "companion api must bind to 127.0.0.1, got localhost"},
      {"0.0.0.0:47832", "companion api must bind to 127.0.0.1, got 0.0.0.0"},
      {":47832", "companion api must bind to 127.0.0.1, got "},
      {"[::1]:47832", "companion api must bind to 127.0.0.1, got ::1"},
      {"127.0.0.1", "parse companion api addr: address 127.0.0.1: missing port in address"},
  };
  for (auto [addr, text] : refused) {
    auto s = Server::New(Options{.Addr = addr, .Home = home.path()});
    ASSERT_FALSE(s) << addr;
    EXPECT_EQ(s.error().Message(), text);
  }
  // Surrounding spaces are trimmed, and port 0 is accepted and reported back as written, because
  // constructing the server does not yet pick a real port.
  auto s = Server::New(Options{.Addr = " 127.0.0.1:0 ", .Home = home.path()});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->addr(), "127.0.0.1:0");
  // The server's own origin is formed from the configured address, so it ends in ":0" here. The
  // origin test further down sends this same value while the server listens on another port.
  EXPECT_TRUE((*s)->IsAllowedOrigin("http://127.0.0.1:0"));
  EXPECT_TRUE((*s)->IsAllowedOrigin(" http://localhost:3000 "));
  EXPECT_FALSE((*s)->IsAllowedOrigin("http://localhost:3001"));
  // An empty string is not an allowed origin, yet a request with no Origin header at all is still
  // served, as the bare GET in the origin test shows.
  EXPECT_FALSE((*s)->IsAllowedOrigin(""));
}

TEST(ServerOriginTest, PreviewOrigins) {
  EXPECT_FALSE(
      ServerHarness().server().IsAllowedPreviewOrigin("https://preview-abc.host.example"));  // off without settings
  Options options;
  options.PreviewOriginPrefix = "preview-";
  options.PreviewOriginSuffix = ".host.example";
  // The harness overwrites only the address, the home and some serving settings, so the preview
  // prefix and suffix set above reach the server.
  ServerHarness h(false, std::move(options));
  Server& s = h.server();
  EXPECT_TRUE(s.IsAllowedPreviewOrigin("https://preview-abc.host.example"));
  EXPECT_TRUE(s.IsAllowedPreviewOrigin("HTTPS://PREVIEW-abc.host.example"));
  // Each entry breaks one rule: a second label between prefix and suffix, a port, a query, user
  // info, plain http, nothing between prefix and suffix, and a fragment.
  for (const char* refused :
       {"https://preview-a.b.host.example", "https://preview-abc.host.example:8443",
        "https://preview-abc.host.example?x=1", "https://u@preview-abc.host.example", "http://preview-abc.host.example",
        "https://preview-.host.example", "https://preview-abc.host.example#f"}) {
    EXPECT_FALSE(s.IsAllowedPreviewOrigin(refused)) << refused;
  }
}

TEST(ServerRoutesTest, EveryRegisteredPathReachesItsHandler) {
  ServerHarness h;
  std::vector<std::string> patterns = h.server().RoutePatterns();
  // The whole vector is compared, so a new route must be added here at its place. The list is in
  // byte order: "/_next/" precedes "/control-center" because '_' sorts before 'c'.
  EXPECT_EQ(patterns,
            (std::vector<std::string>{"/_next/", "/control-center", "/control-center/", "/favicon.ico", "/images/",
                                      "/install-control-center-companion.sh", "/models/", "/theme-packs/",
                                      "/theme-packs/render/", "/v1/ai-theme/", "/v1/ai-theme/capabilities",
                                      "/v1/device", "/v1/device/discover",
                                      "/v1/device/factory-reset", "/v1/device/pair", "/v1/device/reload-display",
                                      "/v1/device/repair", "/v1/device/search", "/v1/device/select", "/v1/diagnostics",
                                      "/v1/display-frame/latest", "/v1/preferences", "/v1/preferences/",
                                      "/v1/provider-display", "/v1/provider-display/next", "/v1/providers/retry",
                                      "/v1/providers/setup-guide", "/v1/providers/sign-in", "/v1/runtime-health",
                                      "/v1/runtime-health/update-hold", "/v1/settings", "/v1/setup/connection-mode",
                                      "/v1/setup/events", "/v1/setup/providers/complete", "/v1/setup/reset",
                                      "/v1/setup/wifi", "/v1/setup/wifi-networks", "/v1/status",
                                      "/v1/themes/install", "/v1/themes/install/status", "/v1/updates/install",
                                      "/v1/updates/install/status", "/v1/updates/latest", "/v1/usage"}));
  h.Start();
  auto client = h.Client();
  for (const auto& path : patterns) {
    // Outside the AI theme routes DELETE is refused, so a 405 proves that the path was found
    // without starting its work, which matters for paths such as the factory reset. An
    // unregistered path would give 404.
    auto res = client->Delete(path);
    ASSERT_TRUE(res) << path;
    if (path.starts_with("/v1/ai-theme/")) {
      // The AI theme guard answers a client without an origin first.
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_NE(res->body.find("\"origin_not_allowed\""), std::string::npos) << path;
      continue;
    }
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->body, kMethodNotAllowed) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  // Unknown paths, a registered path with a slash after it, and routes of
  // subsystems not built here all answer as unknown.
  for (const char* path : {"/v1/status/", "/v1/runtime-health/", "/v1/updates/latest/", "/nowhere"}) {
    auto res = client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  // Stop cancels the context, joins the serving thread and returns what Serve returned, so this
  // also checks that a cancelled server ends without an error.
  EXPECT_TRUE(h.Stop());
}

TEST(ServerRoutesTest, OriginRulesAndPreflight) {
  ServerHarness h;
  h.Start();
  auto client = h.Client();

  // The path is deliberately unknown: a 204 rather than a 404 shows that preflights are answered
  // before routing. The upper-case "TRUE" checks that the private network header is matched
  // without regard to case.
  auto preflight = client->Options(
      "/no/such/route", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Private-Network", "TRUE"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(preflight->get_header_value("Vary"), "Origin");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PATCH,OPTIONS");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Private-Network"), "true");

  // The private network permission is granted only on request, so a preflight without that header
  // must not receive it.
  auto plain = client->Options("/v1/runtime-health", {{"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 204);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Private-Network"));

  // A foreign origin is refused for the preflight and for the plain request alike, and the refusal
  // carries no allow header, so a browser keeps the answer from the page.
  for (const char* method : {"OPTIONS", "GET"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/v1/runtime-health";
    req.headers.emplace("Origin", "https://evil.example");
    auto res = client->send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 403) << method;
    EXPECT_EQ(res->body, kForeignOrigin) << method;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }

  auto get = client->Get("/v1/runtime-health", {{"Origin", "http://127.0.0.1:0"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:0");

  // Without an Origin (the shell, the command line) nothing is added.
  auto bare = client->Get("/v1/runtime-health");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_FALSE(bare->has_header("Vary"));
}

TEST(ServerRoutesTest, HostMustBeLoopbackWithTheApiPort) {
  ServerHarness h;
  int port = h.Start();
  auto client = h.Client();
  const std::string host_refused = Envelope("host_not_allowed", "Host is not allowed.",
                                            "Open the Control Center from this computer's local address.");
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {fmt::format("127.0.0.1:{}", port), 200},     {fmt::format("localhost:{}", port), 200},
      {fmt::format("LocalHost:{}", port), 200},     {fmt::format("[::1]:{}", port), 200},
      {fmt::format("evil.example:{}", port), 403},  {"127.0.0.1", 403},
      {fmt::format("127.0.0.1:{}", port + 1), 403}, {"localhost", 403},
      {fmt::format("127.0.0.2:{}", port), 403},
  };
  for (const auto& c : cases) {
    // A rebinding page gets its own name as Host even for a preflight.
    for (const char* method : {"GET", "OPTIONS"}) {
      httplib::Request req;
      req.method = method;
      req.path = "/v1/runtime-health";
      // httplib fills in Host only when the request has none, so the value set here is what goes
      // over the wire.
      req.headers.emplace("Host", c.host);
      auto res = client->send(req);
      ASSERT_TRUE(res) << c.host;
      // The table holds the status for GET. An accepted preflight answers 204 instead of 200,
      // while a refusal stays 403 for both methods.
      int want = c.status == 200 && std::string_view(method) == "OPTIONS" ? 204 : c.status;
      EXPECT_EQ(res->status, want) << c.host << " " << method;
      if (c.status == 403) {
        EXPECT_EQ(res->body, host_refused);
      }
    }
  }
}

TEST(ServerRoutesTest, BodiesAreReadThroughTheLimit) {
  ServerHarness h;
  h.Start();
  auto client = h.Client();
  // Keep-alive lets these requests share a connection, so body bytes left unread by one of them
  // could otherwise be taken for the start of the next.
  client->set_keep_alive(true);
  // A claim body whose value ends within the first MiB is read no further.
  std::string padded = "{}" + std::string(3 << 20, ' ');
  // The body is 2 bytes of JSON followed by 3 MiB of spaces. It is over the limit, but the value
  // is complete after "{}", so the cut does not matter.
  auto claim = client->Post("/v1/runtime-health/update-hold", padded, "application/json");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
  EXPECT_EQ(claim->body, "{\"ok\":true}\n");
  std::string garbage(2 << 20, 'x');
  // These 2 MiB are invalid from the first byte, so the answer is the JSON error with 400, not a
  // complaint about size.
  auto bad = client->Post("/v1/runtime-health/update-hold", garbage, "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, Envelope("invalid_json", "Request body must be valid JSON.", "Send a valid JSON request."));
  // A handler that refuses without reading leaves the body behind; the next
  // request on the same client still works.
  auto refused = client->Post("/v1/runtime-health", std::string(1 << 20, 'y'), "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  auto after = client->Get("/v1/runtime-health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Every JSON route admits the body it decodes. Should one lose its rule, its
// handler would read "" for the client's body: the decoders answer 500, the
// route table logs the route, and the in-memory harness fails the test that
// reached it.
TEST(ServerRoutesTest, DecodingABodyTheRouteDidNotAdmitFailsLoudly) {
  ServerHarness h;
  // The server's own handlers behind an admission that takes no body.
  const httpserver::Service ruleless{.admit = [](const Request&) { return Admission{}; },
                                     .handle = h.server().MakeHandler()};
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"PATCH", "/v1/provider-display", R"({"mode":"auto"})"},      // a required body
      {"POST", "/v1/runtime-health/update-hold", R"({"ttlMs":1})"},  // an optional one
      {"POST", "/v1/runtime-health/update-hold", nullptr},         // nothing sent: the rule is still missing
      {"PUT", "/v1/ai-theme/providers/openai/credential", R"({"apiKey":"sk-0123456789abcdef"})"},
  };
  for (const auto& c : cases) {
    const std::string route = std::string(c.method) + " " + c.path;
    SCOPED_TRACE(route);
    // A null body becomes nullopt, not an empty string: CallWith then sends no Content-Length,
    // which is how a request without a body looks.
    const std::optional<std::string> body = c.body ? std::optional<std::string>(c.body) : std::nullopt;
    Response res;
    // CallWith reports the missing rule through ADD_FAILURE. This macro catches that failure and
    // passes only if there is exactly one containing the text. It sees failures of the current
    // thread only, which suffices because CallWith runs the handler here.
    EXPECT_NONFATAL_FAILURE(res = h.CallWith(ruleless, c.method, c.path, body, {{"Sec-Fetch-Site", "same-origin"}}),
                            route + " decodes a body its route's admission does not take");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, Envelope("internal_error", "The companion could not complete the request.",
                                 "Restart the companion and retry."));
    // This is a copy, so its size stays as the baseline for the second call below, which must not
    // add a warning.
    const std::vector<std::string> warnings = h.warnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "route " + route + " decodes a body its admission does not take; answered 500");
    // With the server's own rules the same request is admitted its body
    // (the harness would fail otherwise) and logs nothing.
    h.Call(c.method, c.path, body, {{"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(h.warnings().size(), warnings.size());
  }
}

TEST(ServerServeTest, AddressInUseIsATypedError) {
  // This listener holds its port until the test ends, so both later attempts meet a real conflict.
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto second = Listener::Listen(first->Addr());
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAddressInUse(second.error()));
  EXPECT_EQ(second.error().Message(), fmt::format("listen tcp {}: bind: address already in use", first->Addr()));

  glowdeck::testing::TempDir home;
  auto server = Server::New(Options{.Addr = first->Addr(), .Home = home.path()});
  // Construction succeeds on a taken address; the conflict appears only when ListenAndServe binds
  // it.
  ASSERT_TRUE(server);
  Status st = (*server)->ListenAndServe(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAddressInUse(st.error()));

  // A port that cannot be parsed also fails, but it must not be classed as an address in use.
  auto other = Listener::Listen("127.0.0.1:notaport");
  ASSERT_FALSE(other);
  EXPECT_FALSE(IsAddressInUse(other.error()));
}

// A long-running API starts a thread per install job or repair; ended ones
// must not pile up unjoined.
TEST(ServerBackgroundTest, EndedThreadsAreJoinedAndRunningOnesKept) {
  ServerHarness h(false);
  std::promise<void> release;
  // A plain future can only be moved; the shared one can be copied into the task.
  std::shared_future<void> released = release.get_future().share();
  h.server().RunInBackground([released] { released.wait(); });
  for (int i = 0; i < 20; ++i) h.server().RunInBackground([] {});
  // Each check joins what has ended by then; the blocked task stays.
  for (int i = 0; i < 6000 && h.server().BackgroundThreadsHeld() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.server().BackgroundThreadsHeld(), 1u);
  // Lets the blocked task finish before the harness is destroyed. The check above is an EXPECT, so
  // this line is reached even when it fails.
  release.set_value();
}

TEST(ServerConfigTest, UpdateConfigWithFailingSaveLeavesTheFile) {
  ServerHarness h;
  Server& s = h.server();
  // Update runs the callback on a config and then saves it through the saveConfig dependency,
  // which the steps below swap to make saving fail. This first save creates the file that both
  // failures must leave untouched.
  auto saved = s.configStore().Update([](runtimeconfig::Config& c) -> Status {
    c.DeviceID = "GD-1";
    return Ok();
  });
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->DeviceID, "GD-1");
  std::string path = runtimeconfig::ConfigPath(h.home());
  auto before = ReadFile(path);
  ASSERT_TRUE(before);

  s.deps().saveConfig = [](std::string_view, const runtimeconfig::Config&) -> Status {
    return Fail(NewError("disk full"));
  };
  // The callback itself succeeds, so the error can only come from the save, and it is passed on
  // unchanged.
  auto failed = s.configStore().Update([](runtimeconfig::Config& c) -> Status {
    c.DeviceID = "GD-2";
    return Ok();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(ReadFile(path).value(), *before);
  // Reading back GD-1 shows that the edited config was not kept in the store after the failed
  // save.
  EXPECT_EQ(s.configStore().Read()->DeviceID, "GD-1");

  // The real save failing half-way through its write (a file size limit
  // stands in for a full disk): the old file stays whole and no temporary
  // is left. Nothing may print while the limit holds.
  s.deps().saveConfig = [](std::string_view home, const runtimeconfig::Config& c) {
    return runtimeconfig::Save(home, c);
  };
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit small = saved_limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the write
  // return an error, which is the path under test.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The two values alone take 4 + 15 = 19 bytes, more than the 16 allowed, so the write cannot
  // complete.
  auto cut = s.configStore().Update([](runtimeconfig::Config& c) -> Status {
    c.DeviceID = "GD-3";
    c.DeviceTarget = "http://10.0.0.9";
    return Ok();
  });
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  // The handler comes back only after the limit is lifted, and the result is checked after both,
  // since a failing assertion would print and leave the test early.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("write temp runtime config: ")) << cut.error().Message();
  // A missing file would read as an empty string here and fail the comparison.
  EXPECT_EQ(ReadFile(path).value_or(""), *before);
  auto kept = s.configStore().Read();
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->DeviceID, "GD-1");
  // The config's own directory is searched, as that is where a leftover temporary is looked for,
  // by ".tmp" anywhere in the name.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
