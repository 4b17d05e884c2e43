// The firmware recovery commands started as users run them: the built
// program with a temporary HOME, fake systemctl, lsof, pio and restore
// script first on PATH, and a regular file standing in for the serial port.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "program_run_test_support.hpp"
#include "service/manager.hpp"
#include "service/task_config.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {

class FirmwareProgramTest : public ::testing::Test {
 protected:
  static constexpr char kUnit[] = "com.tallymeter-display.daemon.service";

  // The directories come first because the scripts are written into them. Each fake tool logs its
  // arguments, which is how a test learns what the program ran.
  FirmwareProgramTest() {
    (void)MakeDirs(dir_ / "bin", 0755);
    (void)MakeDirs(root() + "/scripts", 0755);
    (void)WriteFilePlain(port(), "");
    // Writes one line per call with the arguments joined by spaces, the form SystemctlCalls reads
    // back.
    Tool("systemctl", "echo \"$*\" >> '" + (dir_ / "systemctl.log") + "'");
    // Holders of the port while the file "holders" exists.
    Tool("lsof", "echo \"$*\" >> '" + (dir_ / "lsof.log") + "'\nif [ -f '" + (dir_ / "holders") + "' ]; then cat '" +
                     (dir_ / "holders") + "'; exit 0; fi\nexit 1");
    // Writes one argument per line, so an argument that contains spaces stays recognisable.
    // FAKE_PIO_EXIT, passed through Run's extra environment, chooses the exit status.
    Tool("pio", "for a in \"$@\"; do echo \"$a\" >> '" + (dir_ / "pio.log") + "'; done\n"
                "echo 'Writing at 0x00000000... (100 %)'\nexit ${FAKE_PIO_EXIT:-0}");
    (void)WriteFilePlain(restore_script(),
                         "#!/bin/sh\n{ echo \"argv=$*\"; echo \"pwd=$(pwd -P)\"; echo \"BAUD=${BAUD-unset}\";"
                         " echo \"SKIP_VERIFY=${SKIP_VERIFY-unset}\"; echo \"MANIFEST=${MANIFEST-unset}\"; } > '" +
                             (dir_ / "restore.log") +
                             "'\necho 'restoring...'\necho 'restore note' >&2\nexit ${FAKE_RESTORE_EXIT:-0}\n",
                         0755);
    // An installed service, so a restart shows in the log.
    testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_TRUE(service::WriteTaskConfig(home(), service::kDefaultLabel, dir_ / "bin/systemctl", {"daemon"}));
    // Installs without running any command, so systemctl.log stays empty until the program under
    // test starts, and the first logged call is its own.
    auto quiet = [](const Context&, const std::string&, const std::vector<std::string>&) {
      return service::RunOutput{};
    };
    EXPECT_TRUE(service::New(service::kDefaultLabel, home(), false, quiet)->Install(Context::Background()));
  }

  void Tool(std::string_view name, std::string_view body) {
    EXPECT_TRUE(WriteFilePlain(dir_ / ("bin/" + std::string(name)), "#!/bin/sh\n" + std::string(body) + "\n", 0755));
  }
  // Removes only the fake; the PATH from Env goes on to /usr/bin and /bin.
  void NoTool(std::string_view name) { ::unlink((dir_ / ("bin/" + std::string(name))).c_str()); }

  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/.config/tallymeter-display"; }
  std::string port() const { return dir_ / "ttyUSB-glowdeck"; }
  std::string restore_script() const { return root() + "/scripts/esp8266-restore.sh"; }
  // A missing log reads as an empty string, the same as a tool that was never called.
  std::string Log(std::string_view name) const { return ReadFile(dir_ / name).value_or(""); }
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(Log("systemctl.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // The service was stopped first and started again last.
  void ExpectPausedAndResumed() const {
    // The fatal check guards front() and back(), which are undefined on an empty vector. Calls
    // between the first and the last are not checked.
    const std::vector<std::string> calls = SystemctlCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::string("--user stop ") + kUnit, calls.front());
    EXPECT_EQ(std::string("--user restart ") + kUnit, calls.back());
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // The child gets this list instead of the caller's environment, so the user's real home and
    // settings stay out of the run.
    std::vector<std::string> env{"HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin", "LANG=C"};
    // Sanitizer options have to be copied by hand because nothing is inherited.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // The limit of 60 seconds is handed over with the command, so a hanging program cannot wait
  // forever.
  ProgramOutcome Run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const {
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), Env(std::move(extra_env)),
                           std::chrono::seconds(60));
  }

  testing::TempDir dir_{"firmware-program"};
};

}  // namespace glowdeck::cli
