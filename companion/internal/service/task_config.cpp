#include "service/task_config.hpp"

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::service {

std::string TaskConfigPath(std::string_view home, std::string_view label) {
  return runtimepaths::Path(home, "service", std::string(label) + ".json");
}

Result<std::string> WriteTaskConfig(std::string_view home, std::string_view label, std::string_view executable,
                                    const std::vector<std::string>& arguments) {
  const std::string path = TaskConfigPath(home, label);
  std::string json = R"({"Executable":)" + JSONString(executable) + R"(,"Arguments":[)";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) json += ',';
    json += JSONString(arguments[i]);
  }
  json += "]}";
  if (auto made = MakeDirs(filepath::Dir(path), 0700); !made) return Fail(made.error());
  if (auto written = WriteFileAtomic(path, json, {.mode = 0600}); !written) return Fail(written.error());
  return path;
}

Result<TaskConfig> ReadTaskConfig(std::string_view home, std::string_view label) {
  auto data = ReadFile(TaskConfigPath(home, label));
  if (!data) return Fail(data.error());
  return DecodeTaskConfig(*data);
}

Result<TaskConfig> DecodeTaskConfig(std::string_view data) {
  auto doc = ParseJSON(data);
  if (!doc) return Fail(doc.error());
  TaskConfig config;
  if (auto ok = ReadField(*doc, "Executable", config.Executable); !ok) return Fail(ok.error());
  if (auto ok = ReadField(*doc, "Arguments", config.Arguments); !ok) return Fail(ok.error());
  return config;
}

std::string RuntimeLabel(std::string_view home) {
  if (const char* env = std::getenv(runtimepaths::kLaunchAgentLabelEnv)) {
    if (std::string v = TrimSpace(env); !v.empty()) return v;
  }
  for (const char* label : {kShellRuntimeLabel, kDefaultLabel}) {
    if (FileExists(TaskConfigPath(home, label))) return label;
  }
  return kDefaultLabel;
}

}  // namespace glowdeck::service
