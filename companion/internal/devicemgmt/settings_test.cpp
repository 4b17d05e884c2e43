/*
 * Checks the settings path from JSON body to encoded form, without a device. Parse reads a body
 * into a request, Hello builds a device with chosen capabilities, and FormOf runs request, patch
 * and form in one go. One table compares the exact encoded bytes; the other checks which requests
 * are accepted and the code and message of each refusal.
 */
#include "devicemgmt/settings.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "devicemgmt/device_client.hpp"

namespace glowdeck::devicemgmt {
namespace {

// A device hello whose capabilities are known; brightness and standby as
// given.
protocol::DeviceHello Hello(bool brightness, int64_t min = 0, int64_t max = 0, bool standby = true) {
  // The kind is what makes the capabilities count as known; the refusal test leaves it out to get
  // an unknown device. A minimum and maximum of 0 mean that no range was stated, which is read as
  // 10 to 100.
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.DeviceID = "GD-1";
  h.Capabilities.Display.Brightness = {brightness, min, max};
  h.Capabilities.Standby.Supported = standby;
  h.Capabilities.Transport.Active = "wifi";
  return h;
}

SettingsRequest Parse(std::string_view body) {
  SettingsRequest r;
  auto j = ParseJSON(body);
  EXPECT_TRUE(j) << body;
  EXPECT_TRUE(record::Read(*j, r)) << body;
  return r;
}

// The device supports brightness and standby, so the bodies in the table should pass. A refusal is
// recorded and gives "", which then also fails the comparison with the expected form.
std::string FormOf(std::string_view body) {
  auto patch = SettingsPatchForRequest(Parse(body), Hello(true));
  EXPECT_TRUE(patch) << body;
  return patch ? EncodeForm(DeviceSettingsForm(*patch)) : "";
}

TEST(DeviceSettingsForm, BytesOfTheDeviceForm) {
  // The fields are expected in alphabetical order because the form is a sorted map, so sbr and ss
  // come before st. In the values "/" becomes %2F and an inner blank becomes "+". A null path
  // leaves ss out, while an empty one gives "ss=".
  struct Case {
    const char* body;
    const char* form;
  } cases[] = {
      {R"({"standby":{"enabled":true,"timeoutMinutes":5,"brightnessPercent":20,"screensaverPath":"/themes/s/a.json"}})",
       "api=1&sb=1&sbr=20&ss=%2Fthemes%2Fs%2Fa.json&st=5"},
      // Standby wins over brightness, which is not sent.
      {R"({"brightnessPercent":50,"standby":{"enabled":false,"timeoutMinutes":30,"brightnessPercent":10}})",
       "api=1&sb=0&sbr=10&st=30"},
      {R"({"standby":{"enabled":true,"timeoutMinutes":1,"brightnessPercent":5,"screensaverPath":null}})",
       "api=1&sb=1&sbr=5&st=1"},
      {R"({"standby":{"enabled":true,"timeoutMinutes":1,"brightnessPercent":5,"screensaverPath":"  /s b.json "}})",
       "api=1&sb=1&sbr=5&ss=%2Fs+b.json&st=1"},
      {R"({"standby":{"enabled":true,"timeoutMinutes":1,"brightnessPercent":5,"screensaverPath":""}})",
       "api=1&sb=1&sbr=5&ss=&st=1"},
      {R"({"brightnessPercent":55})", "api=1&b=55"},
      {R"({"brightnessPercent":0,"display":{"brightnessPercent":55}})", "api=1&b=55"},
      {R"({"brightnessPercent":40,"display":{"brightnessPercent":55},"standby":null})", "api=1&b=40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.form, FormOf(c.body)) << c.body;
}

TEST(SettingsPatchForRequest, BrightnessRangesAndRefusals) {
  protocol::DeviceHello unknown;  // no kind: capabilities unknown
  // Both ends of a range belong to it: for 5 to 80 the values 5 and 80 pass, while 4 and 81 are
  // refused. For the unknown device a standby timeout of 999 passes, since standby values are not
  // judged here.
  struct Case {
    protocol::DeviceHello hello;
    const char* body;
    int status;  // 0: accepted
    const char* code;
    const char* message;
  } cases[] = {
      {Hello(true, 5, 80), R"({"brightnessPercent":5})", 0, "", ""},
      {Hello(true, 5, 80), R"({"brightnessPercent":80})", 0, "", ""},
      {Hello(true, 5, 80), R"({"brightnessPercent":4})", 400, "invalid_brightness", "Brightness must be between 5 and 80."},
      {Hello(true, 5, 80), R"({"brightnessPercent":81})", 400, "invalid_brightness", "Brightness must be between 5 and 80."},
      // A device that supports brightness without stating its range: 10 to 100.
      {Hello(true), R"({"brightnessPercent":9})", 400, "invalid_brightness", "Brightness must be between 10 and 100."},
      {Hello(true), R"({"brightnessPercent":100})", 0, "", ""},
      {unknown, R"({"brightnessPercent":0,"display":{"brightnessPercent":0}})", 400, "invalid_brightness",
       "Brightness must be between 10 and 100."},
      {unknown, R"({"brightnessPercent":10})", 0, "", ""},
      {unknown, R"({"standby":{"enabled":true,"timeoutMinutes":999}})", 0, "", ""},
      {Hello(false), R"({"brightnessPercent":50})", 400, "brightness_unsupported",
       "This Glowdeck does not advertise brightness control."},
      {Hello(true, 10, 100, false), R"({"standby":{"enabled":true}})", 400, "standby_unsupported",
       "This Glowdeck cannot show a screensaver."},
  };
  for (const auto& c : cases) {
    auto got = SettingsPatchForRequest(Parse(c.body), c.hello);
    if (c.status == 0) {
      EXPECT_TRUE(got) << c.body << " " << (got ? "" : got.error().Message);
      // An accepted patch has no error to read, so the checks below are skipped.
      continue;
    }
    // Ends the test at once, because error() may not be read from an accepted patch.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(c.status, got.error().Status);
    EXPECT_EQ(c.code, got.error().Code) << c.body;
    EXPECT_EQ(c.message, got.error().Message) << c.body;
  }
  // The table has no column for the advice given with a refusal, so it is checked here once.
  auto bad = SettingsPatchForRequest(Parse(R"({"brightnessPercent":1})"), Hello(true));
  ASSERT_FALSE(bad);
  EXPECT_EQ("Choose a supported brightness value and retry.", bad.error().NextAction);
}

}  // namespace
}  // namespace glowdeck::devicemgmt
