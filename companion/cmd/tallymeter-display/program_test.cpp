// The built program, started as a separate process the way users and the
// desktop shell start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_run_test_support.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

using Outcome = ProgramOutcome;

// Gives each test a fresh temporary home, since the framework builds a new fixture per test. The
// program sees only the listed variables, so the developer's own settings do not reach it.
class ProgramTest : public ::testing::Test {
 protected:
  Outcome Start(std::vector<std::string> args) {
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args),
                           {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "LANG=C"}, std::chrono::seconds(20));
  }

  testing::TempDir home_{"cli-home"};
};

// "Version" shows that command words are case-sensitive. The usage goes to standard output even
// with status 2, and the error stream stays empty.
TEST_F(ProgramTest, NoArgumentsOrAnUnknownWordPrintTheUsageWithStatusTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"bogus"}, {"Version"}}) {
    const Outcome o = Start(args);
    EXPECT_EQ(2, o.status);
    EXPECT_TRUE(o.out.starts_with("tallymeter-display commands:\n  tallymeter-display api ")) << o.out;
    EXPECT_EQ("", o.err);
  }
}

TEST_F(ProgramTest, VersionShortPrintsOnlyTheVersion) {
  const Outcome o = Start({"version", "--short"});
  EXPECT_EQ(0, o.status);
  // The version is written out here and in the JSON test below, so both must change with it.
  EXPECT_EQ("1.0.66\n", o.out);
}

TEST_F(ProgramTest, VersionJSONHasItsKeysAndRowsInOrder) {
  const Outcome o = Start({"version", "--json"});
  ASSERT_EQ(0, o.status);
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a change of order.
  const auto doc = nlohmann::ordered_json::parse(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ((std::vector<std::string>{"version", "commit", "date", "compatibility"}), keys);
  EXPECT_EQ("1.0.66", doc["version"]);
  // Only the length is checked, that of a full Git SHA-1 hash in hex, as the value changes with
  // each commit.
  EXPECT_EQ(40u, doc["commit"].get<std::string>().size());
  EXPECT_EQ("unknown", doc["date"]);
  ASSERT_EQ(2u, doc["compatibility"].size());
  const std::vector<std::string> row_keys = {"name", "companionMin", "companionMaxExclusive", "firmwareMin",
                                             "firmwareMaxExclusive", "protocolVersion", "notes"};
  for (const auto& row : doc["compatibility"]) {
    std::vector<std::string> got;
    for (const auto& [k, v] : row.items()) got.push_back(k);
    EXPECT_EQ(row_keys, got);
  }
  EXPECT_EQ("v2-usb-first", doc["compatibility"][0]["name"]);
  EXPECT_EQ(2, doc["compatibility"][0]["protocolVersion"]);
  EXPECT_EQ("v1-stable", doc["compatibility"][1]["name"]);
  // Indentation is lost in parsing, so it is checked on the raw text.
  EXPECT_TRUE(o.out.starts_with("{\n  \"version\": ")) << o.out;
}

// This command's parser returns its error instead of exiting, which gives status 1 where net-probe
// gives 2. The option list comes before the final error line, hence the check of the ending only.
TEST_F(ProgramTest, VersionWithAnUnknownOptionExitsOneWithTheErrorLine) {
  const Outcome o = Start({"version", "--bogus"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("", o.out);
  EXPECT_TRUE(o.err.ends_with("\nerror: flag provided but not defined: -bogus\n")) << o.err;
}

// The desktop shell runs `version --short` at every start: it must not map
// the libraries the program opens on first use, nor ask for the ones it
// links in (another library may still bring those along).
TEST_F(ProgramTest, VersionShortLoadsNoLibraryOpenedLaterOrLinkedIn) {
  // Called directly because Start has a fixed environment. LD_DEBUG=files makes the glibc loader
  // report the files it handles, and LD_DEBUG_OUTPUT sends that to a file whose name gets the
  // process id appended, such as "loader.1234".
  const Outcome o = RunProgramToEnd(TALLYMETER_DISPLAY_BIN, {"version", "--short"},
                                    {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "LANG=C", "LD_DEBUG=files",
                                     "LD_DEBUG_OUTPUT=" + home_.path() + "/loader"},
                                    std::chrono::seconds(20));
  ASSERT_EQ(0, o.status);
  // "<soname> <needing object>" per loaded library.
  std::vector<std::string> loaded;
  // Returns the text from just after key up to the next space, or an empty string when the key is
  // absent. From "file=libz.so.1 [0];  needed by /bin/x [0]" the two calls below get "libz.so.1"
  // and "/bin/x".
  auto word_after = [](std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return std::string();
    const std::string_view rest = text.substr(at + key.size());
    return std::string(rest.substr(0, rest.find(' ')));
  };
  for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
    if (!entry.path().filename().string().starts_with("loader.")) continue;
    std::ifstream in(entry.path());
    for (std::string text; std::getline(in, text);) {
      const std::string soname = word_after(text, "file=");
      const std::string by = word_after(text, "needed by ");
      // Loader lines that lack either part are of other kinds and are skipped.
      if (!soname.empty() && !by.empty()) loaded.push_back(soname + " " + by);
    }
  }
  // Without this, a loader that wrote no report would let the checks below pass on an empty list.
  ASSERT_FALSE(loaded.empty());
  // Both sides are made canonical, so a symbolic link in either path does not hide a match.
  const std::string program = std::filesystem::canonical(TALLYMETER_DISPLAY_BIN).string();
  struct Case {
    std::string_view soname;
    bool anywhere;  // false: only the program itself must not need it
  };
  for (const Case& c : {Case{"libspng.so", true}, Case{"libcurl.so", true}, Case{"libzip.so", true},
                        Case{"libfmt.so", false}, Case{"libz.so", false}}) {
    for (const std::string& l : loaded) {
      // A prefix match, so that "libz.so" covers "libz.so.1"; it does not match "libzip.so".
      if (!l.starts_with(c.soname)) continue;
      const bool by_program = std::filesystem::canonical(l.substr(l.find(' ') + 1)).string() == program;
      // For libz.so, an entry needed by another library passes and one needed by the program
      // fails; for libcurl.so either one fails.
      EXPECT_FALSE(c.anywhere || by_program) << l;
    }
  }
}

}  // namespace
}  // namespace glowdeck::cli
