// The task configuration: how the background service starts the companion,
// kept in "<runtime root>/service/<label>.json" as one compact JSON object
// {"Executable": path, "Arguments": [words...]}; the first word of a valid
// configuration is "daemon". Written by setup and the service command, read
// when the service is installed, started and inspected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::service {

inline constexpr char kDefaultLabel[] = "com.tallymeter-display.daemon";
inline constexpr char kShellRuntimeLabel[] = "glowdeck.control-center.runtime";

struct TaskConfig {
  std::string Executable;
  std::vector<std::string> Arguments;

  static constexpr std::string_view kJsonTypeName = "TaskConfig";
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("Executable", &TaskConfig::Executable), F("Arguments", &TaskConfig::Arguments)};
  }
};

// "<root>/service/<label>.json" for home ("" = the user's home).
std::string TaskConfigPath(std::string_view home, std::string_view label);

// Writes the file atomically (folder 0700, file 0600) and returns its path.
[[nodiscard]] Result<std::string> WriteTaskConfig(std::string_view home, std::string_view label,
                                                  std::string_view executable,
                                                  const std::vector<std::string>& arguments);
// A read failure comes back unchanged; so does a decoding failure.
[[nodiscard]] Result<TaskConfig> ReadTaskConfig(std::string_view home, std::string_view label);
// The file's text decoded; the JSON reader's error on failure.
[[nodiscard]] Result<TaskConfig> DecodeTaskConfig(std::string_view data);

// The label whose service is the active runtime: the label variable when
// set, else the first of the shell's runtime label and the default label
// whose task configuration exists, else the default label.
std::string RuntimeLabel(std::string_view home);

}  // namespace glowdeck::service
