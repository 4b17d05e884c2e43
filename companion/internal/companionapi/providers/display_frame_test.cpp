// The latest display frame route over the real stream log writer and the
// worker's own last good frame file.
#include <gtest/gtest.h>

#include <functional>

#include "companionapi/server_test_support.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "base/files.hpp"
#include "daemon/usage_files.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr int64_t kT = 1767225600;  // 2026-01-01T00:00:00Z
// Cases with customLabel put this label in the environment, and Marker writes the same one to the
// log. The two must match for a marker to open the session that the route looks for.
constexpr char kFrameLabel[] = "glowdeck.control-center.runtime";

// Times count from kT, so FrameAt(5, 123400000) is 00:00:05.1234Z on that day, and a negative
// offset such as -86400 * 30 lands on 2025-12-02.
Time FrameAt(int64_t secs, int64_t nanos = 0) { return FromUnix(kT + secs, nanos); }

// Provider codex with session 55 differs from the claude line with session 10 that the log cases
// expect, so the frame in the answer shows which source it came from.
protocol::Frame FileFrame(std::string error = "") {
  protocol::Frame f;
  f.V = 1;
  f.Provider = "codex";
  f.Label = "Codex";
  f.Session = 55;
  f.Weekly = 66;
  f.Error = std::move(error);
  return f;
}

// One log and file situation with the answer it must give. The cases fill the fields by position
// and leave out trailing ones, so a new field belongs at the end with a default.
struct FrameCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  bool customLabel;
  bool cable;
  // A null function adds no lines to the log.
  std::function<void(StreamLogFixture&)> log;
  std::optional<Time> fileAt;  // last-good-frame.json saved then
  // Expected: 404 when source is empty.
  const char* source;
  const char* savedAt = "";
  // Empty means the key must be missing from the answer, as it is when the frame comes from the
  // file.
  const char* deviceId = "";
  const char* provider = "";
  // Zero leaves the session unchecked.
  int64_t session = 0;
  bool fileHasError = false;
};

class DisplayFrameLatestTest : public ::testing::TestWithParam<FrameCase> {};

// Label, configuration, log and file are all in place before the single GET, because the handler
// works out its answer from them during the request.
TEST_P(DisplayFrameLatestTest, Answers) {
  const FrameCase& c = GetParam();
  testsupport::ServerHarness h(true);
  if (c.customLabel) h.SetEnv(runtimepaths::kLaunchAgentLabelEnv, kFrameLabel);
  runtimeconfig::Config cfg;
  cfg.ConnectionMode = c.cable ? "cable" : "wifi";
  // On the cable a log line must name this device, in any letter case; over wifi the handler
  // doesn't compare it.
  cfg.DeviceID = "GD-1";
  ASSERT_TRUE(runtimeconfig::Save(h.home(), cfg));
  StreamLogFixture log(runtimepaths::DisplayStreamOutLog(h.home()));
  if (c.log) c.log(log);
  if (c.fileAt) {
    ASSERT_TRUE(daemon::PersistLastGood(h.home(), *c.fileAt, FileFrame()));
  }
  // This file is dated 00:00:09, and under the default label even a month-old file is accepted, so
  // only the error in the frame can explain the expected 404.
  if (c.fileHasError) {
    // The worker never writes one; a hand-edited or foreign file may hold it.
    ASSERT_TRUE(WriteFileAtomic(daemon::LastGoodFramePath(h.home()),
                                R"({"savedAt":"2026-01-01T00:00:09Z","frame":{"v":1,"error":"usage failed"}})"));
  }

  Response res = h.Call("GET", "/v1/display-frame/latest");
  Ordered body = Ordered::parse(res.body);
  // An empty source selects the 404 checks and returns, so the 200 checks below never see an error
  // body.
  if (std::string(c.source).empty()) {
    EXPECT_EQ(404, res.status) << res.body;
    EXPECT_EQ("display_frame_unavailable", body["error"]["code"]);
    EXPECT_EQ("Keep the Mac App running until Glowdeck receives a usage frame.", body["error"]["nextAction"]);
    return;
  }
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ(true, body["ok"]);
  EXPECT_EQ(c.source, body["source"]);
  EXPECT_EQ(c.savedAt, body["savedAt"]);
  if (std::string(c.deviceId).empty()) {
    EXPECT_FALSE(body.contains("deviceId")) << res.body;
  } else {
    EXPECT_EQ(c.deviceId, body["deviceId"]);
    // Needs the ordered JSON type: a plain nlohmann object sorts its keys, which would put
    // deviceId first whatever order the server wrote.
    EXPECT_EQ("deviceId", body.begin().key()) << "deviceId leads the answer";
  }
  EXPECT_EQ(c.provider, body["frame"]["provider"]);
  if (c.session != 0) {
    EXPECT_EQ(c.session, body["frame"]["session"]);
  }
}

// Starts a session at the given second. Frames logged before it no longer count, and a file saved
// before it is too old.
void Marker(StreamLogFixture& l, int64_t at) { l.At(FrameAt(at)).Marker(kFrameLabel); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayFrameLatestTest,
    ::testing::Values(
        FrameCase{"LogLineKeepsItsFractionInUTC", false, false,
                  [](StreamLogFixture& l) { l.At(FrameAt(5, 123400000)).Sent("http://10.0.0.7"); }, FrameAt(9),
                  "last-sent-frame", "2026-01-01T00:00:05.1234Z", "GD-1", "claude", 10},
        FrameCase{"ArchiveLineWhenTheCurrentLogHasNone", false, false,
                  [](StreamLogFixture& l) {
                    // The frame goes to the archive and the later noise line to the current log,
                    // so the expected 00:00:03 can only come from the archive.
                    l.InArchive().At(FrameAt(3)).Sent("http://10.0.0.7");
                    l.InArchive(false).At(FrameAt(4)).Line("runtime event=noise");
                  },
                  std::nullopt, "last-sent-frame", "2026-01-01T00:00:03Z", "GD-1", "claude"},
        FrameCase{"FileSavedAfterTheSessionMarkerStandsIn", true, false,
                  [](StreamLogFixture& l) {
                    // Sent one second before the marker, so the log has no frame for this session
                    // and the file saved at second 3 answers.
                    l.At(FrameAt(1)).Sent("http://10.0.0.7");
                    Marker(l, 2);
                  },
                  FrameAt(3), "last-good-frame", "2026-01-01T00:00:03Z", "", "codex", 55},
        FrameCase{"FileSavedBeforeTheSessionMarkerIsOld", true, false,
                  [](StreamLogFixture& l) {
                    // Frame and file both date from second 1 and the marker from second 2, so
                    // neither source is left and the answer is 404.
                    l.At(FrameAt(1)).Sent("http://10.0.0.7");
                    Marker(l, 2);
                  },
                  FrameAt(1), ""},
        FrameCase{"CustomLabelWithoutMarkerHasNoSession", true, false,
                  [](StreamLogFixture& l) { l.At(FrameAt(1)).Sent("http://10.0.0.7"); }, FrameAt(3), ""},
        FrameCase{"DefaultLabelTakesTheFileOfAnyAge", false, false, nullptr, FrameAt(-86400 * 30), "last-good-frame",
                  "2025-12-02T00:00:00Z", "", "codex"},
        FrameCase{"ErrorFrameFileCountsAsNone", false, false, nullptr, std::nullopt, "", "", "", "", 0, true},
        FrameCase{"TrailingSecondsSuffixParses", false, false,
                  [](StreamLogFixture& l) {
                    // Written by hand to give session a unit: "42s" must be read as 42.
                    l.At(FrameAt(1)).Line("sent frame -> http://10.0.0.7 transport=wifi deviceId=GD-1 provider=gemini "
                                     "session=42s weekly=7");
                  },
                  std::nullopt, "last-sent-frame", "2026-01-01T00:00:01Z", "GD-1", "gemini", 42},
        FrameCase{"LineWithoutWeeklyIsNoFrame", false, false,
                  [](StreamLogFixture& l) {
                    // Newer than the file but without weekly, so it yields no frame and the file
                    // from second 2 is used.
                    l.At(FrameAt(4)).Line("sent frame -> http://10.0.0.7 transport=wifi deviceId=GD-1 session=42");
                  },
                  FrameAt(2), "last-good-frame", "2026-01-01T00:00:02Z", "", "codex"},
        FrameCase{"CableUsbLineOfTheDeviceIgnoringCase", false, true,
                  [](StreamLogFixture& l) { l.At(FrameAt(1)).Sent("cable://glowdeck", "USB", "gd-1"); }, std::nullopt,
                  "last-sent-frame", "2026-01-01T00:00:01Z", "gd-1", "claude"},
        FrameCase{"CableLooksOnlyAtTheNewestLine", false, true,
                  [](StreamLogFixture& l) {
                    // This line alone would qualify, but the newer wifi line below hides it: the
                    // handler takes the newest frame line and doesn't search further back.
                    l.At(FrameAt(1)).Sent("cable://glowdeck", "usb", "GD-1");
                    l.At(FrameAt(2)).Sent("http://10.0.0.7", "wifi", "GD-1");
                  },
                  FrameAt(3), ""},
        FrameCase{"CableLineOfAnotherDevice", false, true,
                  [](StreamLogFixture& l) { l.At(FrameAt(1)).Sent("cable://glowdeck", "usb", "GD-2"); }, FrameAt(3), ""},
        FrameCase{"CableNeverUsesTheFile", false, true, nullptr, FrameAt(3), ""},
        FrameCase{"CableLineBeforeTheSessionMarker", true, true,
                  [](StreamLogFixture& l) {
                    // Transport and device both match, so only the marker at second 2 rules this
                    // line out.
                    l.At(FrameAt(1)).Sent("cable://glowdeck", "usb", "GD-1");
                    Marker(l, 2);
                  },
                  std::nullopt, ""}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// The method is checked before anything is read, so no configuration or log is prepared here.
TEST(DisplayFrameLatestRouteTest, OnlyGet) {
  testsupport::ServerHarness h;
  Response res = h.Call("POST", "/v1/display-frame/latest");
  EXPECT_EQ(405, res.status);
  EXPECT_EQ("method_not_allowed", Ordered::parse(res.body)["error"]["code"]);
}

}  // namespace
}  // namespace glowdeck::companionapi
