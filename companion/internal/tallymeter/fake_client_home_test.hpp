// Pieces the fake-client fixtures share: environment variables cleared for
// a test and put back after it, and a private folder the usage tool's home,
// settings and the fake client's files live in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "tallymeter/command_line.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"

namespace glowdeck::tallymeter {

class SavedEnv {
 public:
  // Remembers each variable's value (or its absence).
  void Save(std::initializer_list<const char*> names) {
    saved_.clear();
    for (const char* name : names) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Remembers and unsets each variable.
  void Clear(std::initializer_list<const char*> names) {
    Save(names);
    for (const char* name : names) ::unsetenv(name);
  }
  void Restore() const {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a temporary folder (kept in folder, named from prefix) with a home
// inside, and points HOME, the XDG folders, the client binary, its scenario
// (<dir>/scenario.json) and its call log (<dir>/calls.log) there. A failure
// is fatal to the test; callers check HasFatalFailure.
inline void UseFakeClientFolder(std::string_view prefix, std::optional<glowdeck::testing::TempDir>& folder,
                                std::string& dir) {
  folder.emplace(prefix);
  dir = folder->path();
  ASSERT_TRUE(MakeDirs(dir + "/home", 0700));
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/home/.local/share").c_str(), 1);
  ::setenv(kBinEnv, glowdeck::testing::FakeTallymeterPath().c_str(), 1);
  ::setenv(glowdeck::testing::kFakeTallymeterScenarioEnv, (dir + "/scenario.json").c_str(), 1);
  ::setenv(glowdeck::testing::kFakeTallymeterLogEnv, (dir + "/calls.log").c_str(), 1);
}

// Each call the fake client logged to log_path, its arguments joined by
// blanks, oldest first.
inline std::vector<std::string> FakeClientCalls(const std::string& log_path) {
  auto calls = glowdeck::testing::ReadFakeTallymeterLog(log_path);
  EXPECT_TRUE(calls.has_value());
  std::vector<std::string> out;
  for (const auto& c : calls.value_or(std::vector<glowdeck::testing::FakeTallymeterCall>{})) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace glowdeck::tallymeter
