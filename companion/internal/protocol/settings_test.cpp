/*
 * Pins the exact JSON text of the settings types and checks that parsed documents fill them as
 * expected. The writing tests compare whole strings, so key order, null and omitted members all
 * count. The reading test also covers key case and the wording of a type error.
 */
#include "protocol/settings.hpp"

#include <gtest/gtest.h>

namespace glowdeck::protocol {
namespace {

template <class T>
std::string ToJSON(const T& v) {
  JsonWriter w;
  WriteJSON(w, v);
  return w.text();
}

TEST(DeviceSettingsTest, GoldenJSON) {
  EXPECT_EQ(ToJSON(DeviceSettings{}), R"({"display":{"brightnessPercent":0}})");
  // The inner braces set Display.BrightnessPercent to 40. The standby brightness of 0 and the
  // empty path must still appear in the output, as 0 and null.
  DeviceSettings s{{40}, DeviceStandbySettings{true, 15, 0, std::nullopt}};
  EXPECT_EQ(ToJSON(s),
            R"({"display":{"brightnessPercent":40},"standby":{"enabled":true,"timeoutMinutes":15,)"
            R"("brightnessPercent":0,"screensaverPath":null}})");

  // An absent value leaves the setting alone; a present 0 is a real 0.
  EXPECT_EQ(ToJSON(DeviceSettingsPatch{}), "{}");
  EXPECT_EQ(ToJSON(DeviceSettingsPatch{0, std::nullopt}), R"({"brightnessPercent":0})");
  EXPECT_EQ(ToJSON(DeviceSettingsPatch{std::nullopt, DeviceStandbySettings{false, 0, 5, "/saver.gif"}}),
            R"({"standby":{"enabled":false,"timeoutMinutes":0,"brightnessPercent":5,"screensaverPath":"/saver.gif"}})");
  // The ampersand is expected in its escaped form, so a change to the writer's string escaping
  // shows up here.
  EXPECT_EQ(ToJSON(WiFiNetwork{"Home & Co", -61, true}), R"({"ssid":"Home \u0026 Co","rssi":-61,"encrypted":true})");
}

TEST(DeviceSettingsTest, ReadBack) {
  auto s = DeviceSettingsFromJSON(Json::parse(
      R"({"display":{"brightnessPercent":70},"standby":{"enabled":true,"timeoutMinutes":5,"screensaverPath":null}})"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Display.BrightnessPercent, 70);
  ASSERT_TRUE(s->Standby.has_value());
  EXPECT_TRUE(s->Standby->Enabled);
  EXPECT_FALSE(s->Standby->ScreensaverPath.has_value());

  auto p = DeviceSettingsPatchFromJSON(Json::parse(R"({"brightnessPercent":0})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->BrightnessPercent, std::optional<int64_t>(0));
  // Together with the check above this keeps "set to 0" distinct from "not mentioned" when a patch
  // is read.
  EXPECT_FALSE(DeviceSettingsPatchFromJSON(Json::parse("{}"))->BrightnessPercent.has_value());

  // The key is upper case while the declared name is "ssid", so this passes only through the
  // case-insensitive lookup.
  auto n = WiFiNetworkFromJSON(Json::parse(R"({"SSID":"cafe","rssi":-70,"encrypted":false})"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, (WiFiNetwork{"cafe", -70, false}));

  // The missing "display" is not the error here. The quoted "5" is, because strings are not
  // converted to numbers, and the message names the inner field without its parent.
  auto bad = DeviceSettingsFromJSON(Json::parse(R"({"standby":{"timeoutMinutes":"5"}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field timeoutMinutes of type int64");
}

}  // namespace
}  // namespace glowdeck::protocol
