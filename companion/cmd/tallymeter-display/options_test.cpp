/*
 * Tests the option parser on its own, with string streams in place of the error stream. ParseWith
 * defines one option of each kind, parses a given argument list and copies the results into a
 * Parsed, which the tables compare with the expected values. The exit tests build their own set in
 * kExit mode and replace its exit function, because the default one would end the test program.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/ranges.h>

#include "base/text.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// The options write straight into these fields, so after an error they hold whatever was set
// before it.
struct Parsed {
  std::string target;
  bool once = false;
  glowdeck::Duration interval{};
  int64_t count = 0;
  std::vector<std::string> dirs;
  std::vector<std::string> rest;
  std::string error;  // "" on success
};

// Builds a new parser for each call, so no value or list entry carries over between cases. The
// error stream's text is handed out only when asked for.
Parsed ParseWith(const std::vector<std::string>& args, std::string* err_text = nullptr) {
  std::ostringstream err;
  OptionSet options("probe", err);
  Parsed p;
  options.String(&p.target, "target", "", "device base URL");
  options.Bool(&p.once, "once", false, "run one cycle");
  options.Duration(&p.interval, "interval", 30s, "time between cycles");
  options.Int(&p.count, "count", 0, "how many");
  options.StringList(&p.dirs, "backup-dir", "backup folder (repeatable)");
  // Parse errors become text, so a table row can hold the expected message, with "" for success.
  if (auto ok = options.Parse(args); !ok) p.error = ok.error().Message();
  p.rest = options.Args();
  if (err_text) *err_text = err.str();
  return p;
}

// One row per accepted form, then one per kind of error. Rows worth noting: "-once false" sets the
// flag and leaves "false" in the rest, "start --once" stops at the word so that the flag stays
// unset, and "--backup-dir" shows trimming and repetition.
TEST(OptionSetTest, FormsValuesAndErrors) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string target;
    bool once;
    glowdeck::Duration interval;
    V dirs;
    V rest;
    std::string error;
  };
  const Case cases[] = {
      {{"-target", "x"}, "x", false, 30s, {}, {}, ""},
      {{"--target=x=y"}, "x=y", false, 30s, {}, {}, ""},
      {{"--target", "-dash-value"}, "-dash-value", false, 30s, {}, {}, ""},
      {{"--target="}, "", false, 30s, {}, {}, ""},
      {{"--once"}, "", true, 30s, {}, {}, ""},
      {{"-once=false"}, "", false, 30s, {}, {}, ""},
      {{"-once", "false"}, "", true, 30s, {}, {"false"}, ""},
      {{"--interval", "1h30m"}, "", false, 90min, {}, {}, ""},
      {{"-interval=168h"}, "", false, 168h, {}, {}, ""},
      {{"--backup-dir", " a ", "--backup-dir=b"}, "", false, 30s, {"a", "b"}, {}, ""},
      {{"start", "--once"}, "", false, 30s, {}, {"start", "--once"}, ""},
      {{"--once", "--", "--target", "x"}, "", true, 30s, {}, {"--target", "x"}, ""},
      {{"-", "--once"}, "", false, 30s, {}, {"-", "--once"}, ""},
      {{"--bogus"}, "", false, 30s, {}, {}, "flag provided but not defined: -bogus"},
      {{"--target"}, "", false, 30s, {}, {}, "flag needs an argument: -target"},
      {{"-interval=2"}, "", false, 30s, {}, {}, "invalid value \"2\" for flag -interval: parse error"},
      {{"-once=maybe"}, "", false, 30s, {}, {}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"--backup-dir", " "}, "", false, 30s, {}, {}, "invalid value \" \" for flag -backup-dir: backup dir cannot be empty"},
      {{"-count", "x"}, "", false, 30s, {}, {}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"}, "", false, 30s, {}, {},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"---once"}, "", false, 30s, {}, {}, "bad flag syntax: ---once"},
      {{"-=x"}, "", false, 30s, {}, {}, "bad flag syntax: -=x"},
      {{"-h"}, "", false, 30s, {}, {}, "flag: help requested"},
      {{"--help"}, "", false, 30s, {}, {}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    const Parsed p = ParseWith(c.args);
    EXPECT_EQ(c.error, p.error);
    // After an expected error the values are not compared, so the defaults in those rows are only
    // fillers.
    if (!c.error.empty()) continue;
    EXPECT_EQ(c.target, p.target);
    EXPECT_EQ(c.once, p.once);
    EXPECT_EQ(c.interval, p.interval);
    EXPECT_EQ(c.dirs, p.dirs);
    EXPECT_EQ(c.rest, p.rest);
  }
}

// An error prints its message first and then the option list; a help request prints the list
// alone.
TEST(OptionSetTest, ErrorsAndHelpPrintTheOptionList) {
  std::string err;
  ParseWith({"--bogus"}, &err);
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage of probe:\n")) << err;
  EXPECT_NE(std::string::npos, err.find("  -interval duration\n    \ttime between cycles (default 30s)\n")) << err;
  // A false default is not shown, so the help text is followed directly by the line end.
  EXPECT_NE(std::string::npos, err.find("  -once\n    \trun one cycle\n")) << err;
  ParseWith({"-help"}, &err);
  EXPECT_TRUE(err.starts_with("Usage of probe:\n")) << err;
  // ParseWith overwrites the text on each call, so the empty result belongs to this parse alone.
  ParseWith({"--once"}, &err);
  EXPECT_EQ("", err);
}

// The last row expects no status at all: a successful parse must not call exit.
TEST(OptionSetTest, ExitModeEndsWithTwoOnAnErrorAndZeroOnHelp) {
  const std::pair<std::vector<std::string>, std::optional<int>> cases[] = {
      {{"--bogus"}, 2}, {{"--target"}, 2}, {{"-h"}, 0}, {{"--help"}, 0}, {{"--target", "x"}, std::nullopt}};
  for (const auto& [args, want] : cases) {
    std::ostringstream err;
    OptionSet options("net-probe", err, ErrorMode::kExit);
    std::string target;
    options.String(&target, "target", "", "device base URL, e.g. http://192.168.178.72");
    std::optional<int> status;
    // Has to be in place before Parse. It returns, so Parse goes on to return its error and the
    // loop can continue.
    options.exit = [&status](int s) { status = s; };
    (void)options.Parse(args);
    EXPECT_EQ(want, status) << fmt::format("{}", fmt::join(args, " "));
  }
}

// "--json=false" gives the default value explicitly, so the variable alone could not tell the two
// cases apart; WasSet can.
TEST(OptionSetTest, WasSetTellsGivenFromDefaulted) {
  std::ostringstream err;
  OptionSet options("version", err);
  bool short_form = false, json = false;
  options.Bool(&short_form, "short", false, "print version only");
  options.Bool(&json, "json", false, "print detailed JSON");
  ASSERT_TRUE(options.Parse({"--json=false"}));
  EXPECT_TRUE(options.WasSet("json"));
  EXPECT_FALSE(options.WasSet("short"));
  EXPECT_FALSE(json);
}

}  // namespace
}  // namespace glowdeck::cli
