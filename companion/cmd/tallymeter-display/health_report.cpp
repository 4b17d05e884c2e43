/*
 * Collects local facts about the display feed and prints them as a short text report. RunWithDeps
 * fills the empty Deps fields, asks for the service status, works out the runtime setup and picks
 * the newest frame and error from the logs before it prints; the Cable device is asked only while
 * its line is written. The setup comes from the configuration when that names a mode or a target,
 * else from the installed task's arguments. Facts that cannot be read become words in the report,
 * and only a service status error on "windows" changes the result.
 */
#include "health_report.hpp"

#include <iostream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "daemonhost/runtime_clients.hpp"
#include "doctor.hpp"
#include "device_targets.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "service/task_config.hpp"
#include "streamlog/format.hpp"
#include "streamlog/redact.hpp"
#include "streamlog/writer.hpp"

namespace glowdeck::cli::health {

namespace {

// The daemon keeps its log within 1 MiB; anything past a few MiB is not its
// log, and only the tail holds the newest lines.
constexpr int64_t kLogReadBytes = 4 * streamlog::kMaxBytes;

// The first white-space separated field of text (trimmed first).
std::string_view FirstField(std::string_view text) {
  // Tabs and line ends close a field just as a space does, and text of blanks alone gives an empty
  // field. The result points into the caller's text and must not outlive it.
  text = TrimSpaceView(text);
  size_t end = 0;
  while (end < text.size() && std::string_view(" \t\n\v\f\r").find(text[end]) == std::string_view::npos) ++end;
  return text.substr(0, end);
}

// What a log line is. A first field that is not a time still stands where
// the stamp does when a known text follows it: the line keeps its kind and
// has an unknown time.
streamlog::LineKind KindOfLine(std::string_view line) {
  const streamlog::LineKind kind = streamlog::KindOfText(streamlog::TextOfLine(line));
  // With a proper stamp the kind is final: "2026-12-17T06:31:00Z warning: late cycle error: x"
  // stays kOther. Without one, exactly one word is skipped, so "2026-12-17T06:20:00+0100 cycle
  // error: x" is judged from "cycle error:" on.
  if (kind != streamlog::LineKind::kOther || streamlog::SplitStampedLine(line)) return kind;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return kind;
  return streamlog::KindOfText(line.substr(blank + 1));
}

// The home folder from deps; "" when it fails or is blank.
std::string HomeOf(const Deps& deps) {
  // Needs deps.home to be set, as calling an empty std::function throws; WithDefaults sets it
  // before either use.
  auto home = deps.home();
  if (!home) return "";
  return TrimSpace(*home);
}

// When neither source can be read the result has an empty transport, which PrintTransport shows as
// usb.
RuntimeSetup ReadRuntimeSetup(const Deps& deps, const std::string& home) {
  if (home.empty() || !deps.read_file) return {};
  if (auto config = deps.load_config(home)) {
    // A configuration may load and still say nothing about the transport. Then the search goes on
    // to the task file instead of settling on a default.
    if (!runtimeconfig::NormalizeConnectionMode(config->ConnectionMode).empty() ||
        !TrimSpace(config->DeviceTarget).empty()) {
      RuntimeSetup setup{.transport = runtimeconfig::ActiveTransport(*config)};
      // A target left over in a configuration whose transport is not wifi is dropped.
      if (setup.transport == "wifi") setup.target = TrimSpace(config->DeviceTarget);
      return setup;
    }
  }
  auto data = deps.read_file(service::TaskConfigPath(home, service::RuntimeLabel(home)));
  if (!data) return {};
  auto task = service::DecodeTaskConfig(*data);
  if (!task) return {};
  return ParseServiceArguments(task->Arguments);
}

// The file's lines; none when it cannot be read.
std::vector<std::string> ReadLogLines(const std::string& path, const Deps& deps) {
  if (path.empty() || !deps.read_file) return {};
  auto data = deps.read_file(path);
  if (!data) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& text = *data;
  // The "<=" allows one more round after a final newline: "a\n" gives "a" and "", and an empty
  // file gives one empty line. The loop still ends, because start then becomes size + 1.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The newest line (trimmed) that matches; an empty event when none does.
Event FindLastMatchingEvent(const std::vector<std::string>& lines, const std::function<bool(std::string_view)>& match) {
  // Newest means last in the file; the stamps are not compared here. The match sees the trimmed
  // line, so a line of blanks reaches it as empty.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = TrimSpace(*it);
    if (match(line)) return {line, ParseLogTimestamp(line)};
  }
  return {};
}

// Both lines there, both timed, and the error not later than the frame.
bool EventIsNotAfter(const Event& a, const Event& b) {
  // A zero time means unknown, and an error of unknown time cannot be shown to be older than the
  // frame, so it stays in the report. Equal times count as not after, which drops the error.
  if (a.line.empty() || b.line.empty() || IsZero(a.time) || IsZero(b.time)) return false;
  return a.time <= b.time;
}

void PrintServiceLine(const Deps& deps, const service::StatusResult& status, std::ostream& out) {
  std::string line = deps.os == "windows" ? "scheduled task: " : "launchagent: ";
  line += status.status.State.empty() ? "unknown" : status.status.State;
  if (!status.status.PID.empty()) line += " pid=" + status.status.PID;
  if (status.err) line += fmt::format(" (service error: {})", status.err->Message());
  out << line << "\n";
}

void PrintTransport(const Deps& deps, const RuntimeSetup& setup, std::ostream& out) {
  if (setup.transport == "wifi") {
    out << "transport: wifi\n";
    if (setup.target.empty()) {
      out << "device target: unavailable (rerun setup)\n";
    } else {
      // Two steps hide credentials: the target is first reduced to its public form, then the
      // sanitizer redacts what is left in the text.
      out << "device target: "
          << streamlog::SanitizeDisplayStreamLogMessage(PublicDeviceTargetForConfig(setup.target)) << "\n";
    }
    return;
  }
  // Reached for every transport other than "wifi", including the empty one of a setup that could
  // not be read.
  out << "transport: usb\n";
  auto caps = deps.cable_status();
  if (!caps) {
    out << fmt::format("Cable device: unavailable ({})\n", caps.error().Message());
    return;
  }
  out << fmt::format("Cable device: {} board={} firmware={}\n", caps->DeviceID, caps->Board, caps->Firmware);
}

void PrintSentFrame(const Event& frame, const RuntimeSetup& setup, std::string_view missing, std::ostream& out) {
  if (frame.line.empty()) {
    out << fmt::format("last sent frame: none ({})\n", missing);
    return;
  }
  const std::string when = FormatTimestamp(frame.time);
  // The field is cut out of free log text, so it is sanitized before printing. Whether it is
  // labelled target or port follows the current setup, not the transport named in the log line.
  const std::string port = streamlog::SanitizeDisplayStreamLogMessage(ExtractSentFramePort(frame.line));
  if (port.empty()) {
    out << fmt::format("last sent frame: {}\n", when);
  } else if (setup.transport == "wifi") {
    out << fmt::format("last sent frame: {} target={}\n", when, port);
  } else {
    out << fmt::format("last sent frame: {} port={}\n", when, port);
  }
}

}  // namespace

// The order counts: the default manager uses os, label, home and runner, so it has to come last.
// Fields the caller has set are kept.
Deps WithDefaults(Deps deps) {
  if (deps.os.empty()) deps.os = "windows";
  if (!deps.out) deps.out = &std::cout;
  if (TrimSpace(deps.label).empty()) deps.label = runtimepaths::kDefaultLaunchAgentLabel;
  if (!deps.home) deps.home = [] { return runtimepaths::UserHomeDir(); };
  if (!deps.runner) deps.runner = service::RunProgram;
  if (!deps.cable_status) {
    deps.cable_status = []() -> Result<protocol::DeviceCapabilities> {
      return Fail(NewError("running Companion Cable status reader is required"));
    };
  }
  if (!deps.load_config) deps.load_config = [](const std::string& home) { return runtimeconfig::Load(home); };
  if (!deps.read_file) {
    deps.read_file = [](const std::string& path) { return streamlog::ReadFileTail(path, kLogReadBytes); };
  }
  if (!deps.manager) {
    std::string home = HomeOf(deps);
    // On "windows" the service label is looked up from the home folder and deps.label is not used;
    // other systems take deps.label and pass an empty home.
    if (deps.os == "windows") {
      deps.manager = service::New(service::RuntimeLabel(home), home, false, deps.runner);
    } else {
      deps.manager = service::New(deps.label, "", false, deps.runner);
    }
  }
  return deps;
}

Status RunWithDeps(const Context& ctx, Deps given) {
  const Deps deps = WithDefaults(std::move(given));
  std::ostream& out = *deps.out;
  const service::StatusResult status = deps.manager->Status(ctx);
  const std::string home = HomeOf(deps);
  const RuntimeSetup setup = ReadRuntimeSetup(deps, home);

  // Without a home folder there is no log of ours to read: a fixed path in a
  // shared temporary folder could hold anyone's text.
  const std::string out_log = home.empty() ? "" : runtimepaths::DisplayStreamOutLog(home);
  const std::string err_log = home.empty() ? "" : runtimepaths::Path(home, "logs", "daemon.err.log");
  const std::vector<std::string> stream = ReadLogLines(out_log, deps);
  // A line is what its text begins with after the stamp: a provider label or
  // an error text quoting another line's prefix changes nothing.
  auto is = [](streamlog::LineKind kind) { return [kind](std::string_view l) { return KindOfLine(l) == kind; }; };
  const Event frame = FindLastMatchingEvent(stream, is(streamlog::LineKind::kSentFrame));
  const Event cycle_error = FindLastMatchingEvent(stream, is(streamlog::LineKind::kCycleError));
  const Event err_line =
      FindLastMatchingEvent(ReadLogLines(err_log, deps), [](std::string_view l) { return !l.empty(); });
  // LatestEvent favours its first argument on a tie, so a cycle error wins over an error-log line
  // of the same time, and also when both have no time.
  Event last_error = LatestEvent(cycle_error, err_line);
  // An error at 06:05 with a frame at 06:10 is dropped, one at 06:20 stays. The flag is kept
  // because the emptied event alone could not tell "none since last sent frame" from plain "none".
  const bool dropped = EventIsNotAfter(last_error, frame);
  if (dropped) last_error = {};

  out << "tallymeter-display health\n";
  PrintServiceLine(deps, status, out);
  PrintTransport(deps, setup, out);
  PrintSentFrame(frame, setup, out_log.empty() ? "display stream log unavailable: no home folder" : out_log, out);
  if (!last_error.line.empty()) {
    // The error log is written by whatever the daemon's children print, not
    // only through the redacting stream log writer.
    out << fmt::format("last error: {} {}\n", FormatTimestamp(last_error.time),
                       streamlog::SanitizeDisplayStreamLogMessage(last_error.line));
  } else {
    out << (dropped ? "last error: none since last sent frame\n" : "last error: none\n");
  }
  out.flush();
  // Elsewhere a status error is seen only in the service line, and the command succeeds.
  if (deps.os == "windows" && status.err) return Fail(*status.err);
  return Ok();
}

RuntimeSetup ParseServiceArguments(const std::vector<std::string>& arguments) {
  RuntimeSetup setup;
  // The index moves one word at a time, so a value is looked at as a flag again: "--target --port
  // /dev/x" gives target "--port" and port "/dev/x". The bound leaves out the last word, which has
  // no value after it, and copes with an empty list.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string word = TrimSpace(arguments[i]);
    const std::string value = TrimSpace(arguments[i + 1]);
    if (word == "--port") setup.port = value;
    if (word == "--target") setup.target = value;
    if (word == "--transport") setup.transport = ToLower(value);
  }
  if (setup.transport.empty()) setup.transport = setup.target.empty() ? "usb" : "wifi";
  return setup;
}

Time ParseLogTimestamp(std::string_view line) {
  // A field that does not parse gives the zero time, which the callers treat as unknown.
  return ParseRFC3339(FirstField(line)).value_or(Time{});
}

Event LatestEvent(const Event& a, const Event& b) {
  if (a.line.empty()) return b;
  if (b.line.empty()) return a;
  if (!IsZero(a.time) && !IsZero(b.time)) return b.time > a.time ? b : a;
  // At most one of the two has a time here. If b has none, a is returned, whether a is timed or
  // not.
  return IsZero(b.time) ? a : b;
}

std::string ExtractSentFramePort(std::string_view line) {
  constexpr std::string_view kMarker = "sent frame ->";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view field = FirstField(line.substr(at + kMarker.size()));
  // A frame logged without a port has "provider=" straight after the arrow. Returning that would
  // print the provider as the port, so the result is empty and the report shows the time alone.
  if (field.find("provider=") != std::string_view::npos) return "";
  return std::string(field);
}

std::string FormatTimestamp(Time t) {
  if (IsZero(t)) return "unknown-time";
  // Floor cuts the fraction and never rounds up: 06:10:00.99 becomes 06:10:00.
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace glowdeck::cli::health

namespace glowdeck::cli {

std::string HealthRuntimeOwner(const DoctorDeps& deps) {
  auto runtime = ReadDoctorRuntimeConfig(deps);
  if (runtime && !TrimSpace(runtime->label).empty()) return runtime->label;
  return runtimepaths::DisplayStreamLaunchAgentLabel();
}

// Leaves os empty, so WithDefaults makes it "windows" and a status error becomes the command's
// result. The label then serves the Cable reader, while the manager looks up its own.
Status RunHealth(const Args&, Io& io) {
  const std::string label = HealthRuntimeOwner();
  health::Deps deps;
  deps.out = &io.out;
  deps.label = label;
  deps.cable_status = [label] { return daemonhost::ReadLocalCableCapabilities(label); };
  return health::RunWithDeps(Context::Background(), std::move(deps));
}

}  // namespace glowdeck::cli
