/*
 * Runs PinFirmwareManifestToAppRelease against a map in place of the environment and a scripted
 * probe in place of the network. PinRun starts with settings that lead to a pin; a test changes
 * one thing, calls Run, then reads which URLs were probed and which variables were set. The last
 * test checks the URL builder by itself.
 */
#include "daemonhost/release_pin.hpp"

#include "firmwareupdate/release.hpp"

#include <gtest/gtest.h>

#include <map>

namespace glowdeck::daemonhost {
namespace {

struct PinRun {
  std::map<std::string, std::string> env{{"GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE", "1"},
                                         {"GLOWDECK_MAC_APP_VERSION", "v1.2.3"},
                                         {kReleaseRepoEnv, "maker/glowdeck"},
                                         {kReleaseDownloadBaseEnv, "http://127.0.0.1:9/"}};
  // False means the asset is there, true that it answered 404, and an error that the probe got no
  // answer.
  Result<bool> probe = false;
  std::vector<std::string> probed;
  std::map<std::string, std::string> set;

  Status Run() {
    ReleasePinDeps deps;
    deps.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.setenv = [this](const char* name, const std::string& value) {
      set[name] = value;
      return Ok();
    };
    deps.assetMissing = [this](const std::string& url) {
      probed.push_back(url);
      return probe;
    };
    return PinFirmwareManifestToAppRelease(deps);
  }
};

// The base setting ends in a slash and the URL still has a single one before the repository.
constexpr char kAsset[] = "http://127.0.0.1:9/maker/glowdeck/releases/download/v1.2.3/firmware-manifest.json";

TEST(ReleasePin, PinsUnlessTheAssetIsMissing) {
  PinRun found;
  ASSERT_TRUE(found.Run());
  EXPECT_EQ((std::map<std::string, std::string>{{"TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL", kAsset}}), found.set);

  PinRun failed;
  failed.probe = Fail(NewError("timeout"));
  ASSERT_TRUE(failed.Run());
  EXPECT_EQ(kAsset, failed.set["TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL"]);

  PinRun missing;
  missing.probe = true;
  ASSERT_TRUE(missing.Run());
  EXPECT_EQ(std::vector<std::string>{kAsset}, missing.probed);
  EXPECT_TRUE(missing.set.empty());
}

TEST(ReleasePin, DoesNothingOutsideItsCase) {
  // Each row spoils one condition and leaves the others good. The switch must be exactly "1", so "
  // 1" with its leading blank leaves pinning off.
  const std::vector<std::pair<std::string, std::string>> changes{
      {"GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE", " 1"},
      {"TALLYMETER_DISPLAY_FIRMWARE_MANIFEST_URL", "http://127.0.0.1:9/m.json"},
      {"GLOWDECK_MAC_APP_VERSION", "not a version"},
      {kReleaseRepoEnv, " "},  // the neutral default: no release location
      {kReleaseDownloadBaseEnv, ""},
  };
  for (const auto& [name, value] : changes) {
    PinRun run;
    run.env[name] = value;
    ASSERT_TRUE(run.Run());
    EXPECT_TRUE(run.set.empty()) << name;
    // The settings are judged before the network is touched, so a run that cannot pin sends no
    // probe.
    EXPECT_TRUE(run.probed.empty()) << name;
  }
}

TEST(ReleasePin, AssetURLEscapesEachSegment) {
  // The slashes ending the base are dropped and the one in "o/n" stays a separator. The tag is
  // trimmed to "v1/2", whose slash becomes %2F, and the blank in the file name becomes %20.
  EXPECT_EQ("https://h/o/n/releases/download/v1%2F2/a%20b.json",
            firmwareupdate::GithubReleaseAssetURL("https://h//", "o/n", " v1/2 ", "a b.json"));
}

}  // namespace
}  // namespace glowdeck::daemonhost
