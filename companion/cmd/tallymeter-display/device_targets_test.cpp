/*
 * Pins the text rules of the device target helpers on plain strings, without any network, and then
 * loads a runtime configuration from a temporary home folder. Most cases compare exact text, so a
 * changed slash, key order or letter case in a result fails here.
 */
#include "device_targets.hpp"

#include <gtest/gtest.h>

#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::cli {
namespace {

TEST(CommandDeviceTargetTest, ParsesWithAnImpliedScheme) {
  EXPECT_EQ("http://192.168.1.5", ParseCommandDeviceTarget(" 192.168.1.5 ")->String());
  EXPECT_FALSE(ParseCommandDeviceTarget("http://"));
  EXPECT_FALSE(ParseCommandDeviceTarget("  "));
}

TEST(CommandDeviceTargetTest, PublicFormsNeverHoldTheToken) {
  // The second row loses its whole query and then its trailing slash, while the first keeps the
  // slash in front of ?x=1. The last row is no URL and is only trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"http://10.0.0.5/?token=s3cret&x=1#frag", "http://10.0.0.5/?x=1"},
      {"http://10.0.0.5/?token=s3cret", "http://10.0.0.5"},
      {"10.0.0.5/?b=2&a=1&token=t&token=u", "http://10.0.0.5/?a=1&b=2"},
      {"HTTP://Glowdeck.local///", "http://Glowdeck.local"},
      {"  not a url:// ", "not a url://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, PublicDeviceTargetForConfig(in)) << in;
  EXPECT_TRUE(SameCommandDeviceTarget("HTTP://10.0.0.5/", "http://10.0.0.5"));
  EXPECT_TRUE(SameCommandDeviceTarget("http://10.0.0.5/?token=a", "10.0.0.5"));
  EXPECT_FALSE(SameCommandDeviceTarget("", ""));
  EXPECT_FALSE(SameCommandDeviceTarget("http://10.0.0.5", "http://10.0.0.6"));
}

TEST(CommandDeviceTargetTest, TokensGoInAndComeOut) {
  // Each + decodes to a space, which the trim then removes; the later token is ignored.
  EXPECT_EQ("abc", DeviceTokenFromCommandTarget("http://h/?token=+abc+&token=second"));
  EXPECT_EQ("", DeviceTokenFromCommandTarget("http://h/?x=1"));
  EXPECT_EQ("http://h/?token=new", TargetWithRequiredQueryToken("http://h/?token=kept", "new"));
  EXPECT_EQ("http://h?token=new", TargetWithRequiredQueryToken("h", "new"));
  // A blank token replaces nothing, so the target keeps its own.
  EXPECT_EQ("http://h/?token=kept", TargetWithRequiredQueryToken(" http://h/?token=kept ", "  "));
}

TEST(CommandDeviceTargetTest, AMissingConfigurationFileLoadsEmpty) {
  testing::TempDir dir("cli");
  testing::ScopedEnv home("HOME", dir.path());
  testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  auto [loaded_config, loaded] = LoadRuntimeConfigForCommand();
  EXPECT_TRUE(loaded);  // a missing file is an empty configuration
  EXPECT_TRUE(loaded_config.DeviceTarget.empty());
}

}  // namespace
}  // namespace glowdeck::cli
