// `tallymeter-display setup` started as a separate process, as users run it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_run_test_support.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::setup {
namespace {

using cli::ProgramOutcome;

class SetupProgramTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_ / "home"; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{"HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share", "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
                                 "LANG=C", "GLOWDECK_DISABLE_LAN_SCAN=1"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  ProgramOutcome Setup(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "setup");
    return cli::RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), env.empty() ? Env() : std::move(env),
                                std::chrono::seconds(60));
  }

  glowdeck::testing::TempDir dir_{"setup-program"};
};

TEST_F(SetupProgramTest, AnUnknownTransportPrintsTheFailedStepAndItsRecovery) {
  const ProgramOutcome o = Setup({"--transport", "serial"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("error: setup failed at validate-transport: unsupported transport \"serial\"\n"
            "recovery: use --transport wifi or --transport usb\n",
            o.err);
  EXPECT_EQ("tallymeter-display setup\nMode: apply\n", o.out);
}

}  // namespace
}  // namespace glowdeck::setup
