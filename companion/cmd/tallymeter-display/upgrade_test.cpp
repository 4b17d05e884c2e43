/*
 * Runs the upgrade command in process, with lambdas in place of the device, the code host, the
 * state file and the service. The fixture starts from an upgrade that succeeds, and a test changes
 * only what it is about: the hellos, the artifact, a failure flag or a single hook. Upgrade() then
 * returns the error report or "ok", and the calls noted by the lambdas show what happened and in
 * which order. These notes pile up across runs within one test, so a test that runs the command
 * again clears them or counts on the sum.
 */
#include "upgrade.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::cli {
namespace {

// upgrade over recording doubles: the device's two hellos, the release, the
// state saves, the flash and the service.
class UpgradeTest : public ::testing::Test {
 protected:
  // A null field of UpgradeDeps takes the real effect, so a hook left out here could reach a real
  // port, network or home directory. The lambdas capture this, so copies of d_ still write into
  // the fixture and must not outlive it.
  UpgradeTest() {
    // The capitals and the trailing space in the board are deliberate test input: a device
    // answering "esp8266-smalltv-st7789" has to count as the same board.
    artifact_ = {.FirmwareEnv = "esp8266_smalltv_st7789", .Board = "ESP8266-SmallTV-ST7789 ",
                 .FirmwareVersion = "v1.0.50", .Asset = "fw.bin", .SHA256 = "AB12"};
    d_.homeDir = []() -> Result<std::string> { return std::string("/home/me"); };
    d_.resolvePort = [](const std::string& port) -> Result<std::string> {
      if (port.empty()) return Fail(NewError("an explicit serial port is required for recovery"));
      return port;
    };
    d_.closeSender = [] {};
    // Hands out hellos_ in call order; an empty entry or a read past the end is a device that does
    // not answer. So {nullopt, Hello(...)} is silent before the flash and answers after it. The
    // index moves on after a failed read too.
    d_.readHello = [this](const std::string&) -> Result<protocol::DeviceHello> {
      const size_t i = hellos_read_++;
      if (i >= hellos_.size() || !hellos_[i]) return Fail(NewError("no answer"));
      return *hellos_[i];
    };
    d_.ensurePortFree = [](const Context&, const std::string&) { return Ok(); };
    d_.fetchLatestRelease = [](const Context&, std::string_view) -> Result<std::pair<std::string, std::string>> {
      return std::pair<std::string, std::string>{"v1.0.50", "1.0.50"};
    };
    // Notes what was asked for but returns artifact_ whatever the version, so a test can make the
    // release differ from the request. artifact_ is read at the time of the call, so later changes
    // to it take effect.
    d_.downloadRelease = [this](const Context&, std::string_view, std::string_view repo, std::string_view tag,
                                std::string_view version, std::string_view env) -> Result<firmwareupdate::ReleaseDownload> {
      downloads_.push_back(fmt::format("{} {} {} {}", repo, tag, version, env));
      return firmwareupdate::ReleaseDownload{"/r/fw.bin", "/r/firmware-manifest.json", artifact_};
    };
    d_.loadReleaseState = [](std::string_view) -> Result<firmwareupdate::ReleaseState> {
      return firmwareupdate::ReleaseState{.SchemaVersion = 1};
    };
    // Keeps a copy per save, which lets a test look at the state as it was before the flash and
    // again after it.
    d_.saveReleaseState = [this](std::string_view, const firmwareupdate::ReleaseState& state) {
      saved_.push_back(state);
      return Ok();
    };
    d_.snapshotCompanion = [](std::string_view) -> Result<firmwareupdate::CompanionSnapshot> {
      return firmwareupdate::CompanionSnapshot{};
    };
    // Notes how many saves came before, which turns the order of calls into something a test can
    // compare: "after 1 saves" lies between the first save and the second.
    d_.pruneCompanionSnapshots = [this](std::string_view, std::string_view known_good) -> Status {
      prunes_.push_back(fmt::format("after {} saves, keeping {}", saved_.size(), known_good));
      if (prune_fails_) return Fail(NewError("remove /x: permission denied"));
      return Ok();
    };
    d_.flash = [this](const Context&, const std::string& port, const std::string& image, const std::string& env) {
      flashes_.push_back(port + " " + image + " " + env);
      return Ok();
    };
    d_.places = [] { return firmwareupdate::KnownGoodPlaces{}; };
    // Ends in a line break as printed output does; the expected reports and the saved state have
    // plain 1.0.66, so the command must trim it.
    d_.companionVersion = [] { return std::string("1.0.66\n"); };
    d_.defaultRepo = [] { return std::string("glowdeck/firmware"); };
    d_.service.stop = [this] {
      service_.push_back("stop");
      return Ok();
    };
    // Notes the call before failing, so an attempt that fails is still seen.
    d_.service.restart = [this](std::string_view) -> Status {
      service_.push_back("restart");
      if (restart_fails_) return Fail(NewError("no bus"));
      return Ok();
    };
    d_.clock = &clock_;
  }
  static protocol::DeviceHello Hello(std::string board, std::string firmware, int64_t protocol = 1) {
    protocol::DeviceHello h;
    h.Board = std::move(board);
    h.Firmware = std::move(firmware);
    h.ProtocolVersion = protocol;
    return h;
  }
  // The error lines as printed, or "ok".
  std::string Upgrade(Args args) {
    Io io{out_, err_};
    Status st = RunUpgradeWith(args, io, d_);
    // A Status is true on success. On failure the report holds the code, the error and the
    // recovery line, so one comparison covers the three.
    return st ? "ok" : ErrorReport(st.error());
  }

  UpgradeDeps d_;
  firmwareupdate::ReleaseFirmwareArtifact artifact_;
  std::vector<std::optional<protocol::DeviceHello>> hellos_;
  // Runs on from one Upgrade() to the next, so it has to go back to 0 when hellos_ is filled anew.
  size_t hellos_read_ = 0;
  std::vector<std::string> downloads_, flashes_, service_, prunes_;
  bool prune_fails_ = false;
  std::vector<firmwareupdate::ReleaseState> saved_;
  bool restart_fails_ = false;
  // Never moved on by these tests, so the capture and the upgrade carry the same time.
  testing::FakeClock clock_;
  std::ostringstream out_, err_;
};

// The first hello fails and the second succeeds, so the board in the saved state can only come
// from the second.
TEST_F(UpgradeTest, DeviceBoardComesFromTheAnswerAfterTheFlash) {
  hellos_ = {std::nullopt, Hello("esp8266-smalltv-st7789", "1.0.50")};
  // The spaces go, and the rest is split into the tag v1.0.49 and the version 1.0.49, as the
  // download request below shows.
  EXPECT_EQ("ok", Upgrade({"--port", "/dev/ttyUSB0", "--target-firmware-version", " v1.0.49 "}));
  EXPECT_EQ((std::vector<std::string>{"glowdeck/firmware v1.0.49 1.0.49 esp8266_smalltv_st7789"}), downloads_);
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB0 /r/fw.bin esp8266_smalltv_st7789"}), flashes_);
  EXPECT_EQ((std::vector<std::string>{"stop", "restart"}), service_);
  // A named target makes the question for the latest release needless, so its line must not
  // appear.
  EXPECT_EQ(std::string::npos, out_.str().find("latest release")) << out_.str();
  EXPECT_NE(std::string::npos, out_.str().find("device hello: unavailable (no answer)\n"));
  EXPECT_NE(std::string::npos, out_.str().find("target_firmware=1.0.49 release=v1.0.49 "));
  EXPECT_NE(std::string::npos,
            out_.str().find("firmware flash: ok\npost-upgrade hello: board=esp8266-smalltv-st7789 firmware=1.0.50 "
                            "protocol=1\npost-upgrade version guard: ok (rule=v1-stable)\nupgrade complete\n"))
      << out_.str();
  // The first save holds the known-good values and comes before the flash; the second adds the
  // finished upgrade.
  ASSERT_EQ(2u, saved_.size());
  EXPECT_EQ("esp8266_smalltv_st7789", saved_[0].LastKnownGood.FirmwareEnv);
  EXPECT_EQ("2026-01-01T00:00:00Z", saved_[0].LastKnownGood.CapturedAtUTC);
  // The request was for 1.0.49, but the artifact and the device both say 1.0.50, and that is what
  // gets recorded.
  EXPECT_EQ((firmwareupdate::LastUpgradeSnapshot{"1.0.66", "1.0.50", "esp8266_smalltv_st7789", "/dev/ttyUSB0",
                                                 "esp8266-smalltv-st7789", "2026-01-01T00:00:00Z"}),
            saved_[1].LastUpgrade);
}

// Three guards, each tripped by one row: the board before the flash, the release version before
// the flash, and the device's own version after it. The single save in each row means that the
// rollback values were written but no finished upgrade was.
TEST_F(UpgradeTest, GuardsStopTheCommandAndTheServiceComesBack) {
  struct Case {
    std::string name;
    Args extra;
    std::vector<std::optional<protocol::DeviceHello>> hellos;
    // The version of the downloaded artifact, not what the device reports; that one is part of
    // hellos.
    std::string firmware_version;
    std::string report;  // "error code=" and "error:" lines
    size_t flashes, saves;
  } cases[] = {
      {"board differs even without the version guard",
       {"--skip-version-guard"},
       {Hello("esp32-lilygo-t-display-s3", "1.0.40")},
       "1.0.50",
       "error code=upgrade/version-guard\nerror: hardware-guard: device board \"esp32-lilygo-t-display-s3\" is "
       "incompatible with release firmware board \"esp8266-smalltv-st7789\"\nrecovery: choose a matching "
       "--firmware-env for the connected Glowdeck hardware\n",
       0, 1},
      {"target out of range",
       {},
       {},
       "3.0.0",
       "error code=upgrade/version-guard\nerror: version-guard: companion 1.0.66 is incompatible with target "
       "firmware 3.0.0 (env=esp8266_smalltv_st7789)\nrecovery: pick a compatible firmware target/version or install "
       "matching companion version\n",
       0, 1},
      {"device reports an incompatible firmware",
       {},
       {std::nullopt, Hello("esp8266-smalltv-st7789", "2.5.0")},
       "1.0.50",
       "error code=upgrade/version-guard\nerror: post-upgrade-version-guard: device firmware 2.5.0 (protocol=1) is "
       "incompatible with companion 1.0.66\nrecovery: rollback with `tallymeter-display rollback` or flash a "
       "compatible firmware image\n",
       1, 1},
  };
  for (const Case& c : cases) {
    hellos_ = c.hellos;
    // Without this the last row could start past the end of its two hellos, and the device would
    // seem silent instead of incompatible.
    hellos_read_ = 0;
    artifact_.FirmwareVersion = c.firmware_version;
    flashes_.clear();
    saved_.clear();
    service_.clear();
    Args args{"--port", "/dev/ttyUSB0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(c.report, Upgrade(args)) << c.name;
    EXPECT_EQ(c.flashes, flashes_.size()) << c.name;
    EXPECT_EQ(c.saves, saved_.size()) << c.name << ": the known-good values stay saved";
    // The restart is due even when a guard ends the command early, with or without a flash.
    EXPECT_EQ((std::vector<std::string>{"stop", "restart"}), service_) << c.name;
  }
}

// A version that can't be parsed is no proof of a mismatch, so the command warns and succeeds,
// whereas a readable 2.5.0 fails the guard above.
TEST_F(UpgradeTest, UnreadableDeviceFirmwareOnlyWarns) {
  hellos_ = {std::nullopt, Hello("esp8266-smalltv-st7789", "banana")};
  EXPECT_EQ("ok", Upgrade({"--port", "/dev/ttyUSB0"}));
  EXPECT_NE(std::string::npos,
            out_.str().find("post-upgrade version guard: warning (unable to parse device firmware version \"banana\": "))
      << out_.str();
  EXPECT_NE(std::string::npos, out_.str().find("latest release: 1.0.50\n"));
}

// The restart comes last, so its failure changes the result of the command but not the flash or
// the two saves already made.
TEST_F(UpgradeTest, AFailedRestartAfterAGoodFlashFailsTheCommand) {
  restart_fails_ = true;
  EXPECT_EQ("error code=upgrade/launchagent-restart\nerror: restart-launchagent: no bus\nrecovery: restart background "
            "service with `tallymeter-display service start` (restart failure: no bus)\n",
            Upgrade({"--port", "/dev/ttyUSB0"}));
  EXPECT_EQ(1u, flashes_.size());
  EXPECT_EQ(2u, saved_.size());
}

// Pruning waits for the first save, the one that names the new snapshot. Removing old ones earlier
// could leave a saved state that points to a program no longer there.
TEST_F(UpgradeTest, OlderSnapshotsGoOnceTheStateNamesTheNewOne) {
  d_.snapshotCompanion = [](std::string_view) -> Result<firmwareupdate::CompanionSnapshot> {
    return firmwareupdate::CompanionSnapshot{"/lkg/20260101T000000Z-1.0.40/tallymeter-display", "1.0.40"};
  };
  EXPECT_EQ("ok", Upgrade({"--port", "/dev/ttyUSB0"}));
  EXPECT_EQ(std::vector<std::string>{"after 1 saves, keeping /lkg/20260101T000000Z-1.0.40/tallymeter-display"},
            prunes_);

  // Old snapshots that stay are no reason to stop the upgrade.
  prunes_.clear();
  // Just prunes_ was cleared, so the other notes go on: this run prunes after 3 saves, two of them
  // from the first run, and the flash count below reaches 2.
  prune_fails_ = true;
  EXPECT_EQ("ok", Upgrade({"--port", "/dev/ttyUSB0"}));
  EXPECT_NE(std::string::npos,
            out_.str().find("warning: removing old companion snapshots failed: remove /x: permission denied\n"))
      << out_.str();
  EXPECT_EQ(2u, flashes_.size()) << "the second upgrade flashed too";
}

// With neither an option nor a setting there is no repository to ask, so the command ends before a
// download is tried and names the option to pass.
TEST_F(UpgradeTest, ABlankRepositoryAsksForOne) {
  d_.defaultRepo = [] { return std::string(); };
  EXPECT_EQ("error code=upgrade/flash-firmware\nerror: resolve-release-repo: invalid repository \"\"\nrecovery: pass "
            "--repo owner/name\n",
            Upgrade({"--port", "/dev/ttyUSB0"}));
  EXPECT_TRUE(downloads_.empty());
}

}  // namespace
}  // namespace glowdeck::cli
