/*
 * Maps a home and a label to one JSON file and moves a TaskConfig in and out of it. Writing and
 * reading share TaskConfigPath, so the same pair finds the same file. Decoding stands apart from
 * reading, so text already in memory can be decoded too.
 */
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
  JsonWriter json;
  record::Write(json, TaskConfig{std::string(executable), arguments});
  // The folder must exist before the atomic write can place its file there.
  if (auto made = MakeDirs(filepath::Dir(path), 0700); !made) return Fail(made.error());
  if (auto written = WriteFileAtomic(path, json.text(), {.mode = 0600}); !written) return Fail(written.error());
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
  return record::FromJson<TaskConfig>(*doc);
}

std::string RuntimeLabel(std::string_view home) {
  if (const char* env = std::getenv(runtimepaths::kLaunchAgentLabelEnv)) {
    // A variable holding only blanks counts as unset, and surrounding blanks are dropped from a
    // real label.
    if (std::string v = TrimSpace(env); !v.empty()) return v;
  }
  for (const char* label : {kShellRuntimeLabel, kDefaultLabel}) {
    // Existence alone decides; a file that cannot be decoded still selects its label.
    if (FileExists(TaskConfigPath(home, label))) return label;
  }
  return kDefaultLabel;
}

}  // namespace glowdeck::service
