// The fake usage tool client; see fake_tallymeter.hpp for the scenario file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// LogCall walks this array itself because getenv returns a single value and would hide a variable
// that was passed twice.
extern char** environ;

// serve.cpp
int RunFakeServe(const nlohmann::json& serve, int argc, char** argv);

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// *ok tells an empty file (true) from one that could not be opened (false); the returned text is
// empty in both cases.
std::string ReadAll(const std::string& path, bool* ok) {
  *ok = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  *ok = true;
  return out;
}

// One write to a pipe may take only part of the data, so this goes on from the offset reached. An
// error ends it silently.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A variable set to nothing counts as unset, so an empty FAKE_TALLYMETER_LOG falls back to the
// scenario's "log".
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Runs before the command is dispatched, so a call is on record even if its reply is slow, fails
// or is unknown.
void LogCall(const Json& scenario, int argc, char** argv) {
  std::string path;
  if (const char* v = EnvValue("FAKE_TALLYMETER_LOG")) {
    path = v;
  } else if (scenario.contains("log") && scenario["log"].is_string()) {
    path = scenario["log"].get<std::string>();
  }
  if (path.empty()) return;
  Json entry;
  entry["argv"] = Json::array();
  for (int i = 1; i < argc; ++i) entry["argv"].push_back(argv[i]);
  int entries = 0;
  // Stays null when the variable is absent. With duplicates the last entry is kept, and
  // configEntries tells how many there were.
  entry["config"] = nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    // 18 is the length of "TALLYMETER_CONFIG=", so *e + 18 is where the value starts.
    if (std::strncmp(*e, "TALLYMETER_CONFIG=", 18) == 0) {
      ++entries;
      entry["config"] = std::string(*e + 18);
    }
  }
  entry["configEntries"] = entries;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  // Written under the lock and in append mode, so the lines of calls running at once do not mix.
  // Closing the descriptor drops the lock.
  WriteAll(fd, entry.dump() + "\n");
  ::close(fd);
}

// The delay comes before any output, so a caller sees nothing until it is over. The result is the
// process's exit status, 0 unless scripted.
int Reply(const Json& reply, const std::string& default_stdout = "") {
  if (reply.contains("delayMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reply["delayMs"].get<int64_t>()));
  }
  std::string out;
  if (reply.contains("noise")) out += reply["noise"].get<std::string>();
  out += reply.contains("stdout") ? reply["stdout"].get<std::string>() : default_stdout;
  WriteAll(1, out);
  if (reply.contains("stderr")) WriteAll(2, reply["stderr"].get<std::string>());
  if (reply.contains("stderrBytes")) WriteAll(2, std::string(reply["stderrBytes"].get<size_t>(), 'e'));
  return reply.contains("exit") ? reply["exit"].get<int>() : 0;
}

int Fail(int code, const std::string& message) {
  WriteAll(2, message + "\n");
  return code;
}

// The enabled_providers of the settings file, when it is a readable plain file.
bool SettingsEnabled(std::vector<std::string>* ids) {
  const char* path = EnvValue("TALLYMETER_CONFIG");
  if (path == nullptr) return false;
  bool ok;
  std::string text = ReadAll(path, &ok);
  if (!ok) return false;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object() test below
  // rejects.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("enabled_providers") || !j["enabled_providers"].is_array()) return false;
  for (const auto& id : j["enabled_providers"]) {
    if (id.is_string()) ids->push_back(id.get<std::string>());
  }
  // An empty list still counts as found and disables every provider, whereas false leaves the
  // scenario's own "enabled" flags in force.
  return true;
}

int Inventory(const Json& scenario) {
  Json inv = scenario.value("inventory", Json::object());
  if (inv.contains("stdout")) return Reply(inv);
  std::vector<std::string> from_settings;
  const bool derive = inv.value("enabledFromSettings", false) && SettingsEnabled(&from_settings);
  std::string out;
  const bool text = inv.value("form", std::string("json")) == "text";
  Json list = Json::array();
  for (const auto& p : inv.value("providers", Json::array())) {
    const std::string id = p.value("id", std::string());
    bool enabled = p.value("enabled", true);
    if (derive) enabled = std::find(from_settings.begin(), from_settings.end(), id) != from_settings.end();
    const bool def = p.value("defaultEnabled", false);
    if (text) {
      out += id + ": " + (enabled ? "enabled" : "disabled") + (def ? " default" : "") + " (" +
             p.value("label", std::string()) + ")\n";
    } else {
      list.push_back(
          {{"provider", id}, {"displayName", p.value("label", std::string())}, {"enabled", enabled}, {"defaultEnabled", def}});
    }
  }
  if (!text) out = list.dump() + "\n";
  return Reply(inv, out);
}

// Rewrites the settings file the way the real tool records a switch: the
// whole file replaced, every other member kept.
int Switch(const Json& scenario, bool enable, const std::string& id) {
  const char* path = EnvValue("TALLYMETER_CONFIG");
  if (path == nullptr) return Fail(2, "TALLYMETER_CONFIG is not set");
  bool ok;
  std::string text = ReadAll(path, &ok);
  // A settings file that cannot be read starts as an empty object, so the first switch creates it.
  // The ordered type keeps the members in file order.
  OrderedJson j = ok ? OrderedJson::parse(text, nullptr, false) : OrderedJson::object();
  if (!j.is_object()) return Fail(1, "settings file is not a JSON object");
  if (j.contains("format") && j["format"] == "tallymeter.secure-file") {
    return Fail(1, "cannot change protected settings");
  }
  OrderedJson list = j.contains("enabled_providers") && j["enabled_providers"].is_array() ? j["enabled_providers"]
                                                                                           : OrderedJson::array();
  OrderedJson next = OrderedJson::array();
  // Dropping the id first prevents duplicates and serves disable too. Enabling codex in
  // ["codex","gemini"] gives ["gemini","codex"]. Entries that are not strings are kept.
  for (const auto& v : list) {
    if (!(v.is_string() && v.get<std::string>() == id)) next.push_back(v);
  }
  if (enable) next.push_back(id);
  j["enabled_providers"] = next;
  // The temporary file sits beside the settings file, so the rename stays on one filesystem and
  // readers see the old content or the new, never a part.
  std::string tmp = std::string(path) + ".fake-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(1, "cannot write settings");
  WriteAll(fd, j.dump() + "\n");
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path) != 0) return Fail(1, "cannot replace settings");
  // The file is already replaced here, so a scripted failure exit still leaves the switch made.
  return Reply(scenario.value("config", Json::object()), (enable ? "enabled " : "disabled ") + id + "\n");
}

// The first match wins. A flag that is the last argument has no value and gives an empty string.
std::string FlagValue(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Json scenario = Json::object();
  if (const char* path = EnvValue("FAKE_TALLYMETER_SCENARIO")) {
    bool ok;
    std::string text = ReadAll(path, &ok);
    // An unusable scenario ends the run with 70 before anything is logged.
    if (!ok) return Fail(70, std::string("cannot read scenario ") + path);
    scenario = Json::parse(text, nullptr, false);
    if (!scenario.is_object()) return Fail(70, std::string("bad scenario ") + path);
  }
  LogCall(scenario, argc, argv);
  const std::string first = argc > 1 ? argv[1] : "";

  if (first == "--version") return Reply(scenario.value("version", Json::object()), "tallymeter-cli v0.44.1\n");
  if (first == "config" && argc > 2 && std::strcmp(argv[2], "providers") == 0) return Inventory(scenario);
  // Other "config" forms, or an enable without an id, fall through to the scenario's "commands"
  // member.
  if (first == "config" && argc > 3 && (std::strcmp(argv[2], "enable") == 0 || std::strcmp(argv[2], "disable") == 0)) {
    return Switch(scenario, std::strcmp(argv[2], "enable") == 0, argv[3]);
  }
  if (first == "usage") {
    const std::string provider = FlagValue(argc, argv, "--provider");
    const Json usage = scenario.value("usage", Json::object());
    // A provider's own reply comes before the "*" one.
    if (usage.contains(provider)) return Reply(usage[provider]);
    if (usage.contains("*")) return Reply(usage["*"]);
    return Fail(1, "no usage scenario for provider " + provider);
  }
  if (first == "serve" && scenario.contains("serve")) return RunFakeServe(scenario["serve"], argc, argv);
  const Json commands = scenario.value("commands", Json::object());
  if (commands.contains(first)) return Reply(commands[first]);
  return Fail(64, "fake tallymeter-cli: unknown command " + first);
}
