// A stand-in for the usage tool's command-line client. The program
// (built as "tallymeter-cli" into a folder of its own, so a test can put that
// folder first on PATH or point TALLYMETER_BIN at it) answers from a scenario
// file named by FAKE_TALLYMETER_SCENARIO and appends every call, with the
// TALLYMETER_CONFIG it saw, to a log file.
//
// Scenario file (JSON; every member optional):
//   {"log": "<path>",                       // FAKE_TALLYMETER_LOG overrides
//    "version": Reply,                      // "--version"
//    "inventory": {"form": "json"|"text",   // "config providers"
//                  "providers": [{"id","label","enabled","defaultEnabled"}],
//                  "enabledFromSettings": bool,  // enabled = listed in the settings file
//                  ...Reply},               // a Reply "stdout" replaces the generated list
//    "usage": {"<provider id>" | "*": Reply},  // "usage ... --provider <id> ..."
//    "config": Reply,                       // "config enable|disable <id>"; rewrites the
//                                           // settings file's "enabled_providers" first
//    "commands": {"<first argument>": Reply}}  // anything else ("cost", "serve", ...)
//   Reply: {"stdout", "noise" (printed before stdout), "stderr",
//           "stderrBytes" (that many more bytes of stderr), "exit", "delayMs"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace glowdeck::testing {

inline constexpr char kFakeTallymeterScenarioEnv[] = "FAKE_TALLYMETER_SCENARIO";
inline constexpr char kFakeTallymeterLogEnv[] = "FAKE_TALLYMETER_LOG";

struct FakeReply {
  std::string stdout_text;
  std::string noise;
  std::string stderr_text;
  int64_t stderr_bytes = 0;
  int exit_code = 0;
  int64_t delay_ms = 0;
};

struct FakeProvider {
  std::string id;
  std::string label;
  bool enabled = true;
  bool default_enabled = false;
};

enum class InventoryForm { kJSON, kText };

struct FakeServe;  // fake_serve.hpp

// Builds a scenario file.
class FakeTallymeterScenario {
 public:
  FakeTallymeterScenario& Log(std::string path);
  FakeTallymeterScenario& Version(std::string stdout_text);
  FakeTallymeterScenario& VersionReply(FakeReply reply);
  FakeTallymeterScenario& Inventory(std::vector<FakeProvider> providers, InventoryForm form = InventoryForm::kJSON);
  FakeTallymeterScenario& InventoryReply(FakeReply reply);
  FakeTallymeterScenario& EnabledFromSettings(bool on = true);
  // provider "*" answers every provider without its own reply.
  FakeTallymeterScenario& Usage(std::string provider, FakeReply reply);
  FakeTallymeterScenario& Config(FakeReply reply);
  FakeTallymeterScenario& Command(std::string first_arg, FakeReply reply);
  // The "serve" member (see fake_serve.hpp).
  FakeTallymeterScenario& Serve(const FakeServe& serve);

  std::string ToJSON() const;
  [[nodiscard]] Status WriteTo(const std::string& path) const;

 private:
  Json doc_ = Json::object();
};

// A usage tool with one provider, Claude, turned on at 27 % of its session,
// which its client and its local server answer alike.
FakeTallymeterScenario OneProviderScenario();

// The built program and its folder.
std::string FakeTallymeterPath();
std::string FakeTallymeterDir();

struct FakeTallymeterCall {
  std::vector<std::string> argv;       // without argv[0]
  std::optional<std::string> config;   // the TALLYMETER_CONFIG value, if set
  int config_entries = 0;              // how many TALLYMETER_CONFIG entries the environment held
};
// The calls logged so far, oldest first; none when the log does not exist.
[[nodiscard]] Result<std::vector<FakeTallymeterCall>> ReadFakeTallymeterLog(const std::string& path);

}  // namespace glowdeck::testing
