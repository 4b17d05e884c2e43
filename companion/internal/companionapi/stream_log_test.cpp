/*
 * Checks the log reader at three levels. The tail tests write raw bytes to reach exact sizes, the
 * search tests let StreamLogFixture write a current log and an archive at chosen times, and the
 * parsing tests feed literal lines to the field, error and frame readers. The last test joins the
 * levels, sending awkward values through the worker's line builder, the log writer and the reader.
 * Each test works in its own temporary directory or on strings, so they share no state and can run
 * in any order.
 */
#include "companionapi/stream_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/clock.hpp"
#include "companionapi/stream_log_fixture.hpp"
#include "base/text.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "daemon/frame_send.hpp"
#include "httpclient/url.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::companionapi {
namespace {

// Must differ from the default service label, for which Boundary returns the zero time without
// looking for a marker. The imitation marker test repeats this text inside raw strings, so change
// them together.
constexpr char kCustomLabel[] = "com.example.custom";

// Carries the same sub-second part as At, so the stamps are not whole seconds.
std::string Stamp(int64_t unix_seconds) { return FormatRFC3339Nano(FromUnix(unix_seconds, 250000000)); }

// A raw frame line, for the tail tests that need lines no writer makes.
std::string FrameLine(int64_t at, std::string_view target) {
  return fmt::format("{} sent frame -> {} transport=wifi deviceId=GD-1 session=10 weekly=20\n", Stamp(at), target);
}

// Truncating lets a test reuse one path for several contents. Binary mode keeps "\n" at one byte,
// which the exact size checks need, and the stream is closed on return, before the file is read.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(DisplayStreamLogTailTest, DropsTheCutLineOfALargeFile) {
  glowdeck::testing::TempDir home;
  const std::string path = home.path() + "/daemon.out.log";
  // The first line is cut by the 64 KiB window and must not be read as a line.
  std::string first = Stamp(1) + " sent frame -> http://cut " + std::string(70000, 'x') + "\n";
  // The 70000 filler bytes exceed the 65536-byte window, so the read starts among them. Everything
  // up to the first newline goes, and the short second line survives whole.
  WriteFile(path, first + FrameLine(2, "http://kept"));
  auto tail = ReadDisplayStreamLogTail(path);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, FrameLine(2, "http://kept"));

  // Exactly the window: read from the start, nothing is cut. One byte more:
  // the first line is cut even though only its first byte is missing.
  const std::string whole = "a\n" + std::string(kDisplayStreamLogTailBytes - 4, 'b') + "\nc";
  // The length is 2 + 65532 + 2 = 65536 bytes, the largest file that comes back unchanged,
  // including its last line without a newline.
  WriteFile(path, whole);
  EXPECT_EQ(ReadDisplayStreamLogTail(path), whole);
  WriteFile(path, "z" + whole);
  // Now 65537 bytes: "z" is the extra byte and "a\n" is what remains of the cut line, so the
  // result starts at index 2 of whole.
  EXPECT_EQ(ReadDisplayStreamLogTail(path), whole.substr(2));

  // One line longer than the window, with no newline anywhere, leaves no complete line to return.
  WriteFile(path, std::string(kDisplayStreamLogTailBytes + 10, 'y'));
  tail = ReadDisplayStreamLogTail(path);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, "");

  // A missing file is an error, unlike the read above that succeeded with an empty text.
  EXPECT_FALSE(ReadDisplayStreamLogTail(home.path() + "/missing").has_value());
  EXPECT_TRUE(DisplayStreamLogCandidates("  ").empty());
  // The path is trimmed before the suffix is added; otherwise the archive name would contain a
  // blank.
  EXPECT_EQ(DisplayStreamLogCandidates(" /a/log "), (std::vector<std::string>{"/a/log", "/a/log.1"}));
}

// The times handed to the fixture and the times expected back both come from here, so equality
// also shows that the fraction survives the trip through the text.
Time At(int64_t unix_seconds) { return FromUnix(unix_seconds, 250000000); }

TEST(DisplayStreamLogTest, SessionMarkersBoundTheCurrentRun) {
  glowdeck::testing::TempDir home;
  StreamLogFixture log(home.path() + "/daemon.out.log");
  // The archive holds markers at 100 and 150 with a frame at 110 between them, so it can supply a
  // session for either label.
  log.InArchive().At(At(100)).Marker(kCustomLabel).At(At(110)).Sent("http://old").At(At(150)).Marker("other.label");
  // The current log's lines are out of stamp order: the newest marker wins,
  // not the last one written.
  log.InArchive(false).At(At(200)).Marker(kCustomLabel).At(At(190)).Sent("http://late-stamp");
  log.At(At(120)).Marker(kCustomLabel);
  DisplayStreamLog read = ReadDisplayStreamLog(log.path());
  // Two files show that the archive was found next to the log; the "other.label" check below
  // depends on it.
  ASSERT_EQ(read.FileCount(), 2u);
  // The markers for this label are stamped 100, 200 and 120 in reading order archive, then current
  // log; 200 is the highest.
  EXPECT_EQ(read.Boundary(kCustomLabel), At(200));
  EXPECT_EQ(read.StartMarker(" other.label "), At(150));
  EXPECT_FALSE(read.StartMarker("   ").has_value());
  // An unknown label gives no boundary at all, which must not be confused with the zero time of
  // the default label.
  EXPECT_FALSE(read.Boundary("no.marker").has_value());
  // The default label has no boundary: every line counts.
  EXPECT_EQ(read.Boundary(runtimepaths::kDefaultLaunchAgentLabel), Time{});
  // Frames before the newer marker are ignored.
  EXPECT_FALSE(LastDisplayStreamFrameLine(log.path(), kCustomLabel).has_value());
  // Both files hold frames, but without a marker none of them can be assigned to this label.
  EXPECT_FALSE(LastDisplayStreamFrameLine(log.path(), "no.marker").has_value());
  // The zero time admits both frames, and the current log's frame at 190 is found before the
  // archive is searched.
  auto any = LastDisplayStreamFrameLine(log.path(), runtimepaths::kDefaultLaunchAgentLabel);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->target, "http://late-stamp");
  EXPECT_EQ(any->sentAt, At(190));
}

TEST(DisplayStreamLogTest, AMarkerIsOnlyAMarkerLine) {
  glowdeck::testing::TempDir home;
  StreamLogFixture log(home.path() + "/daemon.out.log");
  // A frame whose provider label imitates a marker does not start a session.
  protocol::Frame f;
  f.V = 1;
  // The same text as a real marker for kCustomLabel, so only its position inside a frame line
  // tells it apart.
  f.Label = R"(runtime event=stream-start label="com.example.custom")";
  f.Session = 1;
  log.At(At(100)).Sent("http://x", "wifi", "GD-1", f);
  // Here the imitation stands unescaped at the end of the text, so a search for the marker
  // anywhere in the line would accept it.
  log.At(At(101)).Line(R"(warning: runtime event=stream-start label="com.example.custom")");
  EXPECT_FALSE(ReadDisplayStreamLog(log.path()).StartMarker(kCustomLabel).has_value());
}

TEST(DisplayStreamLogTest, CurrentLogIsSearchedBeforeTheArchive) {
  glowdeck::testing::TempDir home;
  StreamLogFixture log(home.path() + "/daemon.out.log");
  // The error is written last but stamped 90, and an unrelated line follows the frame. The
  // backward search for a frame has to step over both.
  log.At(At(100)).Sent("http://current").Line("garbage line").At(At(90)).CycleError("code=x op=send-line");
  // Both archive lines have later stamps than anything in the current log, so picking by stamp
  // would give different results below.
  log.InArchive().At(At(500)).Sent("http://archive").At(At(600)).CycleTimeout("code=runtime/timeout");
  DisplayStreamLog read = ReadDisplayStreamLog(log.path());
  auto frame = read.LastFrameAfter(Time{});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->target, "http://current");
  EXPECT_EQ(frame->sentAt, At(100));
  // After the current log's frame only the archive's newer one qualifies.
  frame = read.LastFrameAfter(FromUnix(101));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->target, "http://archive");
  // The limit of 501 lies just above the archive frame's 500.25, so neither file has a frame left.
  EXPECT_FALSE(read.LastFrameAfter(FromUnix(501)).has_value());

  auto error = read.LastErrorAfter(Time{});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "display_send_failed");
  // The limit of 95 rules out the error stamped 90, which leaves the archive's timeout. It has no
  // op, so its kind decides the code.
  error = read.LastErrorAfter(FromUnix(95));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "display_stream_timeout");
  EXPECT_EQ(error->at, At(600));
}

TEST(DisplayStreamLogTest, ErrorClassification) {
  struct Case {
    std::string_view line;
    std::string_view code;
  };
  // Several rows satisfy more than one rule and so fix the priority: runtime/no-providers with
  // op=send-line, status=401 with a missing serial port, and a timeout whose text says
  // UNAUTHORIZED. The mixed and upper case rows show that case is ignored for authorization text.
  const Case cases[] = {
      {"cycle error: code=runtime/no-providers op=send-line", "provider_setup_required"},
      {"cycle error: code=runtime/x op=collect err=wrapped runtime/no-providers", "provider_setup_required"},
      {"cycle error: code=transport/x op=send-line retry=1s", "display_send_failed"},
      {"cycle error: code=device/x op=resolve-target cause=transport/no-usb-serial-ports", "device_not_found"},
      {"cycle error: code=device/x op=resolve-target cause=transport/serial-port-not-found", "device_not_found"},
      {"cycle error: code=device/x op=resolve-target cause=transport/other", "display_stream_failed"},
      {"cycle error: code=device/x op=resolve-target cause=transport/no-usb-serial-ports err=status=401",
       "device_pairing_required"},
      {"cycle error: code=device/x op=hello err=Pairing Token Required", "device_pairing_required"},
      {"cycle timeout: code=runtime/timeout op=send-line err=UNAUTHORIZED", "device_pairing_required"},
      {"cycle timeout: code=runtime/timeout op=collect", "display_stream_timeout"},
      {"cycle error: code=runtime/usage op=collect", "display_stream_failed"},
  };
  for (const Case& c : cases) {
    StreamLogError e = ClassifyDisplayStreamError(c.line);
    EXPECT_EQ(e.code, c.code) << c.line;
    // An empty detail would mean that the code has no row in the sentence table.
    EXPECT_FALSE(e.detail.empty()) << c.line;
  }
  // The full sentences are compared here because they are meant for the user; these lines also
  // show that no stamp is needed to classify.
  EXPECT_EQ(ClassifyDisplayStreamError("cycle error: op=send-line").detail,
            "Display stream could not send to Glowdeck and is reconnecting.");
  EXPECT_EQ(ClassifyDisplayStreamError("cycle error: code=runtime/no-providers").detail,
            "Glowdeck is connected, but AI usage is not ready yet.");
}

// Frame, error and timeout lines are told apart by the prefix of their text
// after the stamp; labels and error texts that quote another line's prefix
// never change what a line is.
TEST(DisplayStreamLogTest, LinesAreWhatTheyBeginWith) {
  auto frame_labelled = [](std::string label) {
    protocol::Frame f;
    f.V = 1;
    f.Provider = "claude";
    f.Label = std::move(label);
    f.Session = 10;
    return f;
  };
  struct Case {
    std::string name;
    // Each case writes its own log. Some of these functions capture frame_labelled by reference,
    // which is fine because they run before this test returns.
    std::function<void(StreamLogFixture&)> write;
    std::string frame_target;  // "" for no frame line
    int64_t frame_at = 0;
    std::string error_code;  // "" for no error line
  };
  const std::vector<Case> cases = {
      {"label holding an error prefix",
       [&](StreamLogFixture& l) {
         // If the label were read as an error line, the "status=401" in it would yield
         // device_pairing_required, so the empty error code catches that mistake.
         l.At(At(100)).Sent("http://a", "wifi", "GD-1", frame_labelled("cycle error: op=send-line err=status=401"));
       },
       "http://a", 100, ""},
      {"label holding a timeout prefix",
       [&](StreamLogFixture& l) { l.At(At(100)).Sent("http://a", "wifi", "GD-1", frame_labelled("cycle timeout:")); },
       "http://a", 100, ""},
      {"collector line quoting a frame",
       [](StreamLogFixture& l) {
         l.At(At(100)).Sent("http://old").At(At(700)).Line(
             R"(collector fetch-all err="usage tool printed sent frame -> http://fake transport=wifi")");
       },
       "http://old", 100, ""},
      {"warning quoting an error",
       [](StreamLogFixture& l) { l.At(At(100)).Line("warning: last run ended with cycle error: op=send-line"); }, "", 0,
       ""},
      {"error quoting a timeout is an error",
       [](StreamLogFixture& l) { l.At(At(100)).CycleError("code=runtime/x op=collect err=\"cycle timeout: old\""); },
       "", 0, "display_stream_failed"},
      {"timeout quoting an error is a timeout",
       [](StreamLogFixture& l) { l.At(At(100)).CycleTimeout("code=runtime/cycle-timeout op=collect err=cycle error:"); },
       "", 0, "display_stream_timeout"},
      {"error quoting a frame is no frame",
       [](StreamLogFixture& l) { l.At(At(100)).CycleError("code=x op=send-line err=\"sent frame -> http://x\""); },
       "", 0, "display_send_failed"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps lines of earlier cases out of its log.
    glowdeck::testing::TempDir home;
    StreamLogFixture log(home.path() + "/daemon.out.log");
    c.write(log);
    DisplayStreamLog read = ReadDisplayStreamLog(log.path());
    auto frame = read.LastFrameAfter(Time{});
    // A missing frame is turned into "", so one comparison covers both the wrong target and a
    // frame that should not be there.
    EXPECT_EQ(frame ? frame->target : "", c.frame_target) << c.name;
    if (frame) {
      EXPECT_EQ(frame->sentAt, At(c.frame_at)) << c.name;
    }
    auto error = read.LastErrorAfter(Time{});
    EXPECT_EQ(error ? error->code : "", c.error_code) << c.name;
  }
  // Read back whole, a stamped error line classifies by its own prefix too.
  EXPECT_EQ(ClassifyDisplayStreamError("2026-01-01T00:00:00Z cycle error: op=collect err=cycle timeout:").code,
            "display_stream_failed");
}

TEST(DisplayStreamLogValueTest, Table) {
  // The line holds traps for the parser: err contains "a=b", the quoted detail contains "retry=1",
  // and error is empty right before another key. The wanted retry is the real field, 120s.
  const std::string line =
      R"(sent frame -> http://x transport=usb label="Claude Max" activity="thinking hard" err=open x: a=b y )"
      R"(retry=120s error= detail="a \"b\" c=d retry=1" session=+5 fresh=T)";
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {"transport", "usb"},
      {"label", "Claude Max"},
      {"activity", "thinking hard"},
      {"err", "open x: a=b y"},  // runs to the next known key
      {"retry", "120s"},
      {"error", ""},
      {"detail", R"(a "b" c=d retry=1)"},
      {"reason", ""},
      {"missing", ""},
      {"a", ""},  // inside another field's value
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayStreamLogValue(line, c.key), c.want) << c.key;
  EXPECT_EQ(IntFieldFromDisplayStreamLog(line, "retry"), 120);
  EXPECT_EQ(IntFieldFromDisplayStreamLog(line, "session"), 5);
  EXPECT_FALSE(IntFieldFromDisplayStreamLog(line, "label").has_value());
  EXPECT_TRUE(BoolFieldFromDisplayStreamLog(line, "fresh"));
  EXPECT_FALSE(BoolFieldFromDisplayStreamLog(line, "label"));
}

TEST(FrameFromDisplayStreamLogLineTest, VersionOneAndTwo) {
  // Ends with a blank so that each test part can append further fields directly.
  const std::string base =
      R"(2026-01-01T00:00:00Z sent frame -> http://x transport=wifi provider=claude label="Claude Max" session=40 )"
      R"(weekly=70 sessionTokens=12 weekTokens=34 totalTokens=56 tokenTotalsKnown=true usageUnavailable=false )"
      R"(sessionUnavailable=true weeklyUnavailable=false reset=3600s activity="coding" time="12:30" date="Mon 1" )"
      R"(error="" resetSource=live )";
  // "-" and the two empty values all mean that there is no list, so nothing is decoded and V stays
  // 1.
  auto v1 = FrameFromDisplayStreamLogLine(base + "usageWindows=- usageSlots= providerSlots= resetTrust=live");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->V, 1);
  EXPECT_EQ(v1->Label, "Claude Max");
  EXPECT_EQ(v1->Session, 40);
  EXPECT_EQ(v1->Weekly, 70);
  EXPECT_EQ(v1->ResetSec, 3600);
  EXPECT_EQ(v1->TotalTokens, 56);
  EXPECT_TRUE(v1->TokenTotalsKnown);
  EXPECT_TRUE(v1->SessionUnavailable);
  EXPECT_EQ(v1->Time, "12:30");
  EXPECT_EQ(v1->ResetTrust, "");  // no resetTrustSecs: the trust is cleared
  EXPECT_TRUE(v1->UsageWindows.empty());

  // Escaping removes the blanks and quotes that could otherwise end the value early or make it
  // look quoted.
  const std::string windows = httpclient::QueryEscape(R"([{"id":"five_hour","label":"5h","percent":40,"resetSecs":60}])");
  auto v2 = FrameFromDisplayStreamLogLine(base + "usageWindows=" + windows +
                                          " usageSlots= providerSlots=- resetTrust=live resetTrustSecs=300");
  ASSERT_TRUE(v2.has_value());
  // The windows alone raise the version, since the slots are empty and the provider slots are "-".
  EXPECT_EQ(v2->V, 2);
  ASSERT_EQ(v2->UsageWindows.size(), 1u);
  EXPECT_EQ(v2->UsageWindows[0].ID, "five_hour");
  EXPECT_EQ(v2->UsageWindows[0].Percent, 40);
  EXPECT_EQ(v2->ResetTrust, "live");
  EXPECT_EQ(v2->ResetTrustSec, 300);

  // The first line lacks weekly and the second has a session that is no number; either is enough
  // to refuse the frame.
  EXPECT_FALSE(FrameFromDisplayStreamLogLine("sent frame -> x session=1").has_value());
  EXPECT_FALSE(FrameFromDisplayStreamLogLine("sent frame -> x session=a weekly=1").has_value());
}

// Values from outside the program come back as written, whatever they hold,
// through the worker's line builder, the log writer and the reader.
TEST(FrameFromDisplayStreamLogLineTest, HostileValuesRoundTrip) {
  // Each value attacks a different rule: imitated fields, inner quotes, a newline that could split
  // the line, a final backslash that could swallow the closing quote, and a leading blank that
  // trimming could lose.
  const std::string hostile[] = {"X error=runtime/x", "a \"quoted\" label", "tab\tand\nnewline", "trail\\",
                                 "=", " lead", "session=99 weekly=98", "plain"};
  glowdeck::testing::TempDir home;
  int n = 0;
  for (const std::string& value : hostile) {
    // The counter gives every value its own log, so the frame found is the one just written.
    StreamLogFixture log(fmt::format("{}/{}/daemon.out.log", home.path(), n++));
    protocol::Frame f;
    f.V = 1;
    f.Provider = "claude";
    f.Label = value;
    f.Session = 12;
    f.Weekly = 34;
    f.Activity = "coding";
    f.Error = value;
    // The value goes in as device id, label, error, reason and detail at once, so the fields must
    // also stay separate from one another.
    log.Line(daemon::SentFrameLogLine("http://10.0.0.5", "wifi", value, "collector", true, f, value, value, ""));
    auto sent = LastDisplayStreamFrameLine(log.path(), runtimepaths::kDefaultLaunchAgentLabel);
    ASSERT_TRUE(sent.has_value()) << value;
    const std::string& line = sent->line;
    EXPECT_EQ(sent->target, "http://10.0.0.5") << value;
    // The raw fields must equal the input exactly. The frame's Label and Error are compared with
    // normalized ones further down, because the frame reader normalizes its result.
    EXPECT_EQ(DisplayStreamLogValue(line, "deviceId"), value);
    EXPECT_EQ(DisplayStreamLogValue(line, "reason"), value);
    EXPECT_EQ(DisplayStreamLogValue(line, "detail"), value);
    EXPECT_EQ(DisplayStreamLogValue(line, "error"), value);
    EXPECT_EQ(DisplayStreamLogValue(line, "transport"), "wifi");
    auto frame = FrameFromDisplayStreamLogLine(line);
    ASSERT_TRUE(frame.has_value()) << value;
    // For the value "session=99 weekly=98" these two checks would see 99 and 98 if a quoted text
    // were searched for keys.
    EXPECT_EQ(frame->Session, 12) << value;
    EXPECT_EQ(frame->Weekly, 34) << value;
    EXPECT_EQ(frame->Activity, "coding") << value;
    EXPECT_EQ(frame->Label, protocol::Normalize(f).Label) << value;
    EXPECT_EQ(frame->Error, protocol::Normalize(f).Error) << value;
  }
}

}  // namespace
}  // namespace glowdeck::companionapi
