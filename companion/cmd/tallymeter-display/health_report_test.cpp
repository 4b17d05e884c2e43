/*
 * Runs the health report against fakes and compares the text it prints, then checks the parsing
 * and ordering helpers on their own. A Facts value describes one run: the files, the
 * configuration, the service status and the Cable device. Report turns it into Deps, where an
 * absent entry becomes a failing call, and gives back the result, the text and the paths that were
 * read. The sample log lines have fixed times, so whether an error outlives a frame can be worked
 * out from the constants.
 */
#include "health_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"

namespace glowdeck::cli::health {
namespace {

constexpr char kHome[] = "/home/gd-user";

// Answers Status with the value it was built with. The other operations succeed without doing
// anything, as the report only asks for the status.
class FakeManager final : public service::Manager {
 public:
  explicit FakeManager(service::StatusResult status) : status_(std::move(status)) {}
  // The return type needs its namespace: inside this class the plain name Status means the member
  // function.
  glowdeck::Status Install(const Context&) override { return Ok(); }
  glowdeck::Status Start(const Context&) override { return Ok(); }
  service::StatusResult Status(const Context&) override { return status_; }
  glowdeck::Status Stop(const Context&, bool) override { return Ok(); }
  glowdeck::Status Uninstall(const Context&) override { return Ok(); }

 private:
  service::StatusResult status_;
};

// The paths come from the same helpers the report uses, so the keys of the fake files match what
// it asks for.
std::string OutLog() { return runtimepaths::DisplayStreamOutLog(kHome); }
std::string ErrLog() { return runtimepaths::Path(kHome, "logs", "daemon.err.log"); }
// Uses the default label, while the report asks for the label RuntimeLabel gives for the home
// folder. The task file cases work only as long as the two agree for kHome.
std::string TaskFile() { return service::TaskConfigPath(kHome, service::kDefaultLabel); }

std::string TaskJSON(const std::vector<std::string>& args) {
  std::string out = R"({"Executable":"/usr/bin/tallymeter-display","Arguments":[)";
  // Words are put between quotes without escaping, so they must not contain a quote or a
  // backslash. The comma goes before each word but the first: {"a", "b"} becomes "a","b".
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ",\"" : "\"") + args[i] + "\"";
  return out + "]}";
}

// One run of the report against fakes.
struct Facts {
  // Path to contents. A path that is not in the map fails to read, which is how a case leaves a
  // log out.
  std::map<std::string, std::string> files;
  std::optional<runtimeconfig::Config> config;  // nullopt: the load fails
  // The default is a running service without an error or a pid, which is what kHead expects.
  service::StatusResult status{.status = {.Enabled = true, .State = "running"}};
  std::optional<protocol::DeviceCapabilities> cable;  // nullopt: the reader fails
  bool no_home = false;
};

struct Reported {
  glowdeck::Status result = Ok();
  std::string out;
  // The paths in the order they were asked for, including those whose read failed.
  std::vector<std::string> reads;
};

// Leaves os empty, so the report runs as "windows" and says "scheduled task". The lambdas refer to
// the facts and to locals of this function, which is enough because RunWithDeps calls them before
// it returns.
Reported Report(const Facts& s) {
  Reported run;
  std::ostringstream out;
  Deps deps;
  deps.manager = std::make_shared<FakeManager>(s.status);
  deps.out = &out;
  deps.home = [&]() -> Result<std::string> {
    if (s.no_home) return Fail(NewError("$HOME is not defined"));
    return std::string(kHome);
  };
  deps.cable_status = [&]() -> Result<protocol::DeviceCapabilities> {
    // This text appears word for word in the expected "Cable device: unavailable (...)" lines.
    if (!s.cable) return Fail(NewError("companion status reported Cable disconnected"));
    return *s.cable;
  };
  deps.load_config = [&](const std::string&) -> Result<runtimeconfig::Config> {
    // The report does not show this error; it moves on to the installed task's arguments.
    if (!s.config) return Fail(NewError("open config.json: permission denied"));
    return *s.config;
  };
  deps.read_file = [&](const std::string& path) -> Result<std::string> {
    // Noted before the lookup, so an attempt on a missing file counts as a read as well.
    run.reads.push_back(path);
    auto it = s.files.find(path);
    if (it == s.files.end()) return Fail(NewError("no such file"));
    return it->second;
  };
  run.result = RunWithDeps(Context::Background(), std::move(deps));
  run.out = out.str();
  return run;
}

// Always carries a device token, so a report that printed it would fail the comparison of the
// whole text.
runtimeconfig::Config WiFiConfig(std::string target) {
  runtimeconfig::Config c;
  c.ConnectionMode = "wifi";
  c.DeviceTarget = std::move(target);
  c.DeviceToken = "tok-secret";
  return c;
}
// The mode is called "cable" here, while the report prints the transport as "usb".
runtimeconfig::Config CableConfig() {
  runtimeconfig::Config c;
  c.ConnectionMode = "cable";
  return c;
}

// The quarter of a second is there on purpose: the report must show 06:10:00 without a fraction.
constexpr char kFrameWiFi[] =
    "2026-12-17T06:10:00.25Z sent frame -> http://10.0.0.5 transport=wifi deviceId=GD-1 provider=claude";
constexpr char kFrameUSB[] = "2026-12-17T06:10:00Z sent frame -> /dev/ttyACM0 transport=usb provider=claude";
// Five minutes before the two sample frames, so either of them drops it from the report.
constexpr char kCycleError[] =
    "2026-12-17T06:05:00Z cycle error: code=runtime/device-unavailable op=send retry=2s err=\"write: EIO\"";
// Ten minutes after the sample frames, so it stays the last error.
constexpr char kLaterCycleError[] =
    "2026-12-17T06:20:00Z cycle error: code=runtime/device-unavailable op=send retry=2s err=\"write: EIO\"";

// The two lines that a run with the default status begins with. It is a std::string so that
// literals can be added to it.
const std::string kHead = "tallymeter-display health\nscheduled task: running\n";

TEST(HealthReport, LinesForCraftedLogsAndConfigs) {
  protocol::DeviceCapabilities cable{.Known = true, .DeviceID = "GD-1", .Board = "esp8266-smalltv-st7789",
                                     .Firmware = "1.0.41"};
  // A case gives only the lines after the service line, since the status is the same throughout
  // this table.
  struct Case {
    std::string name;
    Facts facts;
    std::string want;  // after the head
  };
  // A shown error has its time twice, once formatted by the report and once in the log line
  // itself. In the quoting case the lines at 06:30 and 06:31 merely mention a frame and a cycle
  // error, so the frame of 06:04 and the error of 06:05 count; the error is one minute later and
  // is shown. Cases with an empty Config have neither mode nor target, which sends the report to
  // the task file.
  const Case cases[] = {
      {"a frame sent after the last error drops it",
       {.files = {{OutLog(), std::string(kCycleError) + "\n" + kFrameWiFi + "\n"}},
        .config = WiFiConfig("http://10.0.0.5/?token=tok-secret")},
       "transport: wifi\ndevice target: http://10.0.0.5\nlast sent frame: 2026-12-17T06:10:00Z target=http://10.0.0.5\n"
       "last error: none since last sent frame\n"},
      {"an error after the frame is shown whole",
       {.files = {{OutLog(), std::string(kFrameUSB) + "\r\n" + kLaterCycleError + "\r\n"}},
        .config = CableConfig(), .cable = cable},
       "transport: usb\nCable device: GD-1 board=esp8266-smalltv-st7789 firmware=1.0.41\n"
       "last sent frame: 2026-12-17T06:10:00Z port=/dev/ttyACM0\nlast error: 2026-12-17T06:20:00Z " +
           std::string(kLaterCycleError) + "\n"},
      {"an error without a time is kept and has an unknown time",
       {.files = {{OutLog(), std::string(kFrameUSB) + "\ncycle error: code=x op=y\n"}}, .config = CableConfig(),
        .cable = cable},
       "transport: usb\nCable device: GD-1 board=esp8266-smalltv-st7789 firmware=1.0.41\n"
       "last sent frame: 2026-12-17T06:10:00Z port=/dev/ttyACM0\nlast error: unknown-time cycle error: code=x op=y\n"},
      {"an error whose first field is not a time is kept and has an unknown time",
       {.files = {{OutLog(), std::string(kFrameUSB) + "\n2026-12-17T06:20:00+0100 cycle error: code=x op=y\n"}},
        .config = CableConfig(), .cable = cable},
       "transport: usb\nCable device: GD-1 board=esp8266-smalltv-st7789 firmware=1.0.41\n"
       "last sent frame: 2026-12-17T06:10:00Z port=/dev/ttyACM0\n"
       "last error: unknown-time 2026-12-17T06:20:00+0100 cycle error: code=x op=y\n"},
      {"a line is what it begins with, not what it quotes",
       {.files = {{OutLog(), std::string(kCycleError) + "\n" +
                                 "2026-12-17T06:04:00Z sent frame -> /dev/ttyACM0 transport=usb provider=claude\n"
                                 "2026-12-17T06:30:00Z collector fetch-all err=\"quoting sent frame -> /dev/ttyX\"\n"
                                 "2026-12-17T06:31:00Z warning: late cycle error: code=x op=y\n"}},
        .config = CableConfig(), .cable = cable},
       "transport: usb\nCable device: GD-1 board=esp8266-smalltv-st7789 firmware=1.0.41\n"
       "last sent frame: 2026-12-17T06:04:00Z port=/dev/ttyACM0\nlast error: 2026-12-17T06:05:00Z " +
           std::string(kCycleError) + "\n"},
      {"a cycle timeout is no error",
       {.files = {{OutLog(), std::string(kFrameUSB) +
                                 "\n2026-12-17T06:30:00Z cycle timeout: code=runtime/timeout op=cycle retry=2s\n"}},
        .config = CableConfig()},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: 2026-12-17T06:10:00Z port=/dev/ttyACM0\nlast error: none\n"},
      {"a later error-log line replaces the cycle error",
       {.files = {{OutLog(), std::string(kCycleError) + "\n"},
                  {ErrLog(), "2026-12-17T06:06:00Z panic: boom\n\n  \n"}},
        .config = CableConfig()},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: 2026-12-17T06:06:00Z 2026-12-17T06:06:00Z panic: boom\n"},
      {"credentials in an error-log line are hidden",
       {.files = {{ErrLog(), "2026-12-17T06:06:00Z POST http://10.0.0.5/frame?token=tok-secret failed\n"}},
        .config = CableConfig()},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() +
           ")\nlast error: 2026-12-17T06:06:00Z 2026-12-17T06:06:00Z POST http://10.0.0.5/frame?token=<redacted> "
           "failed\n"},
      {"an error-log line without a time never replaces a timed cycle error",
       {.files = {{OutLog(), std::string(kCycleError) + "\n"}, {ErrLog(), "panic: boom\n"}}, .config = CableConfig()},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: 2026-12-17T06:05:00Z " + kCycleError + "\n"},
      {"an error-log line with a time beats a cycle error without one",
       {.files = {{OutLog(), "cycle error: code=x\n"}, {ErrLog(), "2026-12-17T06:06:00Z panic: boom\n"}},
        .config = CableConfig()},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: 2026-12-17T06:06:00Z 2026-12-17T06:06:00Z panic: boom\n"},
      {"a frame line without a port field shows the time alone",
       {.files = {{OutLog(), "2026-12-17T06:10:00Z sent frame -> provider=claude label=Claude\n"}},
        .config = WiFiConfig("http://10.0.0.5")},
       "transport: wifi\ndevice target: http://10.0.0.5\nlast sent frame: 2026-12-17T06:10:00Z\nlast error: none\n"},
      {"service arguments with a target mean wifi",
       {.files = {{TaskFile(), TaskJSON({"daemon", "--target", "http://10.0.0.7?token=abc"})}},
        .config = runtimeconfig::Config{}},
       "transport: wifi\ndevice target: http://10.0.0.7\nlast sent frame: none (" + OutLog() + ")\nlast error: none\n"},
      {"service arguments without target or transport mean usb",
       {.files = {{TaskFile(), TaskJSON({"daemon", "--interval", "30s"})}}, .config = runtimeconfig::Config{}},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: none\n"},
      {"a joined transport argument is not recognised",
       {.files = {{TaskFile(), TaskJSON({"daemon", "--transport=wifi"})}}, .config = std::nullopt},
       "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: none\n"},
      {"a cable configuration wins over wifi service arguments",
       {.files = {{TaskFile(), TaskJSON({"daemon", "--transport", "wifi", "--target", "http://10.0.0.7"})}},
        .config = CableConfig(), .cable = cable},
       "transport: usb\nCable device: GD-1 board=esp8266-smalltv-st7789 firmware=1.0.41\n"
       "last sent frame: none (" + OutLog() + ")\nlast error: none\n"},
      {"a wifi runtime without a target asks for setup",
       {.files = {{TaskFile(), TaskJSON({"daemon", "--transport", "WiFi"})}}, .config = runtimeconfig::Config{}},
       "transport: wifi\ndevice target: unavailable (rerun setup)\nlast sent frame: none (" + OutLog() +
           ")\nlast error: none\n"},
      {"credentials in a target are never printed",
       {.config = WiFiConfig("http://admin:pw@10.0.0.5/?key=k1&token=t1")},
       "transport: wifi\ndevice target: http://<redacted>@10.0.0.5/?key=<redacted>\nlast sent frame: none (" +
           OutLog() + ")\nlast error: none\n"},
  };
  for (const Case& c : cases) {
    Reported run = Report(c.facts);
    // Success is expected even where the Cable reader, the configuration or a log fails, because
    // those failures only change the wording.
    EXPECT_TRUE(run.result) << c.name;
    EXPECT_EQ(kHead + c.want, run.out) << c.name;
  }
}

TEST(HealthReport, WithoutAHomeFolderNoFixedSharedPathIsRead) {
  // Without a home folder neither the configuration nor the task file is consulted, so the setup
  // is empty and the report falls back to the usb lines.
  Reported run = Report({.no_home = true});
  EXPECT_EQ(kHead +
                "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
                "last sent frame: none (display stream log unavailable: no home folder)\nlast error: none\n",
            run.out);
  // The streamed text is evaluated only when the check fails, and then reads has a first element.
  EXPECT_TRUE(run.reads.empty()) << run.reads.front();
}

TEST(HealthReport, AServiceErrorIsShownThenReturned) {
  Facts s{.files = {{OutLog(), std::string(kFrameUSB) + "\n"}}, .config = CableConfig()};
  // The empty state must come out as "unknown", next to the error text. The frame in the log shows
  // that the rest of the report is still printed before the error is returned.
  s.status = {.status = {.State = ""}, .err = NewError("exec: \"systemctl\": executable file not found in $PATH")};
  Reported run = Report(s);
  ASSERT_FALSE(run.result);
  EXPECT_EQ("exec: \"systemctl\": executable file not found in $PATH", run.result.error().Message());
  EXPECT_EQ("tallymeter-display health\n"
            "scheduled task: unknown (service error: exec: \"systemctl\": executable file not found in $PATH)\n"
            "transport: usb\nCable device: unavailable (companion status reported Cable disconnected)\n"
            "last sent frame: 2026-12-17T06:10:00Z port=/dev/ttyACM0\nlast error: none\n",
            run.out);
}

TEST(HealthReport, ServiceLineShowsStateAndPid) {
  Facts s{.config = CableConfig()};
  s.status = {.status = {.Enabled = true, .State = "running", .PID = "4242"}};
  // Compares only the beginning, as the lines after the service line do not matter here.
  EXPECT_TRUE(Report(s).out.starts_with("tallymeter-display health\nscheduled task: running pid=4242\n"));
}

TEST(ParseServiceArgumentsTest, OnlySeparateExactFlagsCount) {
  // The expected values are transport, target and port, in that order. In the " USB " row the
  // given transport is trimmed and put in lower case, and it wins over the "wifi" a target would
  // otherwise imply, while the target is kept.
  const std::pair<std::vector<std::string>, RuntimeSetup> cases[] = {
      {{"daemon", "--target", " http://10.0.0.7 "}, {"wifi", "http://10.0.0.7", ""}},
      {{"daemon"}, {"usb", "", ""}},
      {{"daemon", "--transport=wifi", "--target=http://x"}, {"usb", "", ""}},
      {{"daemon", "--transport", " USB ", "--target", "http://x"}, {"usb", "http://x", ""}},
      {{"--port", "/dev/a", "--port", "/dev/b"}, {"usb", "", "/dev/b"}},
      {{"daemon", "--target"}, {"usb", "", ""}},  // a flag in last place has no value
      // A value is looked at as a flag too.
      {{"--target", "--port", "/dev/x"}, {"wifi", "--port", "/dev/x"}},
  };
  // A failing row is named by its last word, so a row must have at least one argument.
  for (const auto& [args, want] : cases) EXPECT_EQ(want, ParseServiceArguments(args)) << args.back();
}

TEST(LogEvents, TimestampsAndOrdering) {
  // Blanks before the stamp are skipped, and a tab ends it just as a space would.
  EXPECT_EQ(ParseRFC3339("2026-12-17T06:10:00.25Z"), ParseLogTimestamp("  2026-12-17T06:10:00.25Z\tsent frame"));
  // An offset is taken into account: 10:10 at +02:00 is the same moment as 08:10 UTC.
  EXPECT_EQ(ParseRFC3339("2026-12-17T08:10:00Z"), ParseLogTimestamp("2026-12-17T10:10:00+02:00 x"));
  EXPECT_TRUE(IsZero(ParseLogTimestamp("cycle error: x")));
  // The fraction is cut, not rounded, so .99 does not move the time to the next second.
  EXPECT_EQ("2026-12-17T06:10:00Z", FormatTimestamp(*ParseRFC3339("2026-12-17T06:10:00.99Z")));
  EXPECT_EQ("unknown-time", FormatTimestamp(Time{}));

  const Time t1 = *ParseRFC3339("2026-12-17T06:00:00Z");
  const Time t2 = *ParseRFC3339("2026-12-17T07:00:00Z");
  // a1 and b1 share a time and differ in their line, so the line that comes back tells which
  // argument won a tie. The two untimed events do the same for unknown times.
  const Event none{}, a1{"a", t1}, a2{"a2", t2}, b1{"b", t1}, untimed{"u", Time{}}, untimed2{"u2", Time{}};
  EXPECT_EQ("a", LatestEvent(none, a1).line);
  EXPECT_EQ("a", LatestEvent(a1, none).line);
  EXPECT_EQ("a2", LatestEvent(a1, a2).line);
  EXPECT_EQ("a", LatestEvent(a1, b1).line);  // only a strictly later second event wins
  EXPECT_EQ("a", LatestEvent(a1, untimed).line);
  // Together with the check above it: a timed event wins over an untimed one in either position.
  EXPECT_EQ("a", LatestEvent(untimed, a1).line);
  EXPECT_EQ("u", LatestEvent(untimed, untimed2).line);

  // Extra blanks after the arrow are skipped, and the field ends before "transport=".
  EXPECT_EQ("/dev/ttyACM0", ExtractSentFramePort("t sent frame ->   /dev/ttyACM0 transport=usb"));
  EXPECT_EQ("", ExtractSentFramePort("t sent frame -> provider=claude"));
  // With nothing after the arrow the first field is empty, which reads the same as a line without
  // the marker.
  EXPECT_EQ("", ExtractSentFramePort("t sent frame ->"));
  EXPECT_EQ("", ExtractSentFramePort("t cycle error: x"));
}

}  // namespace
}  // namespace glowdeck::cli::health
