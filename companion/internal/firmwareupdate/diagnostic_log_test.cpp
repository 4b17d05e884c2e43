/*
 * Checks the log through the file it leaves: one test feeds in token forms and URLs, the other
 * crosses the size limit and tries paths that can't be written. Fixed clocks make the stamps
 * predictable, so whole file contents can be compared.
 */
#include "firmwareupdate/diagnostic_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string ReadDiagnosticLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FirmwareDiagnosticLogTest, TokenFormsAndURLUserInfoNeverReachTheFile) {
  // The blank and the slash give the token three different spellings: raw, query-escaped and
  // path-escaped.
  const std::string token = "ab c/d";
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"token ab c/d raw", "token [REDACTED] raw"},
      {"query ?t=ab+c%2Fd&x=1", "query ?t=[REDACTED]&x=1"},
      {"path /pair/ab%20c%2Fd/", "path /pair/[REDACTED]/"},
      {"GET https://user:pw@host.example/f.bin?x=1#frag) done", "GET https://host.example/f.bin?x=1) done"},
      {"http://u@[::1 does not parse", "http://u@[::1 does not parse"},
      {"no secret here", "no secret here"},
  };
  testing::TempDir dir("fw-diag");
  // The logs folder doesn't exist yet, so the first Append has to create it.
  const std::string path = dir / "logs/firmware-update.log";
  // The blanks around the token must be trimmed before matching, and the 0.9 seconds must be
  // dropped from the stamp.
  DiagnosticLog log{.path = path,
                    .deviceToken = [&] { return " " + token + " "; },
                    .now = [] { return FromUnix(1'800'000'000, 900'000'000); }};
  std::string want;
  for (const Case& c : cases) {
    log.Append("firmware-update-1-1", c.text);
    want += "2027-01-15T08:00:00Z firmware-update-1-1 " + c.logged + "\n";
  }
  EXPECT_EQ(ReadDiagnosticLog(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FirmwareDiagnosticLogTest, EmptiedOncePastTheLimitAndSilentWithoutAPath) {
  testing::TempDir dir("fw-diag");
  const std::string path = dir / "firmware-update.log";
  { std::ofstream(path) << std::string(kDiagnosticLogLimitBytes, 'x'); }
  DiagnosticLog log{.path = path, .now = [] { return FromUnix(1'800'000'000); }};
  // The file holds exactly 524288 bytes, which is not over the limit, so this line is appended.
  log.Append("j", "kept: at the limit");
  const std::string kept = "2027-01-15T08:00:00Z j kept: at the limit\n";
  EXPECT_EQ(ReadDiagnosticLog(path).size(), static_cast<size_t>(kDiagnosticLogLimitBytes) + kept.size());
  // The line before took the file past the limit, so the old text goes and this line alone
  // remains.
  log.Append("j", "fresh");
  EXPECT_EQ(ReadDiagnosticLog(path), "2027-01-15T08:00:00Z j fresh\n");

  DiagnosticLog nowhere{.path = ""};
  nowhere.Append("j", "dropped");  // nothing to check but that it returns
  // The parent of this path is a regular file, so the folder can't be made and the line is
  // dropped.
  DiagnosticLog unwritable{.path = dir / "firmware-update.log/inside"};
  unwritable.Append("j", "dropped");
  EXPECT_EQ(ReadDiagnosticLog(path), "2027-01-15T08:00:00Z j fresh\n");
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
