// `tallymeter-display upgrade` as users run it, against the fake code host
// on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "firmware_program_fixture.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "testing/release_host/release_host.hpp"

namespace glowdeck::cli {
namespace {

// Serves twice: as the path prefix under which the release is put on the fake host and as the
// repository setting given to the program. The two have to agree, or the program asks the host for
// paths that were never put there.
constexpr char kRepo[] = "glowdeck/firmware";
constexpr char kImage[] = "glowdeck-smalltv-1.0.50.bin";

// Publishes one release, v1.0.50, on a loopback host and points the program at it through
// environment variables. The tests judge a run from outside: exit status, printed text, the logs
// of the tools it called and the files it left under root().
class UpgradeProgramTest : public FirmwareProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    host_.PutLatestRelease(kRepo, "v1.0.50");
    const std::string image = "release image bytes";
    // Computed from the very bytes that are served below, so the digest in the manifest matches
    // the download. The full upgrade test expects the same value on its "release firmware" line.
    image_sha_ = firmwareupdate::SHA256Hex(image);
    // Both artifacts name the same asset and digest, so one served image is enough and the
    // environment alone decides which entry is used. One version is written with a leading "v" and
    // the other without; the full upgrade takes "v1.0.50" and still prints and records 1.0.50.
    const nlohmann::json manifest = {
        {"schemaVersion", 1},
        {"release", "v1.0.50"},
        {"artifacts",
         {{{"firmwareEnv", "esp8266_smalltv_st7789"},
           {"board", "esp8266-smalltv-st7789"},
           {"firmwareVersion", "v1.0.50"},
           {"asset", kImage},
           {"sha256", image_sha_}},
          {{"firmwareEnv", "lilygo_t_display_s3"},
           {"board", "esp32-lilygo-t-display-s3"},
           {"firmwareVersion", "1.0.50"},
           {"asset", kImage},
           {"sha256", image_sha_}}}}};
    // The manifest and the image sit side by side under /owner/name/releases/download/tag/, the
    // layout in which the program looks for them once it knows the tag.
    host_.Put(std::string("/") + kRepo + "/releases/download/v1.0.50/firmware-manifest.json", manifest.dump());
    host_.Put(std::string("/") + kRepo + "/releases/download/v1.0.50/" + kImage, image);
  }
  // Takes the arguments by value because the subcommand name is put in front of them. Both the
  // download base and the API base lead to the fake host, so looking up the latest release and
  // fetching its files stay on loopback.
  ProgramOutcome Upgrade(std::vector<std::string> args) const {
    args.insert(args.begin(), "upgrade");
    return Run(std::move(args), {"TALLYMETER_DISPLAY_RELEASE_DOWNLOAD_BASE=" + host_.Base(),
                                 "TALLYMETER_DISPLAY_RELEASE_API_BASE=" + host_.Base(),
                                 std::string("TALLYMETER_DISPLAY_RELEASE_REPO=") + kRepo});
  }
  // Asks the program itself, so the expected texts don't have to change with each new version. The
  // trim removes the line end that would otherwise break the comparison inside the version guard
  // line.
  std::string CompanionVersion() const {
    return TrimSpace(Run({"version", "--short"}).out);
  }
  // Where a download ends up: one directory per release tag, holding the manifest and the image.
  std::string release_dir() const { return root() + "/releases/firmware/v1.0.50"; }

  testing::ReleaseHost host_{/*plain_http=*/true};
  std::string image_sha_;
};

// Covers two refusals that come at opposite ends of the command: an unknown environment is turned
// away before anything is touched, while a known one without a flashing method gets as far as the
// flash step.
TEST_F(UpgradeProgramTest, BuildEnvironments) {
  const ProgramOutcome unknown = Upgrade({"--port", port(), "--firmware-env", "esp32_unknown"});
  EXPECT_EQ(1, unknown.status);
  // Compares the text up to the recovery hint, leaving that hint's wording open. Were the word
  // absent, find would give npos and substr would return the whole text.
  EXPECT_EQ("error code=upgrade/version-guard\nerror: resolve-firmware-env: unsupported firmware env "
            "\"esp32_unknown\" (supported: esp8266_smalltv_st7789, lilygo_t_display_s3)\n",
            unknown.err.substr(0, unknown.err.find("recovery:")));
  // Has to be checked before the next run, which does stop the service and so adds calls to the
  // log.
  EXPECT_TRUE(SystemctlCalls().empty()) << "refused before the service is stopped";

  // Known to the setup but not flashable this way: every step up to the
  // flash succeeds.
  const ProgramOutcome lilygo = Upgrade({"--port", port(), "--firmware-env", "LILYGO_T_DISPLAY_S3"});
  EXPECT_EQ(1, lilygo.status);
  EXPECT_EQ("error code=upgrade/flash-firmware\nerror: flash-release-firmware: release firmware flashing is not "
            "implemented for env \"lilygo_t_display_s3\"\nrecovery: ensure no process holds " +
                port() + ", install PlatformIO CLI if missing, then rerun upgrade\n",
            lilygo.err);
  // The option was given in capitals; the lower-case name here shows that it is normalised before
  // use.
  EXPECT_NE(std::string::npos, lilygo.out.find(" firmware_env=lilygo_t_display_s3 ")) << lilygo.out;
  // An empty log means that the refusal came before PlatformIO was started.
  EXPECT_EQ("", Log("pio.log"));
  ExpectPausedAndResumed();
}

// The service is stopped before the port is looked at, so both failures here also have to bring it
// back.
TEST_F(UpgradeProgramTest, WithoutAPortOrWithABusyOne) {
  const ProgramOutcome none = Upgrade({});
  EXPECT_EQ(1, none.status);
  EXPECT_TRUE(none.err.starts_with("error code=upgrade/resolve-port\nerror: resolve-port: ")) << none.err;
  EXPECT_NE(std::string::npos, none.err.find("an explicit serial port is required for recovery")) << none.err;
  ExpectPausedAndResumed();

  ::unlink((dir_ / "systemctl.log").c_str());
  // What the port check reports as holding the port. The error below repeats this listing whole,
  // so the user can see which process to stop.
  ASSERT_TRUE(WriteFilePlain(dir_ / "holders", "COMMAND   PID USER\nminicom  777 me\n"));
  const ProgramOutcome busy = Upgrade({"--port", port()});
  EXPECT_EQ(1, busy.status);
  EXPECT_EQ("error code=upgrade/port-busy\nerror: preflight-port-busy: serial port is busy: " + port() +
                "\nCOMMAND   PID USER\nminicom  777 me\nrecovery: stop daemons/monitors using " + port() +
                " and retry\n",
            busy.err);
  EXPECT_EQ("", Log("pio.log"));
  ExpectPausedAndResumed();
}

// Goes through a whole upgrade with an installed program, a firmware backup and four old snapshots
// in place, then checks the printed lines, the flash command, the saved state and which snapshots
// survive.
TEST_F(UpgradeProgramTest, FullUpgradeFlashesAndRecordsTheRollbackPath) {
  const std::string companion = CompanionVersion();
  ASSERT_NE("", companion);
  (void)MakeDirs(root() + "/bin", 0755);
  // The installed program is a script that answers 1.0.40, a version unlike that of the program
  // under test. That tells the two apart in the state: 1.0.40 belongs under lastKnownGood, the
  // running version under lastUpgrade.
  ASSERT_TRUE(WriteFilePlain(root() + "/bin/tallymeter-display", "#!/bin/sh\necho 1.0.40\n", 0755));
  (void)MakeDirs(root() + "/backups", 0755);
  const std::string backup = root() + "/backups/weather_backup_1.bin";
  ASSERT_TRUE(WriteFilePlain(backup, "flash"));
  // The manifest lies next to the image under the same name plus ".manifest"; both paths are
  // expected in the state further down.
  ASSERT_TRUE(WriteFilePlain(backup + ".manifest", "{}"));

  // Snapshots of earlier upgrades, oldest first.
  const std::string snapshot_dir = root() + "/releases/companion-lkg";
  // The names begin with a UTC time of fixed width, so sorting by name is sorting by age.
  const std::vector<std::string> earlier{"20010101T000000Z-1.0.36", "20020101T000000Z-1.0.37",
                                         "20030101T000000Z-1.0.38", "20040101T000000Z-1.0.39"};
  for (const std::string& name : earlier) {
    ASSERT_TRUE(MakeDirs(snapshot_dir + "/" + name, 0755));
    ASSERT_TRUE(WriteFilePlain(snapshot_dir + "/" + name + "/tallymeter-display", "old", 0755));
  }

  const ProgramOutcome o = Upgrade({"--port", port()});
  ASSERT_EQ(0, o.status) << o.err << o.out;

  // The output lines in order; the device does not answer on a plain file.
  std::vector<std::string> lines;
  // Splits at line ends without adding an empty line for the last one: "a\nb\n" gives a and b. A
  // last line without an end is kept too, since npos makes substr take the rest and the whole view
  // is then dropped.
  for (std::string_view rest = o.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Stops the test on a wrong count, because the checks below index up to lines[8].
  ASSERT_EQ(9u, lines.size()) << o.out;
  EXPECT_EQ("latest release: 1.0.50", lines[0]);
  EXPECT_TRUE(lines[1].starts_with("device hello: unavailable (")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("last-known-good companion snapshot: " + root() + "/releases/companion-lkg/"));
  EXPECT_TRUE(lines[2].ends_with("-1.0.40/tallymeter-display")) << lines[2];
  // target_firmware stays empty because no target was passed; the release comes from the latest
  // one on the host.
  EXPECT_EQ("upgrade: port=" + port() + " firmware_env=esp8266_smalltv_st7789 target_firmware= release=v1.0.50 "
            "repo=glowdeck/firmware",
            lines[3]);
  EXPECT_EQ("version guard: ok (rule=v1-stable companion=" + companion + " firmware=1.0.50 protocol=1)", lines[4]);
  EXPECT_EQ("release firmware: " + release_dir() + "/" + kImage + " manifest=" + release_dir() +
                "/firmware-manifest.json sha256=" + image_sha_,
            lines[5]);
  EXPECT_EQ("firmware flash: ok", lines[6]);
  EXPECT_EQ("upgrade complete", lines[7]);
  EXPECT_EQ("rollback path ready: `tallymeter-display rollback`", lines[8]);

  // The log holds one argument per line, so this pins their order and number as well as their
  // values.
  EXPECT_EQ("pkg\nexec\n--package\nplatformio/tool-esptoolpy\n--\nesptool.py\n--chip\nesp8266\n--port\n" + port() +
                "\n--baud\n460800\nwrite_flash\n--flash_size\ndetect\n0x000000\n" + release_dir() + "/" + kImage +
                "\n",
            Log("pio.log"));
  ExpectPausedAndResumed();

  const std::string text = ReadFile(root() + "/release-state.json").value_or("");
  // Checked on the raw text, since key order, the two-space indent and the final line end are lost
  // once the JSON is parsed.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"updatedAtUtc\": \"")) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  const nlohmann::json state = nlohmann::json::parse(text);
  const nlohmann::json& lkg = state["lastKnownGood"];
  // The path printed to the user and the one recorded for rollback must be the same; the 2 skips
  // the colon and the space.
  EXPECT_EQ(lines[2].substr(lines[2].find(": ") + 2), lkg["companionBinary"]);
  EXPECT_EQ("1.0.40", lkg["companionVersion"]);
  EXPECT_EQ(backup, lkg["firmwareImage"]);
  EXPECT_EQ(backup + ".manifest", lkg["firmwareManifest"]);
  EXPECT_EQ("esp8266_smalltv_st7789", lkg["firmwareEnv"]);
  const nlohmann::json& last = state["lastUpgrade"];
  EXPECT_EQ(companion, last["companionVersion"]);
  EXPECT_EQ("1.0.50", last["firmwareVersion"]);
  EXPECT_EQ("esp8266_smalltv_st7789", last["firmwareEnv"]);
  EXPECT_EQ(port(), last["port"]);
  EXPECT_FALSE(last.contains("deviceBoard")) << "the device never answered";
  EXPECT_EQ(state["updatedAtUtc"], last["upgradedAtUtc"]);
  EXPECT_TRUE(ParseRFC3339(lkg["capturedAtUtc"].get<std::string>()).has_value());

  // The new snapshot and the two newest earlier ones stay.
  std::vector<std::string> snapshots;
  for (const auto& e : std::filesystem::directory_iterator(snapshot_dir)) {
    snapshots.push_back(e.path().filename().string());
  }
  // A directory is listed in no fixed order. Sorted, the five snapshots shrunk to three are those
  // of 2003, 2004 and the new one.
  std::sort(snapshots.begin(), snapshots.end());
  ASSERT_EQ(3u, snapshots.size());
  EXPECT_EQ(earlier[2], snapshots[0]);
  EXPECT_EQ(earlier[3], snapshots[1]);
  EXPECT_EQ(snapshot_dir + "/" + snapshots[2] + "/tallymeter-display", lkg["companionBinary"]);
}

}  // namespace
}  // namespace glowdeck::cli
