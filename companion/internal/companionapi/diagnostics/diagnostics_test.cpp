/*
 * Drives GET /v1/diagnostics through the server against a simulated Glowdeck and compares the JSON
 * it returns, then calls the check builders directly with hand-made records. A server test stores
 * a config, arranges the simulated device or the server's replaceable functions, and only then
 * sends the request, because the report reads them when it is asked for. The mode table runs a
 * fixture by hand for each row, since gtest makes just one per test. Checks are compared as an
 * ordered list of names and ratings, so adding, dropping or moving a check means changing the
 * expected lists.
 */
#include "companionapi/diagnostics/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <re2/re2.h>

#include "companionapi/device_sim_test_support.hpp"
#include "devicemgmt/manager.hpp"

namespace glowdeck::companionapi {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::kSimID;

// A report through the server against the simulated Glowdeck; the WiFi
// search sweeps only the configured and remembered targets.
class DiagnosticsTest : public testsupport::DeviceSimFixture {
 protected:
  void SetUp() override {
    // The base setup goes first, so the two replacements below are the last word on the device
    // service.
    DeviceSimFixture::SetUp();
    auto& d = h.server().devices();
    // No address of the test machine's own network is probed, so a real device nearby cannot
    // change what the search finds.
    d.subnetTargets = [] { return std::vector<std::string>{}; };
    // Answers yes even on a machine without a network; AnUnfinishedSweepIsClassified turns it to
    // false to get network_unavailable.
    d.localNetworkAvailable = [] { return true; };
  }

  // (name, status) of every check, in order.
  std::vector<std::pair<std::string, std::string>> Checks(const Json& body) {
    // A list of pairs keeps the report's order and shows a repeated name, both of which a map
    // would hide.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : body["checks"]) out.emplace_back(c["name"], c["status"]);
    return out;
  }
  // Gives a copy of the first check with that name, or null when there is none. Indexing that null
  // yields another null, so an expectation on a missing check fails as a plain mismatch.
  Json CheckNamed(const Json& body, std::string_view name) {
    for (const auto& c : body["checks"]) {
      if (c["name"] == name) return c;
    }
    return Json();
  }
  // Replaces the function that Server::WithDisplayStream asks for the stream. The record is
  // captured by value, so it outlives the caller, and it is returned for whatever target is asked.
  void SetStream(DisplayStreamInfo stream) {
    h.server().deps().streamStatus = [stream](const Context&, std::string_view) { return stream; };
  }
  // Takes the job as JSON text and answers with it on each call. The cases that skip this expect
  // no firmware_update check.
  void SetFirmwareJob(std::string json) {
    h.server().deps().latestFirmwareUpdateJob = [json] { return std::optional<RawJson>(RawJson{json}); };
  }
};

// One fixture per case: every case starts from a fresh device and server.
class DiagnosticsCase : public DiagnosticsTest {
 public:
  // gtest declares TestBody pure virtual; an empty one lets the table create this class as an
  // ordinary object.
  void TestBody() override {}
  // gtest calls SetUp and TearDown only on fixtures it runs itself, so each row has to call Up and
  // Down as a pair.
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  using DiagnosticsTest::Checks;
  using DiagnosticsTest::SetFirmwareJob;
  using DiagnosticsTest::SetStream;
  using DeviceSimFixture::CableConfig;
  using DeviceSimFixture::Get;
  using DeviceSimFixture::h;
  using DeviceSimFixture::last_body;
  using DeviceSimFixture::SetConfig;
  using DeviceSimFixture::wifi;
  using DeviceSimFixture::WiFiConfig;
};

// Shows how the list grows with what the report can learn. A cable report has no
// network_discovery, device_hello or device_health; a WiFi report without a target ends at
// device_target, and one whose device does not answer ends at device_hello.
TEST(DiagnosticsChecklistTest, ChecksInOrderPerMode) {
  using Checklist = std::vector<std::pair<std::string, std::string>>;
  // The three checks that open each expected list. No row's arrangement changes their ratings.
  const Checklist head = {{"companion_api", "pass"}, {"usage_engine", "attention"}, {"provider_setup", "attention"}};
  // Copies head on each call, so a row's tail does not leak into the next row.
  auto with = [&](Checklist tail) {
    Checklist all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // arrange runs after Up and before the request; want is the complete list, not a subset.
  struct Case {
    std::string name;
    std::function<void(DiagnosticsCase&)> arrange;
    Checklist want;
  };
  const std::vector<Case> cases = {
      {"cable",
       [](DiagnosticsCase& t) { t.SetConfig(t.CableConfig()); },
       with({{"theme_install_gate", "pass"}, {"device_target", "pass"}, {"display_stream", "fail"}})},
      {"cable with a firmware job and theme install off",
       [](DiagnosticsCase& t) {
         t.SetConfig(t.CableConfig());
         // Only the rating, taken from the phase, is compared here; the wording of firmware checks
         // is covered by the table at the end.
         t.SetFirmwareJob(R"({"phase":"attention","stage":"verifying","message":" Reconnect Glowdeck. "})");
         // Turning theme installation off changes the gate's rating only; the checks after it
         // still follow.
         t.h.SetEnv("GLOWDECK_DISABLE_WIFI_THEME_INSTALL", "yes");
       },
       with({{"theme_install_gate", "disabled"},
             {"device_target", "pass"},
             {"display_stream", "fail"},
             {"firmware_update", "attention"}})},
      {"wifi without a target",
       [](DiagnosticsCase& t) {
         // Both have to go: the search also tries remembered devices, so a known device left in
         // place could still be found and turn network_discovery to pass.
         auto c = t.WiFiConfig();
         c.DeviceTarget.clear();
         c.KnownDevices.clear();
         t.SetConfig(c);
       },
       with({{"network_discovery", "attention"}, {"theme_install_gate", "pass"}, {"device_target", "attention"}})},
      {"wifi, device rendering",
       [](DiagnosticsCase& t) {
         t.SetConfig(t.WiFiConfig());
         // Both rows that expect a display_render check set an active theme first.
         t.wifi->SetActiveThemePath("/themes/u/theme.json");
         // A healthy, running stream without an error code is rated pass; the next row sets no
         // stream and expects fail.
         t.SetStream(DisplayStreamInfo{.DeviceID = kSimID, .Healthy = true, .Running = true, .Detail = "Streaming."});
         t.SetFirmwareJob(R"({"phase":"complete","result":{"firmware":"1.5.0"}})");
       },
       with({{"network_discovery", "pass"},
             {"theme_install_gate", "pass"},
             {"device_target", "pass"},
             {"device_hello", "pass"},
             {"device_health", "pass"},
             {"display_render", "pass"},
             {"display_stream", "pass"},
             {"firmware_update", "pass"}})},
      {"wifi, render failed",
       [](DiagnosticsCase& t) {
         t.SetConfig(t.WiFiConfig());
         t.wifi->SetActiveThemePath("/themes/u/theme.json");
         // A failed redraw is reported by display_render alone; device_health stays at pass
         // because the health read itself succeeded.
         t.wifi->SetRenderHealth(sim::SimRenderHealth{.render_ok = false, .render_error = "gif decode"});
       },
       with({{"network_discovery", "pass"},
             {"theme_install_gate", "pass"},
             {"device_target", "pass"},
             {"device_hello", "pass"},
             {"device_health", "pass"},
             {"display_render", "fail"},
             {"display_stream", "fail"}})},
      {"wifi, health unreadable",
       [](DiagnosticsCase& t) {
         t.SetConfig(t.WiFiConfig());
         // Only the health read fails. Hello still passes, so device_health drops to attention
         // rather than fail, and with no render state to rate, display_render is left out.
         t.wifi->AddFault({.method = "GET", .path = "/health", .times = -1, .status = 500});
         // Not healthy, yet rated attention instead of fail, because provider_setup_required marks
         // a step the user still has to finish.
         t.SetStream(DisplayStreamInfo{.Running = true, .Detail = "Finish setup.", .ErrorCode = "provider_setup_required"});
       },
       with({{"network_discovery", "pass"},
             {"theme_install_gate", "pass"},
             {"device_target", "pass"},
             {"device_hello", "pass"},
             {"device_health", "attention"},
             {"display_stream", "attention"}})},
      {"wifi, device off",
       [](DiagnosticsCase& t) {
         t.SetConfig(t.WiFiConfig());
         // The job is set, but no firmware_update check is expected: once hello fails, the list
         // ends there, without display_stream either.
         t.SetFirmwareJob(R"({"phase":"error"})");
         t.wifi->Stop();
       },
       with({{"network_discovery", "attention"},
             {"theme_install_gate", "pass"},
             {"device_target", "pass"},
             {"device_hello", "fail"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsCase t;
    t.Up();
    c.arrange(t);
    auto [status, body] = t.Get("/v1/diagnostics");
    // EXPECT and not ASSERT: an ASSERT would return from the test here, skipping Down and the
    // remaining rows.
    EXPECT_EQ(200, status) << t.last_body;
    EXPECT_THAT(t.Checks(body), ElementsAreArray(c.want)) << body["checks"].dump();
    t.Down();
  }
}

// Checks the parts the mode table does not look at: key order, the configuration and discovery
// blocks, and the full text of the failing checks.
TEST_F(DiagnosticsTest, WiFiReportShape) {
  SetConfig(WiFiConfig());
  wifi->SetActiveThemePath("/themes/u/theme.json");
  // The error and the asset end up in one sentence of the display_render detail, the asset in
  // parentheses.
  wifi->SetRenderHealth(sim::SimRenderHealth{.render_ok = false, .render_error = "gif decode",
                                             .render_error_asset = "/themes/u/a.gif"});
  auto [status, body] = Get("/v1/diagnostics");
  ASSERT_EQ(200, status) << last_body;
  // Keys in the report's order; the optional ones are left out here.
  std::vector<std::string> keys;
  // The text is parsed a second time because nlohmann's default object sorts its keys;
  // ordered_json keeps them as they were written.
  const auto ordered = nlohmann::ordered_json::parse(last_body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ok", "schemaVersion", "reportType", "generatedAt", "environment", "configuration",
                                "networkDiscovery", "companion", "device", "providerSetup", "usageEngine", "setupLog",
                                "timeline", "checks"));
  EXPECT_EQ(2, body["schemaVersion"]);
  EXPECT_EQ("control_center", body["reportType"]);
  // Empty optional fields must be absent, not null, as their kOmitEmpty flag asks.
  EXPECT_FALSE(body.contains("lastCollection"));
  EXPECT_FALSE(body.contains("noReadingSince"));
  // FullMatch covers the whole string, so fractions of a second and a missing offset both fail: a
  // time part of 03:04:05+01:00 matches, 03:04:05.5Z does not.
  EXPECT_TRUE(RE2::FullMatch(body["generatedAt"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << body["generatedAt"];
  EXPECT_EQ("linux", body["environment"]["os"]);
  // The server runs inside the test process, so the two process ids agree.
  EXPECT_EQ(getpid(), body["environment"]["pid"]);
  // Comparing the whole object also guards the token: the report may say that one exists, and a
  // field carrying its value would fail here.
  EXPECT_EQ((Json{{"deviceTarget", wifi->BaseURL()}, {"deviceId", kSimID}, {"hasPairingToken", true},
                  {"knownDeviceCount", 1}}),
            body["configuration"]);
  const Json& found = body["networkDiscovery"];
  EXPECT_EQ(true, found["attempted"]);
  EXPECT_EQ(true, found["complete"]);
  EXPECT_EQ(true, found["glowdeckFound"]);
  // ASSERT, because the next line indexes the first element and a const JSON array does not check
  // its bounds.
  ASSERT_EQ(1u, found["devices"].size());
  EXPECT_EQ(kSimID, found["devices"][0]["deviceId"]);
  EXPECT_EQ("Found 1 Glowdeck device(s) on WiFi.", CheckNamed(body, "network_discovery")["detail"]);
  EXPECT_EQ(wifi->BaseURL(), body["device"]["target"]);
  EXPECT_EQ(true, body["device"]["active"]);
  EXPECT_EQ((Json{{"name", "display_render"},
                  {"status", "fail"},
                  {"detail", "Glowdeck could not redraw the current image: gif decode (asset /themes/u/a.gif)."},
                  {"errorCode", "display_render_failed"},
                  {"nextAction", "Reload the Glowdeck image from Control Center."}}),
            CheckNamed(body, "display_render"));
  // This test sets no stream, so the check carries the builder's default detail.
  EXPECT_EQ((Json{{"name", "display_stream"},
                  {"status", "fail"},
                  {"detail", "Display stream is not ready."},
                  {"errorCode", "display_stream_not_ready"},
                  {"nextAction", "Click Fix connection to restart the display stream."}}),
            CheckNamed(body, "display_stream"));
  EXPECT_EQ("Tallymeter", body["usageEngine"]["name"]);
  // Nothing was written to the device.
  for (const auto& r : wifi->Requests()) EXPECT_EQ("GET", r.method) << r.path;
}

// A sweep cut at its time limit keeps what it found; one that cannot start
// for want of a network says so.
TEST_F(DiagnosticsTest, AnUnfinishedSweepIsClassified) {
  sim::WiFiSim silent({.device_id = "GD-SILENT"});
  ASSERT_TRUE(silent.Start());
  // The second device accepts the request for /hello but holds its answer until ReleaseHeld, so
  // the search cannot finish by itself.
  silent.AddFault({.path = "/hello", .kind = sim::FaultKind::kHold, .times = -1});
  // With 60 s for a single probe, the search's 5 s bound is what ends the held one.
  h.server().devices().searchProbeTimeout = std::chrono::seconds(60);  // the sweep's own limit cuts it
  runtimeconfig::Config c = WiFiConfig();
  // Added beside the simulated device that does answer, so the search has one result in hand when
  // it is cut.
  c.KnownDevices.push_back({"GD-SILENT", silent.BaseURL(), ""});
  SetConfig(c);
  auto [status, body] = Get("/v1/diagnostics");
  // Released before the ASSERT below, which may leave the test early with the request still held.
  silent.ReleaseHeld();
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(true, body["networkDiscovery"]["attempted"]);
  EXPECT_EQ(false, body["networkDiscovery"]["complete"]);
  EXPECT_EQ(true, body["networkDiscovery"]["glowdeckFound"]);
  ASSERT_EQ(1u, body["networkDiscovery"]["devices"].size());
  EXPECT_EQ(kSimID, body["networkDiscovery"]["devices"][0]["deviceId"]);
  // One device was found, yet the rating is attention: an incomplete search does not pass on a
  // partial result.
  EXPECT_EQ("attention", CheckNamed(body, "network_discovery")["status"]);
  EXPECT_EQ("device_search_incomplete", CheckNamed(body, "network_discovery")["errorCode"]);

  h.server().devices().localNetworkAvailable = [] { return false; };
  // An address from the range reserved for documentation, where no host should answer. It replaces
  // the target and the remembered devices, so neither simulated device is left in the config.
  c.DeviceTarget = "http://192.0.2.1";
  c.KnownDevices = {{kSimID, "http://192.0.2.1", c.DeviceToken}};
  SetConfig(c);
  // Assigns to the variables of the first request; from here on both describe the second report.
  std::tie(status, body) = Get("/v1/diagnostics");
  ASSERT_EQ(200, status) << last_body;
  EXPECT_EQ(false, body["networkDiscovery"]["complete"]);
  EXPECT_EQ(false, body["networkDiscovery"]["glowdeckFound"]);
  EXPECT_EQ("network_unavailable", CheckNamed(body, "network_discovery")["errorCode"]);
}

TEST_F(DiagnosticsTest, CableReportAndRefusals) {
  SetConfig(CableConfig());
  auto [status, body] = Get("/v1/diagnostics");
  ASSERT_EQ(200, status) << last_body;
  // A search that was not attempted still has its devices array, and it has no errorCode, which
  // sets it apart from one that was cut or could not start.
  EXPECT_EQ((Json{{"attempted", false}, {"complete", false}, {"glowdeckFound", false}, {"devices", Json::array()}}),
            body["networkDiscovery"]);
  EXPECT_EQ("cable://glowdeck", body["configuration"]["deviceTarget"]);
  EXPECT_EQ("cable://glowdeck", body["device"]["target"]);
  EXPECT_EQ("cable://glowdeck", CheckNamed(body, "device_target")["detail"]);
  // A cable report must not touch the WiFi device at all.
  EXPECT_TRUE(wifi->Requests().empty());

  EXPECT_EQ(405, Post("/v1/diagnostics").first);
  {
    // The inner block gives up the lock before the request, so server code that takes mu is not
    // left waiting for the test.
    std::lock_guard lock(mu);
    load_fails = true;
  }
  auto [failed, error] = Get("/v1/diagnostics");
  // A config that cannot be loaded fails the whole request with an error body; it does not become
  // a failed check in a report.
  EXPECT_EQ(500, failed);
  EXPECT_EQ("internal_error", error["error"]["code"]);
}

TEST(DiagnosticChecksTest, DiscoveryStreamAndFirmwareTables) {
  struct DiscoveryCase {
    DiagnosticsDiscovery record;
    DiagnosticCheck want;
  };
  // Advice for a search that was cut short; one that finished and found nothing gets a different
  // sentence.
  const std::string again = "Keep Glowdeck powered on and connected to the same WiFi, then create the report again.";
  // The first two rows pass the record's own detail and code through, with a separate next action
  // for denied access. In the third, two empty entries are enough for "Found 2", as the number is
  // the size of Devices. The last has no detail or code, so the builder supplies both.
  for (const auto& c : std::vector<DiscoveryCase>{
           {{.Complete = false, .GlowdeckFound = true, .Devices = {{}}, .ErrorCode = "device_search_incomplete",
             .Detail = "context deadline exceeded"},
            {"network_discovery", "attention", "context deadline exceeded", "device_search_incomplete", again}},
           {{.ErrorCode = "local_network_access_denied", .Detail = "denied"},
            {"network_discovery", "attention", "denied", "local_network_access_denied",
             "Allow Local Network access for Glowdeck Control Center, then create the report again."}},
           {{.Complete = true, .GlowdeckFound = true, .Devices = {{}, {}}},
            {"network_discovery", "pass", "Found 2 Glowdeck device(s) on WiFi.", "", ""}},
           {{.Complete = true},
            {"network_discovery", "attention", "No Glowdeck answered the read-only WiFi search.",
             "glowdeck_not_found_on_wifi", "Keep Glowdeck powered on and connected to the same WiFi as this Mac."}},
       }) {
    EXPECT_EQ(c.want, DiscoveryDiagnosticCheck(c.record)) << c.want.Detail;
  }

  // Two records with an error code each: provider_setup_required is kept and rated attention,
  // while device_pairing_required is rated fail and replaced by display_stream_not_ready, with the
  // detail kept.
  const DisplayStreamInfo setup{.Healthy = false, .Detail = "Finish setup.", .ErrorCode = "provider_setup_required"};
  const DisplayStreamInfo told{.Detail = "Stream stopped.", .ErrorCode = "device_pairing_required"};
  // Each call adds one check at the end of the list it is given, so the three results stand in
  // call order; the null stream comes last and gets the default detail.
  auto checks = AppendDisplayStreamDiagnostic({}, &setup);
  checks = AppendDisplayStreamDiagnostic(std::move(checks), &told);
  checks = AppendDisplayStreamDiagnostic(std::move(checks), nullptr);
  EXPECT_THAT(checks, ElementsAre(DiagnosticCheck{"display_stream", "attention", "Finish setup.",
                                                  "provider_setup_required", "Finish AI setup in the Mac App."},
                                  DiagnosticCheck{"display_stream", "fail", "Stream stopped.", "display_stream_not_ready",
                                                  "Click Fix connection to restart the display stream."},
                                  DiagnosticCheck{"display_stream", "fail", "Display stream is not ready.",
                                                  "display_stream_not_ready",
                                                  "Click Fix connection to restart the display stream."}));

  struct JobCase {
    std::string json;
    DiagnosticCheck want;
  };
  // An observed version wins over the installed one and is trimmed: " 1.5.1 " beside 1.5.0 reads
  // 1.5.1. A blank message falls back to a fixed sentence. An error names its stage and message if
  // it has them, and a phase such as installing counts as still running, rated attention.
  for (const auto& c : std::vector<JobCase>{
           {R"({"phase":"complete","result":{"firmware":"1.5.0","observedFirmware":" 1.5.1 "}})",
            {"firmware_update", "pass", "Last Glowdeck update completed. Last observed firmware: 1.5.1.", "", ""}},
           {R"({"phase":"complete","result":{"firmware":"1.5.0"}})",
            {"firmware_update", "pass", "Last Glowdeck update completed. Firmware 1.5.0 is installed.", "", ""}},
           {R"({"phase":"attention","message":" "})",
            {"firmware_update", "attention", "Firmware is current, but Glowdeck still needs attention.", "",
             "Use connection or picture repair. Do not install the same firmware again."}},
           {R"({"phase":"error","stage":"uploading","error":{"code":" upload_failed ","message":"Upload stopped.",)"
            R"("nextAction":" Retry. "},"result":{"observedFirmware":"1.4.0"}})",
            {"firmware_update", "fail",
             "Last Glowdeck update failed during uploading: Upload stopped. Last observed firmware: 1.4.0.",
             "upload_failed", "Retry."}},
           {R"({"phase":"error"})", {"firmware_update", "fail", "Last Glowdeck update failed.", "", ""}},
           {R"({"phase":"installing","stage":"flashing"})",
            {"firmware_update", "attention", "Glowdeck update is still running in flashing.", "", ""}},
       }) {
    // Decoding from JSON lets rows leave fields out, so the builder meets jobs with missing parts.
    auto job = record::Unmarshal<firmwareupdate::Job>(c.json);
    // The job is dereferenced next, so a row that does not parse must stop the test.
    ASSERT_TRUE(job) << c.json;
    EXPECT_EQ(c.want, FirmwareUpdateDiagnosticCheck(*job)) << c.json;
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
