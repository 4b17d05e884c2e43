/*
 * Drives Writer against real files in a temporary folder and compares the bytes it leaves there.
 * The fixture gives the writer a fake clock, so stamps, and with them whole lines and line
 * lengths, can be predicted. Tests change, replace or fill the file behind the writer's back and
 * check where the marker turns up. Rotation, opening and concurrent logging are tested without the
 * fixture where it is not needed.
 */
#include "streamlog/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "streamlog/format.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::streamlog {
namespace {

using namespace std::chrono_literals;

constexpr char kLabel[] = "glowdeck.control-center.runtime";

// The writer reads clock_ through this, so the fixture must stay where it is while the writer
// lives. Expected lines are built with FrameLine from the same clock, which moves only when a test
// advances it.
class StreamLogWriterTest : public ::testing::Test {
 protected:
  StreamLogWriterTest()
      : path_(dir_ / "logs/daemon.out.log"), writer_(path_, kMaxBytes, [this] { return clock_.Now(); }) {}

  std::string Read(const std::string& path) const { return ReadFile(path).value_or("<missing>"); }
  std::string Log() const { return Read(path_); }
  std::string Marker() const { return FrameLine(session_start_, StreamStartText(kLabel)); }
  void StartSession() {
    session_start_ = clock_.Now();
    // The blanks around the label must not reach the marker, which Marker() builds from the bare
    // label.
    ASSERT_TRUE(writer_.StartRuntimeSession(std::string("  ") + kLabel + " "));
  }
  static size_t Count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // One logged line of about n bytes once framed.
  void LogLine(char fill, size_t n) {
    // 26 is a stamp with a three-digit fraction (24 bytes), a blank and the line feed. At .250 the
    // stamp drops its last zero and the line is one byte shorter. n must be at least 26, or the
    // subtraction wraps.
    writer_.Log(std::string(n - 26, fill));
    clock_.Advance(1ms);
  }

  // Members are initialized in this order: path_ needs dir_, and writer_ needs path_.
  testing::TempDir dir_{"streamlog"};
  testing::FakeClock clock_{FromUnix(1767225600, 250'000'000)};
  std::string path_;
  Writer writer_;
  Time session_start_;
};

TEST_F(StreamLogWriterTest, OneCallsLinesShareAStampAndAreRedacted) {
  writer_.Log("a\n\n   b   \n");
  clock_.Advance(1s);
  writer_.Logf("GET {} failed", "https://alice:pw@host.local/x?token=abc&x=1&Key=k2");
  // Nothing is left after trimming, so no stamp without text may appear.
  writer_.Log(" \n\t\n");
  EXPECT_EQ(
      "2026-01-01T00:00:00.25Z a\n"
      "2026-01-01T00:00:00.25Z b\n"
      "2026-01-01T00:00:01.25Z GET https://<redacted>@host.local/x?token=<redacted>&x=1&Key=<redacted> failed\n",
      Log());
}

TEST_F(StreamLogWriterTest, FolderAndFileAreOwnerOnly) {
  writer_.Log("first");
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir_ / "logs").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Loosened while the writer still holds the file open: the next append has to tighten it through
  // the kept descriptor.
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  writer_.Log("second");
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(StreamLogWriterTest, OneCallWritesOnlyItsLast8KiBCutAtACharacterBoundary) {
  std::string message, framed;
  // Each framed line has 95 bytes, 24 of them stamp and blank, so the loop ends with 211 lines and
  // 20045 bytes.
  for (int i = 0; framed.size() < 20000; ++i) {
    const std::string line = fmt::format("line {:04} {}", i, std::string(60, 'x'));
    message += line + "\n";
    framed += FrameLine(clock_.Now(), line);
  }
  writer_.Log(message);
  // 86 whole lines make 8170 bytes; the remaining 22 are the end of the line before them, so the
  // file starts in the middle of a line.
  EXPECT_EQ(framed.substr(framed.size() - 8192), Log());

  // Two-byte characters: the 8192-byte cut falls inside one, so one more
  // byte goes.
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  std::string wide;
  for (int i = 0; i < 10000; ++i) wide += "\xC3\xA9";
  writer_.Log(wide);
  const std::string cut = Log();
  EXPECT_EQ(8191u, cut.size());
  EXPECT_TRUE(ValidUTF8(cut));
  // The cut leaves 8191 bytes of text and the line feed. As 8191 is odd, the first byte is the
  // second half of a character; without it, 4095 characters remain.
  EXPECT_EQ(wide.substr(0, 8190) + "\n", cut);
}

TEST_F(StreamLogWriterTest, SessionStartWritesTheMarkerAndRepeatsItAfter32KiB) {
  writer_.Log("before the session");
  StartSession();
  EXPECT_TRUE(Log().ends_with(Marker()));
  clock_.Advance(1s);
  const size_t marker_end = Log().size();
  while (Log().size() - marker_end <= static_cast<size_t>(kMarkerRepeatBytes)) LogLine('a', 1024);
  // The append that crosses the limit gets no marker, because the decision uses the size found
  // before writing.
  EXPECT_EQ(1u, Count(Log(), Marker()));
  LogLine('b', 1024);
  const std::string log = Log();
  ASSERT_EQ(2u, Count(log, Marker()));
  // Repeated in front of the append that came after the 32 KiB.
  EXPECT_NE(std::string::npos, log.find(Marker() + FormatStamp(clock_.Now() - 1ms) + " bbbb"));
  // About 8 KiB after the second marker, well under the limit, so the count stays at two.
  for (int i = 0; i < 8; ++i) LogLine('c', 1024);
  EXPECT_EQ(2u, Count(Log(), Marker()));
}

TEST_F(StreamLogWriterTest, NoMarkerBeforeASessionAndBlankLabelsAreRefused) {
  auto blank = writer_.StartRuntimeSession(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ("start display stream runtime session: LaunchAgent label is empty", blank.error().Message());
  // The refused label must not have started a session, so this line stands without a marker.
  writer_.Log("plain");
  EXPECT_EQ(0u, Count(Log(), "stream-start"));
}

TEST_F(StreamLogWriterTest, AFileDeletedReplacedOrTruncatedUnderTheWriterGetsTheMarkerFirst) {
  // Deleting, replacing and moving change what the path leads to, while truncating keeps the inode
  // and shows only in the size.
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); }},
      {"replaced",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFilePlain(p + ".new", std::string(100, 'z') + "\n", 0600));
         ASSERT_EQ(0, ::rename((p + ".new").c_str(), p.c_str()));
       }},
      {"truncated", [](const std::string& p) { ASSERT_EQ(0, ::truncate(p.c_str(), 10)); }},
      // Rotated by another program: nothing more goes into the old file.
      {"moved away", [](const std::string& p) { ASSERT_EQ(0, ::rename(p.c_str(), (p + ".old").c_str())); }},
  };
  StartSession();
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    writer_.Log("steady");
    change(path_);
    writer_.Log("after");
    const std::string log = Log();
    EXPECT_TRUE(log.ends_with(Marker() + FrameLine(clock_.Now(), "after"))) << log;
    // The append after the change recorded the new file, so this line must follow directly without
    // another marker.
    writer_.Log("next");
    EXPECT_TRUE(Log().ends_with(FrameLine(clock_.Now(), "after") + FrameLine(clock_.Now(), "next")));
  }
  // "moved away" is the last case, so .old holds the log as it was before "after" and "next" went
  // to a new file.
  EXPECT_TRUE(Read(path_ + ".old").ends_with(FrameLine(clock_.Now(), "steady")));
}

TEST_F(StreamLogWriterTest, GrowingPastTheBoundRotatesIntoOneArchive) {
  const std::string archive = path_ + ".1";
  ASSERT_TRUE(MakeDirs(dir_ / "logs", 0700));
  // Its text shows when the first rotation has happened, and its looser mode must not carry over
  // to the new archive.
  ASSERT_TRUE(WriteFilePlain(archive, "older archive\n", 0644));
  StartSession();
  int lines = 0;
  while (Read(archive).starts_with("older")) {
    LogLine('r', 4000);
    // About 262 lines of 4000 bytes fill 1 MiB; the cap ends the test if rotation never comes.
    ASSERT_LT(++lines, 400);
  }
  const std::string old_log = Read(archive);
  EXPECT_LE(static_cast<int64_t>(old_log.size()), kMaxBytes);
  // The append that forced the rotation had at most 4000 bytes of line and 91 of marker, so the
  // old log was less than 4100 bytes short of the bound.
  EXPECT_GT(static_cast<int64_t>(old_log.size()), kMaxBytes - 4100);
  EXPECT_TRUE(old_log.starts_with(Marker()));
  // The line that did not fit opens the new file behind a marker; 3974 is 4000 less the 26 bytes
  // of framing.
  EXPECT_EQ(Marker() + FrameLine(clock_.Now() - 1ms, std::string(3974, 'r')), Log());
  struct stat st {};
  ASSERT_EQ(0, ::stat(archive.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(StreamLogRotation, AnOversizedLogLeavesOnlyItsLastBoundInTheArchive) {
  testing::TempDir dir("streamlog");
  const std::string path = dir / "daemon.out.log";
  std::string big(2 * kMaxBytes + 5, 'o');
  // Puts "END" at offset 1048581 of 2097157, exactly where the kept last 1048576 bytes begin.
  big.replace(big.size() - kMaxBytes, 3, "END");
  ASSERT_TRUE(WriteFilePlain(path, big, 0600));
  ASSERT_TRUE(RotateDisplayStreamLog(path, kMaxBytes));
  const std::string archive = ReadFile(path + ".1").value();
  EXPECT_EQ(static_cast<size_t>(kMaxBytes), archive.size());
  EXPECT_TRUE(archive.starts_with("END"));
  EXPECT_FALSE(FileExists(path));
  // Nothing to rotate is no error.
  EXPECT_TRUE(RotateDisplayStreamLog(path, kMaxBytes));
  auto blank = RotateDisplayStreamLog("  ", kMaxBytes);
  ASSERT_FALSE(blank);
  EXPECT_EQ("rotate display stream log: archive path is empty", blank.error().Message());
}

TEST(StreamLogOpen, ResolvesTheLogAndReportsWhatKeepsItFromOpening) {
  testing::TempDir dir("streamlog");
  {
    testing::ScopedEnv env("TALLYMETER_DISPLAY_STREAM_OUT_LOG", dir / "custom/out.log");
    auto writer = OpenDisplayStreamLog("/nonexistent-home");
    ASSERT_TRUE(writer) << writer.error().Message();
    EXPECT_EQ(dir / "custom/out.log", (*writer)->path());
    EXPECT_TRUE(FileExists(dir / "custom/out.log"));
  }
  ASSERT_TRUE(WriteFilePlain(dir / "file", "x"));
  // The parent is a regular file, so neither the folder nor the log can be made.
  testing::ScopedEnv env("TALLYMETER_DISPLAY_STREAM_OUT_LOG", dir / "file/out.log");
  auto blocked = OpenDisplayStreamLog("");
  ASSERT_FALSE(blocked);
  EXPECT_EQ("create display stream log directory: mkdir " + (dir / "file") + ": not a directory",
            blocked.error().Message());
  Writer writer(dir / "file/out.log");
  // The same path gives a different message here: AppendLocked fails at its stat, before it would
  // try to create the folder.
  auto session = writer.StartRuntimeSession(kLabel);
  ASSERT_FALSE(session);
  EXPECT_EQ("stat display stream log: stat " + (dir / "file/out.log") + ": not a directory", session.error().Message());
  writer.Log("dropped without a word");
}

TEST(StreamLogConcurrency, LinesOfConcurrentCallsNeverInterleave) {
  testing::TempDir dir("streamlog");
  Writer writer(dir / "out.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      // Each call logs two lines that differ in one word, so a line of another call between them
      // would break the pair.
      for (int i = 0; i < 50; ++i) writer.Logf("t{} first {}\nt{} second {}", t, i, t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string log = ReadFile(dir / "out.log").value();
  std::string_view rest = log;
  int pairs = 0;
  while (!rest.empty()) {
    const size_t a = rest.find('\n');
    const size_t b = rest.find('\n', a + 1);
    auto first = SplitStampedLine(rest.substr(0, a));
    auto second = SplitStampedLine(rest.substr(a + 1, b - a - 1));
    ASSERT_TRUE(first && second);
    // The expected second line is made from the first, which ties thread and round number together
    // whatever order the threads ran in.
    std::string want(first->text);
    want.replace(want.find("first"), 5, "second");
    EXPECT_EQ(want, second->text);
    rest.remove_prefix(b + 1);
    ++pairs;
  }
  // 4 threads with 50 calls each.
  EXPECT_EQ(200, pairs);
}

}  // namespace
}  // namespace glowdeck::streamlog
