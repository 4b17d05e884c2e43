/*
 * Runs the last good state against a real temporary home folder, reading the file back to see when
 * it was written. The fixture wires that folder, a log recorder and a recording selector into
 * RuntimeDeps and RuntimeState, so a test can check memory, disk, log and selector after one call.
 * Times are passed in, so no test waits. The last test compares frames without the fixture.
 */
#include "daemon/last_good.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "daemon/test_fakes.hpp"
#include "daemon/usage_files.hpp"

namespace glowdeck::daemon {
namespace {

using std::chrono::seconds;
using testfakes::Recorder;
using glowdeck::testing::TempDir;

// Midnight UTC on 1 January 2026, so a saved time shows directly how many seconds were added.
const Time kLastGoodT0 = FromUnix(1767225600);

// Keeps each key it is told, in order, and selects nothing.
class RecordingSelector final : public tallymeter::ProviderSelector {
 public:
  void SetCurrentProvider(std::string_view key) override { current.push_back(std::string(key)); }
  std::pair<tallymeter::ProviderSelectionDecision, bool> SelectWithDecision(
      const std::vector<tallymeter::ParsedFrame>&) override {
    return {{}, false};
  }
  std::vector<std::string> current;
};

class LastGoodTest : public ::testing::Test {
 protected:
  LastGoodTest() {
    deps.homeDir = [this]() -> Result<std::string> { return home.path(); };
    deps.logf = [this](std::string_view m) { log.Log(m); };
    // The fixture holds on to its own shared pointer, so a test can read the recorded keys after
    // the state has used the selector.
    state.selector = selector;
  }

  protocol::Frame Frame(std::string provider, int64_t session) {
    protocol::Frame f;
    f.V = 2;
    f.Provider = provider;
    f.Session = session;
    return f;
  }

  // The saved time in the file, or "" when there is none.
  std::string SavedAt() {
    auto stored = LoadPersistedLastGoodAnyAge(home.path());
    return stored ? FormatRFC3339(stored->savedAt) : "";
  }

  TempDir home;
  Recorder log;
  RuntimeDeps deps;
  RuntimeState state;
  std::shared_ptr<RecordingSelector> selector = std::make_shared<RecordingSelector>();
};

TEST_F(LastGoodTest, SameFrameIsRewrittenAtMostOnceAMinuteChangedFrameAtOnce) {
  UpdateLastGoodState(&state, kLastGoodT0, Frame("codex", 10), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:00:00Z");

  // 30 s after the write the frame is the same, so only memory moves on.
  UpdateLastGoodState(&state, kLastGoodT0 + seconds(30), Frame("codex", 10), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(state.lastGoodAt, kLastGoodT0 + seconds(30));  // memory follows every send

  // 61 s after the write at T0, though only 31 s after the previous send: skipped sends do not
  // restart the minute.
  UpdateLastGoodState(&state, kLastGoodT0 + seconds(61), Frame("codex", 10), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:01:01Z");

  // Only 5 s after the last write, but the session value differs, so the minute does not apply.
  UpdateLastGoodState(&state, kLastGoodT0 + seconds(66), Frame("codex", 11), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:01:06Z");
  EXPECT_EQ(state.lastPersistedGood.Session, 11);

  // Differences that normalisation removes do not count as a change.
  UpdateLastGoodState(&state, kLastGoodT0 + seconds(70), Frame(" codex ", 11), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:01:06Z");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LastGoodTest, FailedWriteIsLoggedAndRetriedOnTheNextSend) {
  // A file where the runtime root's folder should be makes every write fail.
  std::string root_parent = LastGoodFramePath(home.path());
  // Cuts off the file name, leaving the folder a write needs; the next line creates only that
  // folder's parent.
  root_parent = root_parent.substr(0, root_parent.rfind('/'));
  ASSERT_TRUE(MakeDirs(root_parent.substr(0, root_parent.rfind('/'))));
  ASSERT_TRUE(WriteFilePlain(root_parent, "not a folder"));

  UpdateLastGoodState(&state, kLastGoodT0, Frame("codex", 10), deps);
  EXPECT_TRUE(state.hasLastGood);
  EXPECT_FALSE(state.hasPersistedGood);
  ASSERT_EQ(log.LinesStartingWith("runtime event=last-good-persist-failed err=").size(), 1u);

  ASSERT_EQ(::unlink(root_parent.c_str()), 0);
  // Well inside the minute, yet it writes, because the failed attempt recorded nothing as
  // persisted.
  UpdateLastGoodState(&state, kLastGoodT0 + seconds(5), Frame("codex", 10), deps);
  EXPECT_EQ(SavedAt(), "2026-01-01T00:00:05Z");
  EXPECT_TRUE(state.hasPersistedGood);
}

TEST_F(LastGoodTest, TerminalReadingOfTheSameProviderClearsEverything) {
  UpdateLastGoodState(&state, kLastGoodT0, Frame("Claude", 10), deps);
  tallymeter::ParsedFrame other;
  other.Provider = "codex";
  other.Terminal = true;
  tallymeter::ParsedFrame same_not_terminal;
  same_not_terminal.Provider = "claude";
  // One reading is terminal but of another provider, the other is of the right provider but not
  // terminal; neither may clear the frame.
  InvalidateLastGoodTerminal(&state, {other, same_not_terminal}, deps);
  EXPECT_TRUE(state.hasLastGood);
  EXPECT_NE(SavedAt(), "");

  tallymeter::ParsedFrame same;
  // Provider stays empty here, so the match has to come from the frame's own name, after
  // normalising.
  same.Frame.Provider = " CLAUDE";
  same.Terminal = true;
  InvalidateLastGoodTerminal(&state, {other, same}, deps);
  EXPECT_FALSE(state.hasLastGood);
  EXPECT_FALSE(state.hasPersistedGood);
  EXPECT_EQ(SavedAt(), "");
  // A single empty key: neither the updates nor the first, ineffective invalidation touched the
  // selector.
  EXPECT_EQ(selector->current, (std::vector<std::string>{""}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"runtime event=last-good-cleared provider=claude reason=provider-terminal\n"}));

  InvalidateLastGoodTerminal(nullptr, {same}, deps);  // no state: nothing happens
}

TEST(FramesEqualTest, ComparesNormalisedFramesDeeply) {
  protocol::Frame a;
  a.V = 2;
  a.Provider = "codex";
  a.UsageWindows = {{"session", "Session", 10, 60}};
  a.ThemeSpec = R"({"a":1})";
  protocol::Frame b = a;
  EXPECT_TRUE(FramesEqual(a, b));
  b.Session = 150;
  a.Session = 100;
  EXPECT_TRUE(FramesEqual(a, b));  // both clamp to 100
  b.UsageWindows[0].ResetSec = 61;
  EXPECT_FALSE(FramesEqual(a, b));
  // Copying again removes the earlier differences, so ThemeSpec alone decides the result.
  b = a;
  b.ThemeSpec = R"({"a":2})";
  EXPECT_FALSE(FramesEqual(a, b));
}

}  // namespace
}  // namespace glowdeck::daemon
