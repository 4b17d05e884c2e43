/*
 * Checks what one press asks, logs and runs, and that the worker keeps presses apart.
 * ShortcutFixture gives NextProvider a shell with a known origin and a client whose round trip
 * answers from a table, and it collects requests, log lines and scripts for comparison. The press
 * cases each run on a fresh fixture, while the worker test uses a real thread and waits on a
 * condition variable.
 */
#include "shell/core/provider_shortcut.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/core/runtime_health.hpp"

namespace glowdeck::shell {
namespace {

// Carries every key the strict reader needs, since a missing one would fail the check before the
// owner is judged. Doubled braces are fmt's escape for literal ones.
std::string ShortcutHealthBody(std::string_view owner) {
  return fmt::format(R"({{"ok":true,"displayWriter":true,"companion":{{"version":"1.2.3","app":{{"version":"1.0.66",)"
                     R"("build":"40011006844","installedInApplications":true}},"runtime":{{"listenerOwner":"{}"}}}}}})",
                     owner);
}

// The lambdas set up below hold this, so a fixture must stay where it was built and outlive its
// presses.
struct ShortcutFixture {
  Shell shell;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> asked;
  std::vector<std::string> logs;
  std::vector<std::string> scripts;
  NextProvider next;

  ShortcutFixture() {
    // The port differs from that of kDefaultOrigin, so a request sent there instead would show in
    // asked.
    shell.SetCompanionOrigin(ParseUrl("http://127.0.0.1:47999").value());
    next.shell = &shell;
    next.make_client = [this] {
      return NewHealthClient([this](const httpclient::Request& req) -> Result<httpclient::Response> {
        std::lock_guard lock(mu);
        asked.push_back(req.method + " " + req.url + (req.body.empty() ? "" : " " + req.body));
        auto it = answers.find(req.method + " " + req.url);
        // A URL left out of the table acts as a refused connection; this is how the case with a
        // health entry but no post entry reaches the failed request.
        if (it == answers.end()) return Fail(NewError("dial tcp 127.0.0.1:47999: connect: connection refused"));
        httpclient::Response resp;
        resp.status = it->second.first;
        resp.body = it->second.second;
        return resp;
      });
    };
    next.run_script_in_main_window = [this](std::string s) { scripts.push_back(std::move(s)); };
    next.log = [this](std::string_view m) { logs.emplace_back(m); };
  }
};

TEST(ProviderShortcutTest, OnePressChecksTheKnownRuntimeThenAsksForTheNextProvider) {
  const std::string health = "GET http://127.0.0.1:47999/v1/runtime-health";
  const std::string post = "POST http://127.0.0.1:47999/v1/provider-display/next";
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<std::string> asked;
    std::vector<std::string> logs;
    bool dispatched;
  };
  const std::string ours = ShortcutHealthBody("glowdeck.control-center.runtime");
  const std::string skipped = "next provider skipped: the runtime did not answer at its known address";
  // Where the health check fails, asked holds the GET alone, which shows that no POST was sent.
  const Case cases[] = {
      {"no runtime", {}, {health}, {skipped}, false},
      {"another listener owner", {{health, {200, ShortcutHealthBody("com.tallymeter-display.daemon")}}}, {health},
       {skipped}, false},
      {"accepted", {{health, {200, ours}}, {post, {200, "not read"}}}, {health, post + " {}"}, {}, true},
      {"refused", {{health, {200, ours}}, {post, {409, "{}"}}}, {health, post + " {}"},
       {"next provider refused: HTTP 409 Conflict"}, false},
      {"refused with an odd status", {{health, {200, ours}}, {post, {599, ""}}}, {health, post + " {}"},
       {"next provider refused: HTTP 599 <unknown status code>"}, false},
      // Only 200 counts: other successes and redirects are refusals too.
      {"created", {{health, {200, ours}}, {post, {201, "{}"}}}, {health, post + " {}"},
       {"next provider refused: HTTP 201 Created"}, false},
      {"no content", {{health, {200, ours}}, {post, {204, ""}}}, {health, post + " {}"},
       {"next provider refused: HTTP 204 No Content"}, false},
      {"unnamed success", {{health, {200, ours}}, {post, {299, ""}}}, {health, post + " {}"},
       {"next provider refused: HTTP 299 <unknown status code>"}, false},
      {"not modified", {{health, {200, ours}}, {post, {304, ""}}}, {health, post + " {}"},
       {"next provider refused: HTTP 304 Not Modified"}, false},
      {"no answer", {{health, {200, ours}}}, {health, post + " {}"},
       {"next provider request failed: Post \"http://127.0.0.1:47999/v1/provider-display/next\": dial tcp "
        "127.0.0.1:47999: connect: connection refused"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutFixture f;
    f.answers = c.answers;
    f.next.Press();
    EXPECT_EQ(c.asked, f.asked);
    EXPECT_EQ(c.logs, f.logs);
    EXPECT_EQ(c.dispatched ? std::vector<std::string>{kProviderChangedScript} : std::vector<std::string>{},
              f.scripts);
  }
}

TEST(ProviderShortcutTest, PressesRunInOrderOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int done = 0;
  {
    PressWorker worker([&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      // mu is free between counting up and counting down, so a second press running at the same
      // time could raise most to 2.
      std::this_thread::yield();
      std::lock_guard lock(mu);
      --running;
      ++done;
      cv.notify_all();
    });
    for (int i = 0; i < 3; ++i) worker.Press();
    // Declared after worker, so it is released before the worker's destructor joins, also when the
    // assertion returns early.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == 3; }));
  }
  // The end of the block joined the thread, so both counters can be read without mu.
  EXPECT_EQ(1, most);
  EXPECT_EQ(3, done);
}

}  // namespace
}  // namespace glowdeck::shell
