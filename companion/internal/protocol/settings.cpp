#include "protocol/settings.hpp"

#include "protocol/record_json.hpp"

namespace glowdeck::protocol {

void WriteJSON(JsonWriter& w, const DeviceDisplaySettings& s) {
  w.BeginObject().Field("brightnessPercent", s.BrightnessPercent).EndObject();
}

void WriteJSON(JsonWriter& w, const DeviceStandbySettings& s) {
  w.BeginObject()
      .Field("enabled", s.Enabled)
      .Field("timeoutMinutes", s.TimeoutMinutes)
      .Field("brightnessPercent", s.BrightnessPercent)
      .Key("screensaverPath");
  if (s.ScreensaverPath) {
    w.String(*s.ScreensaverPath);
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const DeviceSettings& s) {
  w.BeginObject().Key("display");
  WriteJSON(w, s.Display);
  if (s.Standby) {
    w.Key("standby");
    WriteJSON(w, *s.Standby);
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const DeviceSettingsPatch& p) {
  w.BeginObject();
  if (p.BrightnessPercent) w.Field("brightnessPercent", *p.BrightnessPercent);
  if (p.Standby) {
    w.Key("standby");
    WriteJSON(w, *p.Standby);
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const WiFiNetwork& n) {
  w.BeginObject().Field("ssid", n.SSID).Field("rssi", n.RSSI).Field("encrypted", n.Encrypted).EndObject();
}

Result<DeviceDisplaySettings> DeviceDisplaySettingsFromJSON(const Json& j) {
  DeviceDisplaySettings s;
  if (j.is_null()) return s;
  if (auto st = detail::RequireObject(j, "DeviceDisplaySettings"); !st) return Fail(st.error());
  if (auto st = ReadField(j, "brightnessPercent", s.BrightnessPercent); !st) return Fail(st.error());
  return s;
}

Result<DeviceStandbySettings> DeviceStandbySettingsFromJSON(const Json& j) {
  DeviceStandbySettings s;
  if (j.is_null()) return s;
  if (auto st = detail::RequireObject(j, "DeviceStandbySettings"); !st) return Fail(st.error());
  for (auto st : {ReadField(j, "enabled", s.Enabled), ReadField(j, "timeoutMinutes", s.TimeoutMinutes),
                  ReadField(j, "brightnessPercent", s.BrightnessPercent),
                  detail::ReadOptionalString(j, "screensaverPath", s.ScreensaverPath)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

Result<DeviceSettings> DeviceSettingsFromJSON(const Json& j) {
  DeviceSettings s;
  if (j.is_null()) return s;
  if (auto st = detail::RequireObject(j, "DeviceSettings"); !st) return Fail(st.error());
  for (auto st : {detail::ReadRecord(j, "display", "DeviceDisplaySettings", s.Display, DeviceDisplaySettingsFromJSON),
                  detail::ReadRecord(j, "standby", "DeviceStandbySettings", s.Standby,
                                     DeviceStandbySettingsFromJSON)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

Result<DeviceSettingsPatch> DeviceSettingsPatchFromJSON(const Json& j) {
  DeviceSettingsPatch p;
  if (j.is_null()) return p;
  if (auto st = detail::RequireObject(j, "DeviceSettingsPatch"); !st) return Fail(st.error());
  for (auto st : {detail::ReadOptionalInt(j, "brightnessPercent", p.BrightnessPercent),
                  detail::ReadRecord(j, "standby", "DeviceStandbySettings", p.Standby,
                                     DeviceStandbySettingsFromJSON)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

Result<WiFiNetwork> WiFiNetworkFromJSON(const Json& j) {
  WiFiNetwork n;
  if (j.is_null()) return n;
  if (auto st = detail::RequireObject(j, "WiFiNetwork"); !st) return Fail(st.error());
  for (auto st : {ReadField(j, "ssid", n.SSID), ReadField(j, "rssi", n.RSSI), ReadField(j, "encrypted", n.Encrypted)}) {
    if (!st) return Fail(st.error());
  }
  return n;
}

}  // namespace glowdeck::protocol
