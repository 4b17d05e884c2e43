/*
 * Runs the timeline store against real files in a temporary directory. The fixture supplies a path
 * whose parent folder does not exist yet; tests either let a writable store create it or plant a
 * file there first. Many then open a second, read-only store on the same path, so that they check
 * what reached the file and not what the writer holds in memory. Times are passed in and based on
 * kNow, which lets the retention test move 30 days ahead without waiting.
 */
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::timeline {
namespace {

namespace fs = std::filesystem;

const Time kNow = FromUnix(1767225600);  // 2026-01-01T00:00:00Z

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The "state" folder is left uncreated, so the first save has to make it.
    path_ = (dir_ / "state" / "timeline.json").string();
  }

  void WriteTimeline(std::string_view text) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(MakeDirs(fs::path(path_).parent_path().string(), 0700));
    ASSERT_TRUE(WriteFilePlain(path_, text));
  }
  std::string FileText() const {
    auto r = ReadFile(path_);
    // A missing file becomes a visible text, so a comparison fails with a readable message.
    return r ? *r : "<missing>";
  }

  glowdeck::testing::TempDir tmp_{"gd-timeline"};
  fs::path dir_;
  std::string path_;
};

// The parameter order differs from the member order: reason comes before device. ID and At keep
// their defaults, since Record sets them.
Event Ev(std::string component, std::string state, std::string reason = "", std::string device = "",
         std::string correlation = "") {
  return Event{.Component = std::move(component),
               .DeviceID = std::move(device),
               .State = std::move(state),
               .Reason = std::move(reason),
               .CorrelationID = std::move(correlation)};
}

std::vector<int64_t> IDs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

TEST_F(TimelineTest, RecordsOnlyChanges) {
  Store store = Store::Open(path_);
  struct Step {
    Event event;
    int64_t want_id;
  };
  // The steps share one store, so each expected id depends on the steps before it. 0 means nothing
  // was stored, and such a step uses up no id: after the two repeats of id 1 the next change gets
  // 2.
  const Step steps[] = {
      {Ev("system", "busy", "mem5"), 1},
      {Ev("system", "busy", "mem5"), 0},         // same state: nothing
      {Ev(" system ", "busy ", " mem5"), 0},     // same after trimming
      {Ev("system", "busy", "load9"), 2},        // another reason
      {Ev("system", "busy", "load9", "dev1"), 3},  // another device
      {Ev("system", "busy", "load9", "dev1", "c1"), 4},
      {Ev("stream", "running"), 5},  // components are independent
      {Ev("system", "normal"), 6},
      {Ev("system", "busy"), 7},  // back to an earlier state is a change
      {Ev("", "busy"), 0},
      {Ev("system", "  "), 0},
  };
  for (const auto& step : steps) {
    Event got = store.Record(kNow, step.event);
    EXPECT_EQ(step.want_id, got.ID) << step.event.Component << "/" << step.event.State << "/" << step.event.Reason;
  }
  // Seven of the steps were changes, matching the highest id, 7.
  EXPECT_EQ(7u, store.Snapshot(kNow).Events.size());
  auto latest = store.Latest("system");
  ASSERT_TRUE(latest);
  EXPECT_EQ(7, latest->ID);
  EXPECT_FALSE(store.Latest(" system"));  // looked up exactly
}

TEST_F(TimelineTest, WritesCompactPrivateFileThroughRename) {
  Store store = Store::Open(path_);
  // 1.5 seconds past the start must give second 01: the fraction is cut off, not rounded up.
  // Device and reason are empty and so must be missing from the JSON below.
  Event e = store.Record(kNow + std::chrono::milliseconds(1500), Ev("usage", "ok", "", "", "abc123"));
  EXPECT_EQ("2026-01-01T00:00:01Z", e.At);
  EXPECT_EQ(
      R"({"version":1,"events":[{"id":1,"at":"2026-01-01T00:00:01Z","component":"usage","state":"ok","correlationId":"abc123"}],)"
      R"("current":[{"id":1,"at":"2026-01-01T00:00:01Z","component":"usage","state":"ok","correlationId":"abc123"}]})",
      FileText());
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The mask removes the file type bits, leaving only the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(fs::path(path_).parent_path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& d : fs::directory_iterator(fs::path(path_).parent_path())) ++entries;
  // A single entry shows that the save left no temporary file beside the timeline.
  EXPECT_EQ(1u, entries);
}

TEST_F(TimelineTest, SavesThroughTheFixedTemporaryName) {
  WriteTimeline(R"({"version":1,"events":[]})");
  ASSERT_TRUE(WriteFilePlain(path_ + ".tmp", "{\"version\":1,\"eve"));  // a save killed half-way
  Store store = Store::Open(path_);
  EXPECT_EQ(1, store.Record(kNow, Ev("usage", "ok")).ID);
  // The leftover was overwritten and then renamed into place, so its name is gone.
  EXPECT_FALSE(FileExists(path_ + ".tmp"));
  EXPECT_EQ(1u, Store::OpenReadOnly(path_).Snapshot(kNow).Events.size());
}

TEST(CleanFieldTest, RedactsFreeTextPathsAndTokens) {
  // 20 + 1 + 20 + 1 + 22 = 64 bytes, exactly the limit. The dashes keep each run below 24 letters,
  // so only the length rule is at work when one more byte is added.
  const std::string len64 = std::string(20, 'a') + "-" + std::string(20, 'b') + "-" + std::string(22, 'c');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"transport/serial-write", "transport/serial-write"},
      {"mem5.commit93", "mem5.commit93"},
      {"  device_address  ", "device_address"},
      {"busy\n", "busy"},
      {"a/b.c_d-e", "a/b.c_d-e"},
      {"0123456789abcdef", "0123456789abcdef"},  // 16-character correlation id
      {"0123456789abcdef0123456789abcdef", "redacted"},
      {std::string(23, 'x'), std::string(23, 'x')},
      {std::string(24, 'x'), "redacted"},
      {"a-" + std::string(24, 'x'), "redacted"},  // a token inside
      {len64, len64},
      {len64 + "c", "redacted"},  // 65 bytes
      {"has space", "redacted"},
      {"a/b/c", "redacted"},
      {"-leading", "redacted"},
      {"trailing/", "redacted"},
      {"/root", "redacted"},
      {"caf\xc3\xa9", "redacted"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, CleanField(c.in)) << c.in;
}

TEST_F(TimelineTest, StoresCleanedFields) {
  Store store = Store::Open(path_);
  Event got = store.Record(kNow, Ev("my component", "busy", "free text reason", "dev/1/2",
                                    "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(1, got.ID);
  // A refused value is replaced and the event is still stored. Components that fail the rules
  // therefore share the single name "redacted" and one current entry.
  EXPECT_EQ("redacted", got.Component);
  EXPECT_EQ("busy", got.State);
  EXPECT_EQ("redacted", got.Reason);
  EXPECT_EQ("redacted", got.DeviceID);
  EXPECT_EQ("redacted", got.CorrelationID);
  // Looks at the raw file, since the returned event alone would not show what was written.
  EXPECT_EQ(std::string::npos, FileText().find("free text"));
}

TEST_F(TimelineTest, ReadOnlyStoreFollowsWriterAndNeverWrites) {
  Store reader = Store::OpenReadOnly(path_);
  EXPECT_FALSE(reader.Latest("stream"));
  EXPECT_EQ(0, reader.Record(kNow, Ev("stream", "running")).ID);
  // Neither the lookup nor the attempted recording may create the file.
  EXPECT_FALSE(fs::exists(path_));

  Store writer = Store::Open(path_);
  writer.Record(kNow, Ev("stream", "running"));
  // The reader was opened before the file existed and is not reopened: it has to read the file
  // again on each call.
  ASSERT_TRUE(reader.Latest("stream"));
  EXPECT_EQ("running", reader.Latest("stream")->State);
  writer.Record(kNow, Ev("stream", "paused", "theme-install"));
  auto latest = reader.Latest("stream");
  ASSERT_TRUE(latest);
  EXPECT_EQ(2, latest->ID);
  EXPECT_EQ("theme-install", latest->Reason);
  EXPECT_EQ(2u, reader.Snapshot(kNow).Events.size());
}

TEST_F(TimelineTest, MalformedFilesLoadEmptyAndAreReplaced) {
  const std::string good_at = "2026-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case also carries a well-formed current entry with id 9. Expecting an empty current
  // list and id 1 for the next event proves that a bad event discards that part too.
  const Case cases[] = {
      {"id not increasing",
       R"({"version":1,"events":[{"id":5,"at":")" + good_at + R"(","component":"a","state":"s"},)"
       R"({"id":5,"at":")" + good_at + R"(","component":"b","state":"s"}],)"
       R"("current":[{"id":9,"at":")" + good_at + R"(","component":"c","state":"s"}]})"},
      {"id zero", R"({"version":1,"events":[{"id":0,"at":")" + good_at + R"(","component":"a","state":"s"}]})"},
      {"missing state", R"({"version":1,"events":[{"id":1,"at":")" + good_at + R"(","component":"a"}]})"},
      {"bad time", R"({"version":1,"events":[{"id":1,"at":"yesterday","component":"a","state":"s"}]})"},
      {"wrong type", R"({"version":1,"events":[{"id":"1","at":")" + good_at + R"(","component":"a","state":"s"}]})"},
      {"version 2", R"({"version":2,"events":[]})"},
      {"no version", R"({"events":[]})"},
      {"not json", "{"},
      {"array", "[]"},
  };
  for (const auto& c : cases) {
    WriteTimeline(c.text);
    Store store = Store::Open(path_);
    Log snap = store.Snapshot(kNow);
    EXPECT_TRUE(snap.Events.empty()) << c.name;
    EXPECT_TRUE(snap.Current.empty()) << c.name;
    EXPECT_EQ(1, store.Record(kNow, Ev("a", "s")).ID) << c.name;
    // Reading through a new store shows that the recording replaced the malformed file with a
    // valid one.
    EXPECT_EQ(1u, Store::OpenReadOnly(path_).Snapshot(kNow).Events.size()) << c.name;
  }
}

TEST_F(TimelineTest, LenientMembersAndIdsContinueFromCurrent) {
  // Pruned history: the newest id survives only in "current".
  WriteTimeline(R"({"Version":1,"events":[{"ID":3,"At":"2026-01-01T00:00:00Z","Component":"a","State":"s","extra":1}],)"
                R"("current":[{"id":41,"at":"2025-01-01T00:00:00Z","component":"b","state":"gone"},)"
                R"({"id":2,"at":"2025-01-01T00:00:00Z","component":"a","state":"older"}]})");
  Store store = Store::Open(path_);
  auto a = store.Latest("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(3, a->ID);  // the event beats the older current entry
  // 41 is the highest id in the file although it appears only in "current", so the next is 42.
  // Continuing from the last event, 3, would give out 4, which is lower than an id already used.
  EXPECT_EQ(42, store.Record(kNow, Ev("c", "s")).ID);
  // Component b is far older than the retention, but age does not remove current entries.
  EXPECT_EQ((std::vector<int64_t>{3, 41, 42}), IDs(store.Snapshot(kNow).Current));
}

TEST_F(TimelineTest, IdsAtTheLimitAreNumberedAgainKeepingTheHistory) {
  WriteTimeline(R"({"version":1,"events":[)"
                R"({"id":9223372036854775806,"at":"2026-01-01T00:00:00Z","component":"a","state":"s"},)"
                R"({"id":9223372036854775807,"at":"2026-01-01T00:00:00Z","component":"b","state":"s"}],)"
                R"("current":[{"id":7,"at":"2025-12-01T00:00:00Z","component":"z","state":"old"}]})");
  Store store = Store::Open(path_);
  // The ids in use are 7, max-1 and max. They become 1, 2 and 3 before the new event is numbered,
  // so it gets 4.
  EXPECT_EQ(4, store.Record(kNow, Ev("c", "s")).ID);

  Log reread = Store::OpenReadOnly(path_).Snapshot(kNow);
  EXPECT_EQ((std::vector<int64_t>{2, 3, 4}), IDs(reread.Events)) << FileText();
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), IDs(reread.Current));
  EXPECT_EQ("z", reread.Current.front().Component) << "order is kept";
  // Numbering goes on normally afterwards, without another renumbering.
  EXPECT_EQ(5, store.Record(kNow, Ev("d", "s")).ID);
}

TEST_F(TimelineTest, PrunesByTotalPerComponentAndAge) {
  Store store = Store::Open(path_);
  // One component filling its 100: the 101st pushes out its oldest only.
  store.Record(kNow, Ev("quiet", "s0"));
  // "quiet" has id 1 and these take 2 to 102. The limit of 100 for "busy" removes id 2, which
  // leaves 1 + 100 = 101 events with id 3 in second place.
  for (int i = 1; i <= 101; ++i) store.Record(kNow, Ev("busy", "s" + std::to_string(i)));
  Log snap = store.Snapshot(kNow);
  ASSERT_EQ(101u, snap.Events.size());
  EXPECT_EQ("quiet", snap.Events.front().Component);
  EXPECT_EQ(3, snap.Events[1].ID);  // busy's first (id 2) is gone

  // 400 in all: the 401st kept event drops the oldest overall.
  for (int c = 0; c < 3; ++c) {
    // 300 more events bring the total to 401 with no component above 100, so only the overall
    // limit applies and it removes "quiet". The last id is 102 + 300 = 402.
    for (int i = 0; i < 100; ++i) store.Record(kNow, Ev("c" + std::to_string(c), "s" + std::to_string(i)));
  }
  snap = store.Snapshot(kNow);
  ASSERT_EQ(400u, snap.Events.size());
  EXPECT_NE("quiet", snap.Events.front().Component);
  EXPECT_EQ(snap.Events.back().ID, 402);
  EXPECT_TRUE(store.Latest("quiet"));  // still current
}

TEST_F(TimelineTest, OldEventsLeaveSnapshotsAndTheNextSave) {
  Store store = Store::Open(path_);
  store.Record(kNow, Ev("old", "s"));
  store.Record(kNow + std::chrono::hours(1), Ev("edge", "s"));
  // The cutoff for this time is kNow plus one hour, the exact moment of "edge", while "old" lies
  // one hour before it.
  const Time later = kNow + kRetention + std::chrono::hours(1);
  // Exactly at the edge is kept; older is gone from the snapshot, but the
  // store and the file keep it until the next recording.
  EXPECT_EQ((std::vector<int64_t>{2}), IDs(store.Snapshot(later).Events));
  EXPECT_NE(std::string::npos, FileText().find(R"("component":"old")"));
  // Recording prunes with the new time and saves, which is when id 1 leaves the file.
  store.Record(later, Ev("new", "s"));
  EXPECT_EQ((std::vector<int64_t>{2, 3}), IDs(Store::OpenReadOnly(path_).Snapshot(later).Events));
  EXPECT_TRUE(store.Latest("old"));  // current keeps the component's last state

  // Unparsable times count as recent.
  std::vector<Event> events = {Event{.ID = 1, .At = "garbled", .Component = "x", .State = "s"}};
  EXPECT_EQ(1u, Prune(events, later).size());
}

TEST_F(TimelineTest, CurrentKeepsAtMost64ComponentsDroppingTheStalest) {
  Store store = Store::Open(path_);
  for (int i = 0; i < 64; ++i) store.Record(kNow, Ev("c" + std::to_string(i), "s"));
  // The first round used ids 1 to 64, so c0 moves from 1 to 65 and c1, with id 2, becomes the
  // lowest. Adding c64 makes 65 components and pushes c1 out.
  store.Record(kNow, Ev("c0", "again"));  // c0 is now fresh; c1 is the stalest
  store.Record(kNow, Ev("c64", "s"));
  Log snap = store.Snapshot(kNow);
  EXPECT_EQ(64u, snap.Current.size());
  EXPECT_FALSE(store.Latest("c1"));
  EXPECT_TRUE(store.Latest("c0"));
  EXPECT_TRUE(store.Latest("c64"));
  // 64 + 1 + 1 events: dropping a component from current takes nothing from the history.
  EXPECT_EQ(66u, snap.Events.size());
  // The file carries the same current list.
  EXPECT_EQ(64u, Store::OpenReadOnly(path_).Snapshot(kNow).Current.size());
}

TEST(TimelineAbsentTest, AbsentAndPathlessStores) {
  Store absent;
  EXPECT_TRUE(absent.absent());
  EXPECT_EQ(0, absent.Record(kNow, Ev("a", "s")).ID);
  EXPECT_FALSE(absent.Latest("a"));
  Log snap = absent.Snapshot(kNow);
  EXPECT_EQ(1, snap.Version);
  EXPECT_TRUE(snap.Events.empty());
  // The empty current list is left out, while the empty events list is still written.
  EXPECT_EQ(R"({"version":1,"events":[]})", EncodeLog(snap));

  Store memory = Store::Open("");  // no file, still a store
  EXPECT_EQ(1, memory.Record(kNow, Ev("a", "s")).ID);
  EXPECT_EQ(2, memory.Record(kNow, Ev("a", "t")).ID);
}

TEST_F(TimelineTest, FailedSaveKeepsEventsForTheNextOne) {
  // The state folder's place is taken by a file, so saving fails.
  fs::create_directories(dir_);
  ASSERT_TRUE(WriteFilePlain((dir_ / "state").string(), "x"));
  Store store = Store::Open(path_);
  // The id is given although the save fails, because the event is already in memory.
  EXPECT_EQ(1, store.Record(kNow, Ev("a", "s")).ID);
  fs::remove(dir_ / "state");
  // With the obstacle gone, this save creates the folder and writes both events.
  EXPECT_EQ(2, store.Record(kNow, Ev("b", "s")).ID);
  EXPECT_EQ((std::vector<int64_t>{1, 2}), IDs(Store::OpenReadOnly(path_).Snapshot(kNow).Events));
}

TEST_F(TimelineTest, ConcurrentRecordersGetDistinctIncreasingIds) {
  Store store = Store::Open(path_);
  Store reader = Store::OpenReadOnly(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own component and a new state on each round, so every call is a
      // change. 25 events per component and 100 in all stay within the limits, so nothing is
      // pruned. The shared reader reloads the file while the writer is replacing it.
      for (int i = 0; i < 25; ++i) {
        store.Record(kNow, Ev("t" + std::to_string(t), "s" + std::to_string(i)));
        (void)reader.Latest("t0");
      }
    });
  }
  for (auto& th : threads) th.join();
  Log snap = Store::OpenReadOnly(path_).Snapshot(kNow);
  ASSERT_EQ(100u, snap.Events.size());
  // Ids without gaps or repeats, in file order, show that numbering and appending happen under one
  // lock.
  for (size_t i = 0; i < snap.Events.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i + 1), snap.Events[i].ID);
}

}  // namespace
}  // namespace glowdeck::timeline
