// The built program, started as a separate process the way users and the
// desktop shell start it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_run_test_support.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

using Outcome = ProgramOutcome;

class ProgramTest : public ::testing::Test {
 protected:
  Outcome Start(std::vector<std::string> args) {
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args),
                           {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "LANG=C"}, std::chrono::seconds(20));
  }

  testing::TempDir home_{"cli-home"};
};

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
  EXPECT_EQ("1.0.66\n", o.out);
}

TEST_F(ProgramTest, VersionJSONHasItsKeysAndRowsInOrder) {
  const Outcome o = Start({"version", "--json"});
  ASSERT_EQ(0, o.status);
  const auto doc = nlohmann::ordered_json::parse(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ((std::vector<std::string>{"version", "commit", "date", "compatibility"}), keys);
  EXPECT_EQ("1.0.66", doc["version"]);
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
  EXPECT_TRUE(o.out.starts_with("{\n  \"version\": ")) << o.out;
}

TEST_F(ProgramTest, VersionWithAnUnknownOptionExitsOneWithTheErrorLine) {
  const Outcome o = Start({"version", "--bogus"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("", o.out);
  EXPECT_TRUE(o.err.ends_with("\nerror: flag provided but not defined: -bogus\n")) << o.err;
}

}  // namespace
}  // namespace glowdeck::cli
