/*
 * Tests the step recorder and the provider events against a harness server, comparing the
 * resulting log and timeline as short text lines. RunStep looks up the table entry for a path,
 * wraps a handler that writes a prepared answer and calls it directly, without going through the
 * routes. The log then holds what a real request would leave there. The same server is also run
 * without the writer role, where nothing may be recorded.
 */
#include "companionapi/setup_log.hpp"
#include "companionapi/setup_step.hpp"

#include <gtest/gtest.h>

#include "companionapi/reply.hpp"
#include "companionapi/server_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

// "stage/status/message[/code][/next]" per event, then "xN" when folded.
std::vector<std::string> Events(Server& s) {
  std::vector<std::string> out;
  for (const auto& e : s.setupEvents().Snapshot(s.CurrentTime()).Events) {
    // Sequence, time and subject are left out, so the expected lines do not depend on the clock.
    std::string line = e.Stage + "/" + e.Status + "/" + e.Message;
    if (!e.Code.empty()) line += "/" + e.Code;
    if (!e.NextAction.empty()) line += "/" + e.NextAction;
    if (e.Count > 1) line += fmt::format(" x{}", e.Count);
    out.push_back(line);
  }
  return out;
}

// One line per entry as component/state, with the reason added when there is one. Comparing it
// with Events shows which log events reach the timeline.
std::vector<std::string> Timeline(Server& s) {
  std::vector<std::string> out;
  for (const auto& e : s.timelineStore().Snapshot(s.CurrentTime()).Events) {
    out.push_back(e.Component + "/" + e.State + (e.Reason.empty() ? "" : "/" + e.Reason));
  }
  return out;
}

// Runs the recorder of path around a handler that writes the given answer.
void RunStep(Server& s, std::string_view path, const std::string& method, std::function<void(Response&)> answer) {
  // The assertion ends the helper for a path that is not in the table, before the pointer is used.
  const SetupStepSpec* step = SetupStepFor(path);
  ASSERT_NE(step, nullptr) << path;
  bool ran = false;
  // The handler refers to local variables, which is fine as it is called before this function
  // returns.
  Handler wrapped = SetupStep(s, *step, [&](Request&, Response& res) {
    ran = true;
    answer(res);
  });
  httpserver::HttpRequest http;
  http.method = method;
  http.path = std::string(path);
  Request req(http, "");
  Response res;
  wrapped(req, res);
  // The recorder must pass every request on, whether or not it records anything.
  EXPECT_TRUE(ran);
}

auto StatusReply(int status) {
  return [status](Response& res) { WriteJSON(res, status, OKResponse{}); };
}
auto Failure(int status, std::string code, std::string message, std::string next = "Try again.") {
  // Captures copies, because the returned function runs after the parameters are gone.
  return [=](Response& res) { WriteError(res, status, code, message, next); };
}

// Each row gives a request, the handler's answer and the exact events expected in order. An empty
// list means that the log must stay empty.
TEST(SetupStepTest, RecorderMatrix) {
  struct Case {
    const char* name;
    const char* path;
    std::string method;
    std::function<void(Response&)> answer;
    std::vector<std::string> events;
  };
  // Far longer than a stored message may be. The expected text is 237 characters and three dots,
  // 240 in all, and the code and next action after it show that the whole body was still parsed.
  const std::string big(10000, 'x');
  // The GET row answers 405 on purpose: judged by its status it would be a failure, so the empty
  // list proves that the method is checked first. The rows with status 202 and with no status at
  // all cover the two less obvious kinds of success.
  const Case cases[] = {
      {"GET passes untouched", "/v1/device/search", "GET", StatusReply(405), {}},
      {"search found old cable firmware",
       "/v1/device/search",
       "POST",
       Failure(409, "cable_firmware_too_old", "Old firmware."),
       {"device_search/started/Searching for Glowdeck.",
        "device_search/succeeded/Found a Glowdeck on the cable that needs a firmware update./cable_firmware_too_old"}},
      {"search conflict",
       "/v1/device/search",
       "POST",
       Failure(409, "device_busy", "Busy.", "Wait."),
       {"device_search/started/Searching for Glowdeck.", "device_search/failed/Busy./device_busy/Wait."}},
      {"search success leaves the result to the handler",
       "/v1/device/search",
       "POST",
       StatusReply(200),
       {"device_search/started/Searching for Glowdeck."}},
      {"select success",
       "/v1/device/select",
       "POST",
       StatusReply(200),
       {"device_select/started/Connecting to the selected Glowdeck.", "device_select/succeeded/Glowdeck connected."}},
      {"theme install accepted", "/v1/themes/install", "POST", StatusReply(202), {}},
      {"providers complete",
       "/v1/setup/providers/complete",
       "POST",
       StatusReply(200),
       {"provider_setup/succeeded/AI provider setup complete."}},
      {"providers complete fails",
       "/v1/setup/providers/complete",
       "POST",
       Failure(400, "invalid_json", "Bad."),
       {"provider_setup/failed/Bad./invalid_json/Try again."}},
      {"plain-text 500",
       "/v1/setup/wifi",
       "POST",
       [](Response& res) {
         // The body is not JSON, so no code or message can be read and the general failure text is
         // expected.
         res.status = 500;
         res.set_content("boom", "text/plain");
       },
       {"wifi_setup/started/Sending WiFi details to Glowdeck.", "wifi_setup/failed/The step could not finish."}},
      {"status never written",
       "/v1/device/pair",
       "POST",
       [](Response& res) { res.set_content("{}", "x/y"); },
       {"device_pair/started/Pairing with Glowdeck.", "device_pair/succeeded/Glowdeck paired."}},
      {"large error body read whole",
       "/v1/updates/install",
       "POST",
       Failure(500, "update_failed", big),
       {"firmware_update/started/Starting the Glowdeck update.",
        "firmware_update/failed/" + std::string(237, 'x') + ".../update_failed/Try again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, since the search rows begin with the same start event and could
    // otherwise fold into one another.
    ServerHarness h(/*writer=*/true);
    RunStep(h.server(), c.path, c.method, c.answer);
    EXPECT_EQ(Events(h.server()), c.events);
  }
}

TEST(SetupStepTest, NothingIsRecordedWithoutTheDisplayWriter) {
  ServerHarness h(/*writer=*/false);
  // The same request records two events in the matrix above; here both the log and the timeline
  // must stay empty.
  RunStep(h.server(), "/v1/device/select", "POST", StatusReply(200));
  EXPECT_TRUE(Events(h.server()).empty());
  EXPECT_TRUE(Timeline(h.server()).empty());
  // The route answers an empty session whose id stays the same.
  Response first = h.Call("GET", "/v1/setup/events");
  Response second = h.Call("GET", "/v1/setup/events");
  EXPECT_EQ(first.status, 200);
  // The bodies hold the session id and start time, so they can be equal only if the second read
  // did not start another session.
  EXPECT_EQ(first.body, second.body);
  EXPECT_NE(first.body.find("\"events\":[],\"truncated\":false,\"dropped\":0}"), std::string::npos) << first.body;
}

TEST(SetupStepTest, TimelineRules) {
  ServerHarness h(/*writer=*/true);
  Server& s = h.server();
  // Puts two events in the log, a start and a failure, of which one is expected on the timeline.
  RunStep(s, "/v1/device/search", "POST", Failure(409, "no_device", "None."));
  // A started search stays off the timeline; its result reaches it.
  EXPECT_EQ(Timeline(s), (std::vector<std::string>{"device_search/failed/no_device"}));
  // After a failure in this session a retry's start is in the log only.
  RunStep(s, "/v1/device/select", "POST", Failure(409, "gone", "Gone."));
  // Recorded directly rather than through RunStep, so there is a start with no result after it.
  s.RecordSetupEvent(SetupEvent{.Stage = "device_select", .Status = "started", .Message = "Again."});
  // The last entry is still the failure from before, so the new start was not added.
  EXPECT_EQ(Timeline(s).back(), "device_select/failed/gone");
  s.RecordSetupEvent(SetupEvent{.Stage = "device_select", .Status = "succeeded", .Message = "Done."});
  EXPECT_EQ(Timeline(s).back(), "device_select/succeeded");
  for (const auto& e : s.timelineStore().Snapshot(s.CurrentTime()).Events) {
    // Timeline entries carry the id of the setup session, which ties them to the log that produced
    // them.
    EXPECT_EQ(e.CorrelationID, s.setupEvents().SessionID(s.CurrentTime()));
  }
}

TEST(SetupStepTest, RetriedStepFoldsIntoThePair) {
  ServerHarness h(/*writer=*/true);
  // The first run leaves a start and a failure. The second start makes three events, and the
  // second failure removes it again and raises both counts to 2.
  for (int i = 0; i < 2; ++i) RunStep(h.server(), "/v1/setup/wifi", "POST", Failure(502, "wifi_failed", "No."));
  EXPECT_EQ(Events(h.server()), (std::vector<std::string>{"wifi_setup/started/Sending WiFi details to Glowdeck. x2",
                                                          "wifi_setup/failed/No./wifi_failed/Try again. x2"}));
}

TEST(ProviderSetupEventsTest, UsageEngineChecks) {
  using tallymeter::EngineReadiness;
  // The last pair uses a status that no branch names, so it reaches the "attention" case.
  const std::pair<EngineReadiness, std::string> cases[] = {
      {{.Status = "ready"}, R"({"name":"usage_engine","status":"pass","detail":"Usage engine is ready."})"},
      {{.Status = "ready", .Version = "0.44.1"},
       R"({"name":"usage_engine","status":"pass","detail":"Usage engine 0.44.1 is ready."})"},
      {{.Status = "not_configured"},
       R"({"name":"usage_engine","status":"fail","detail":"The usage engine is not installed.","errorCode":"engine_missing","nextAction":"Repair the usage engine, then check again."})"},
      {{.Status = "config_error"},
       R"({"name":"usage_engine","status":"fail","detail":"The usage engine could not read or save its settings.","errorCode":"config_error","nextAction":"Repair the usage engine, then check again."})"},
      {{.Status = "engine_error"},
       R"({"name":"usage_engine","status":"fail","detail":"The usage engine did not report a readable version.","errorCode":"engine_error","nextAction":"Repair the usage engine, then check again."})"},
      {{.Status = "checking"},
       R"({"name":"usage_engine","status":"attention","detail":"The usage engine has not been checked yet."})"},
  };
  for (const auto& [engine, json] : cases) {
    // The encoded text is compared, which also shows that the error code and next action are
    // absent when they are empty.
    EXPECT_EQ(EncodeRecord(UsageEngineDiagnosticCheck(engine)), json) << engine.Status;
  }
  EXPECT_EQ(ProviderStatusText("permission_required"), "Windows blocked access required by this provider.");
  // Unknown words get the general text rather than an empty one.
  EXPECT_EQ(ProviderStatusText("whatever"), "Finish setup for this provider.");
}

TEST(ProviderSetupEventsTest, EngineWrittenOnlyWhenItChanges) {
  ServerHarness h(/*writer=*/true);
  Server& s = h.server();
  tallymeter::ProviderSetup setup;
  setup.Engine = {.Status = "engine_incompatible", .Version = "0.20", .MinimumVersion = "0.23"};
  // No detail is given, so the message has to come from the error code, with the label in front.
  DiagnosticCheck failing{
      .Name = "provider_setup", .Status = "attention", .ErrorCode = "auth_required", .NextAction = "Sign in."};
  RecordProviderSetupEvents(s, "claude", "Claude", setup, failing);
  // The engine has not changed and is skipped, so the provider event directly follows its twin and
  // folds to x2. Were the engine written again, neither folding rule would apply and the log would
  // hold four events.
  RecordProviderSetupEvents(s, "claude", "Claude", setup, failing);
  EXPECT_EQ(Events(s),
            (std::vector<std::string>{
                "usage_engine/failed/Usage engine 0.20 is too old. Version 0.23 or newer is "
                "required./engine_incompatible/Repair the usage engine.",
                "provider_check/failed/Claude: This provider needs an active sign-in./auth_required/Sign in. x2"}));
  // The repeated provider failure adds no second entry, and the provider's id is part of the
  // component here although the log's stage lacks it.
  std::vector<std::string> timeline = Timeline(s);
  EXPECT_EQ(timeline, (std::vector<std::string>{"usage_engine/failed/engine_incompatible",
                                                "provider_check/claude/failed/auth_required"}));

  // No engine status: only the provider's event; a pass names the label.
  tallymeter::ProviderSetup no_engine;
  // An empty id gives the plain "provider_check" component, and the default setup has no engine
  // status.
  RecordProviderSetupEvents(s, "", "Codex", no_engine, DiagnosticCheck{.Name = "provider_setup", .Status = "pass"});
  EXPECT_EQ(Events(s).back(), "provider_check/succeeded/Codex is ready.");
  EXPECT_EQ(Timeline(s).back(), "provider_check/succeeded");
}

}  // namespace
}  // namespace glowdeck::companionapi
