/*
 * Tests the session log with fixed times and numbered session ids, so whole events can be compared
 * as text. The fixture gives each test its own temporary directory; tests either save a prepared
 * file before opening a log, or let a writer create the file and read it back. Times are passed in
 * as second offsets from one start, so a day passes without waiting. Expiry, restoring, folding,
 * the size limit, reset, file modes and the read-only mirror are covered.
 */
#include "companionapi/setup_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

Time LogAt(int64_t offset_seconds) { return FromUnix(kStart + offset_seconds); }

SetupEvent Ev(std::string stage, std::string status, std::string message = "m") {
  return SetupEvent{.Stage = std::move(stage), .Status = std::move(status), .Message = std::move(message)};
}

class SetupLogTest : public ::testing::Test {
 protected:
  glowdeck::testing::TempDir home_;
  // Built from home_, and path_ from this, so the three must stay declared in this order. The
  // directory itself does not exist until Save or a first event creates it.
  std::string dir_ = home_.path() + "/state";
  std::string path_ = dir_ + "/setup-log.json";
  int ids_ = 0;

  // The id function counts in ids_, which the logs of one test share. The first session that is
  // really started gets "0000000000000001" and the next one ends in 2, so an id also shows how
  // many sessions were started before it. The function refers to the fixture, so a log must not
  // outlive it.
  std::unique_ptr<SetupEventLog> Open(bool read_only, Time started = LogAt(0), bool in_memory = false) {
    return std::make_unique<SetupEventLog>(in_memory ? "" : path_, read_only, started,
                                           [this] { return fmt::format("{:016x}", ++ids_); });
  }

  void Save(const SetupLog& log) {
    ASSERT_TRUE(MakeDirs(dir_, 0700));
    ASSERT_TRUE(WriteFilePlain(path_, EncodeRecord(log), 0600));
  }

  // Events differ only in sequence and time. They go straight into the file without passing
  // through Record, so they stay apart although they would otherwise fold.
  static SetupLog Saved(std::vector<std::pair<int64_t, std::string>> seq_and_at) {
    SetupLog log{.OK = true, .SessionID = "00000000000000aa", .StartedAt = "2025-12-31T00:00:00Z"};
    for (auto& [seq, at] : seq_and_at) {
      log.Events.push_back(
          SetupEvent{.Seq = seq, .At = at, .Stage = "s", .Status = "started", .Message = "m", .Count = 1});
    }
    return log;
  }

  static std::string Summary(const SetupLog& log) {
    std::string out;
    for (const auto& e : log.Events) {
      // One event reads as sequence:stage/status/message, then x and the count, then @ and the
      // time, with a space after each event, the last one included.
      out += fmt::format("{}:{}/{}/{}x{}@{} ", e.Seq, e.Stage, e.Status, e.Message, e.Count, e.At);
    }
    return out;
  }
};

TEST_F(SetupLogTest, SavedSessionIsCurrentForExactly24Hours) {
  Save(Saved({{1, "2026-01-01T00:00:00Z"}}));
  {
    // The last event is 86400 seconds old, exactly the lifetime. The check is "greater than", so
    // the session is still restored, and the restart event follows with sequence 2.
    auto log = Open(false, LogAt(86400));
    SetupLog s = log->Snapshot(LogAt(86400));
    EXPECT_EQ(s.SessionID, "00000000000000aa");
    EXPECT_EQ(Summary(s),
              "1:s/started/mx1@2026-01-01T00:00:00Z "
              "2:service_restart/succeeded/The Mac App's background service started again.x1@2026-01-02T00:00:00Z ");
  }
  // The file is written afresh because the log above saved its restart event at the 24 hour mark.
  // With that event as the last one, the session would count as current one second later.
  Save(Saved({{1, "2026-01-01T00:00:00Z"}}));
  auto stale = Open(false, LogAt(86401));
  SetupLog s = stale->Snapshot(LogAt(86401));
  // Number 1, because the first log restored its session and never asked for an id. The second log
  // found the file 86401 seconds old and started its own.
  EXPECT_EQ(s.SessionID, "0000000000000001");
  EXPECT_TRUE(s.Events.empty());
  EXPECT_EQ(s.StartedAt, "2026-01-02T00:00:01Z");
}

TEST_F(SetupLogTest, RestoreContinuesAfterTheLargestSequence) {
  // The largest number sits in the middle, so taking the last event's number (3) would give the
  // restart event 4 instead of 6.
  Save(Saved({{1, "2026-01-01T00:00:00Z"}, {5, "2026-01-01T00:00:00Z"}, {3, "2026-01-01T00:00:00Z"}}));
  auto log = Open(false, LogAt(60));
  log->Record(LogAt(120), Ev("wifi_setup", "started"));
  SetupLog s = log->Snapshot(LogAt(120));
  // Three saved events, the restart event and the recorded one.
  ASSERT_EQ(s.Events.size(), 5u);
  EXPECT_EQ(s.Events[3].Seq, 6);
  EXPECT_EQ(s.Events[3].At, "2026-01-01T00:01:00Z");  // stamped with the server's start
  EXPECT_EQ(s.Events[4].Seq, 7);
}

TEST_F(SetupLogTest, FoldingRules) {
  auto log = Open(false);
  log->Record(LogAt(1), Ev("wifi_setup", "started"));
  log->Record(LogAt(2), Ev("wifi_setup", "failed", "no"));
  log->Record(LogAt(3), Ev("wifi_setup", "started"));
  log->Record(LogAt(4), Ev("wifi_setup", "failed", "no"));
  // The fourth call finds three events, removes the second start and raises both counts to 2. The
  // start keeps second 1, while the failure moves to second 4.
  EXPECT_EQ(Summary(log->Snapshot(LogAt(5))),
            "1:wifi_setup/started/mx2@2026-01-01T00:00:01Z 2:wifi_setup/failed/nox2@2026-01-01T00:00:04Z ");
  // The removed start had sequence 3; numbers are not reused.
  log->Record(LogAt(6), Ev("pair", "started"));
  EXPECT_EQ(log->Snapshot(LogAt(7)).Events.back().Seq, 4);

  // Plain repeats fold; next actions do not take part, the first stays.
  SetupEvent first = Ev("pair", "started");
  first.NextAction = "a";
  SetupEvent second = first;
  second.NextAction = "b";
  // Both differ from the stored event only in the next action, so they fold into it: 1 + 2 gives
  // the count 3 below. The stored event had no next action and keeps it that way.
  log->Record(LogAt(8), second);
  log->Record(LogAt(9), first);
  SetupEvent last = log->Snapshot(LogAt(10)).Events.back();
  EXPECT_EQ(last.Count, 3);
  EXPECT_EQ(last.NextAction, "");
  EXPECT_EQ(last.At, "2026-01-01T00:00:09Z");

  // A different subject keeps repeats apart.
  SetupEvent other = Ev("pair", "started");
  other.Subject = "device-2";
  log->Record(LogAt(11), other);
  // The folded WiFi pair, the folded pairing start and the one with a subject.
  EXPECT_EQ(log->Snapshot(LogAt(12)).Events.size(), 4u);
}

TEST_F(SetupLogTest, MessagesAreSanitised) {
  auto log = Open(false);
  log->Record(LogAt(1), Ev("pair", "failed", " GET http://u:p@10.0.0.5/pair?token=abc failed "));
  // The outer spaces, the user and password, and the query are gone; host and path remain.
  EXPECT_EQ(log->Snapshot(LogAt(2)).Events[0].Message, "GET http://10.0.0.5/pair failed");
  log->Record(LogAt(3), Ev("theme_install", "failed",
                        R"(Theme install failed: Get "https://cdn.example/p.zip?X-Amz-Signature=0f1e&sig=abc#f": EOF)"));
  // The quotes around the address survive, and the fragment goes along with the query.
  EXPECT_EQ(log->Snapshot(LogAt(4)).Events[1].Message, R"(Theme install failed: Get "https://cdn.example/p.zip": EOF)");
}

TEST_F(SetupLogTest, KeepsTheNewest200Events) {
  auto log = Open(false, LogAt(0), /*in_memory=*/true);
  // Each message is different, so nothing folds and the 201st event pushes out "e0".
  for (int i = 0; i < 201; ++i) log->Record(LogAt(i), Ev("step", "started", fmt::format("e{}", i)));
  SetupLog s = log->Snapshot(LogAt(300));
  ASSERT_EQ(s.Events.size(), 200u);
  EXPECT_EQ(s.Events.front().Message, "e1");
  // Dropping an event does not renumber the rest: 200 events remain, numbered 2 to 201.
  EXPECT_EQ(s.Events.back().Seq, 201);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_TRUE(s.Truncated);
}

TEST_F(SetupLogTest, ResetStartsAFreshSession) {
  auto log = Open(false, LogAt(0), /*in_memory=*/true);
  for (int i = 0; i < 201; ++i) log->Record(LogAt(i), Ev("step", "started", fmt::format("e{}", i)));
  std::string before = log->SessionID(LogAt(300));
  log->Reset(LogAt(301));
  SetupLog s = log->Snapshot(LogAt(302));
  EXPECT_NE(s.SessionID, before);
  // Numbering starts again at 1, and second 301 is 00:05:01. The drop count and truncation flag of
  // the old session are cleared as well.
  EXPECT_EQ(Summary(s), "1:setup_reset/started/New setup session started.x1@2026-01-01T00:05:01Z ");
  EXPECT_EQ(s.Dropped, 0);
  EXPECT_FALSE(s.Truncated);
}

TEST_F(SetupLogTest, FileIsOwnerOnlyAndRoundTrips) {
  auto log = Open(false);
  EXPECT_FALSE(FileExists(path_));  // nothing is written before the first event
  log->Record(LogAt(1), Ev("pair", "started"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = ReadFile(path_);
  ASSERT_TRUE(text);
  // Compared byte for byte, which pins the key order and shows that empty fields such as code and
  // subject are left out.
  EXPECT_EQ(*text,
            "{\"ok\":true,\"sessionId\":\"0000000000000001\",\"startedAt\":\"2026-01-01T00:00:01Z\",\"events\":[{"
            "\"seq\":1,\"at\":\"2026-01-01T00:00:01Z\",\"stage\":\"pair\",\"status\":\"started\",\"message\":\"m\","
            "\"count\":1}],\"truncated\":false,\"dropped\":0}");
}

TEST_F(SetupLogTest, ReadOnlyMirrorFollowsTheFile) {
  auto mirror = Open(true);
  // Neither call may change the mirror or create the file; the checks below would show an event or
  // a file if one did.
  mirror->Record(LogAt(1), Ev("pair", "started"));
  mirror->Reset(LogAt(1));
  SetupLog empty = mirror->Snapshot(LogAt(2));
  EXPECT_TRUE(empty.Events.empty());
  EXPECT_TRUE(empty.OK);
  EXPECT_EQ(mirror->SessionID(LogAt(3)), empty.SessionID);  // stable while no file is current
  EXPECT_FALSE(FileExists(path_));

  auto writer = Open(false);
  writer->Record(LogAt(4), Ev("pair", "started"));
  // The mirror had its own id 1 until now. The writer's session got id 2, and the mirror takes it
  // over by reading the file.
  EXPECT_EQ(mirror->Snapshot(LogAt(5)).SessionID, writer->SessionID(LogAt(5)));
  EXPECT_EQ(mirror->Snapshot(LogAt(5)).Events.size(), 1u);

  // A day later the file is stale: the mirror shows a fresh empty session.
  SetupLog later = mirror->Snapshot(LogAt(4 + 86401));
  // The last event was at second 4, so it is now 86401 seconds old. The mirror still held the
  // writer's event in memory, which is why it starts a new session rather than showing the old
  // one.
  EXPECT_TRUE(later.Events.empty());
  EXPECT_NE(later.SessionID, writer->SessionID(LogAt(5)));
}

TEST_F(SetupLogTest, UnusableFilesMeanNoSession) {
  // In turn: text that does not parse, an empty session id, no events, a time that is not RFC
  // 3339, and an object where the event list belongs.
  const char* bodies[] = {
      "not json",
      R"({"ok":true,"sessionId":"","events":[{"seq":1,"at":"2026-01-01T00:00:00Z"}]})",
      R"({"ok":true,"sessionId":"ab","events":[]})",
      R"({"ok":true,"sessionId":"ab","events":[{"seq":1,"at":"yesterday"}]})",
      R"({"ok":true,"sessionId":"ab","events":{}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(MakeDirs(dir_, 0700));
    ASSERT_TRUE(WriteFilePlain(path_, body, 0600));
    auto log = Open(false);
    EXPECT_TRUE(log->Snapshot(LogAt(10)).Events.empty());
    // An empty event list alone could still come from an adopted session, so the id is checked
    // too.
    EXPECT_NE(log->SessionID(LogAt(10)), "ab");
  }
}

TEST(SetupLogMemoryTest, EmptyPathWorksInMemory) {
  // No id function is passed, so this is the test here that runs the random default.
  SetupEventLog log("", false, LogAt(0));
  log.Record(LogAt(1), Ev("pair", "started"));
  SetupLog s = log.Snapshot(LogAt(2));
  EXPECT_EQ(s.Events.size(), 1u);
  EXPECT_EQ(s.SessionID.size(), 16u);
  EXPECT_EQ(s.SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace glowdeck::companionapi
