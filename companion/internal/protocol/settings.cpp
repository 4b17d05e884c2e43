#include "protocol/settings.hpp"

namespace glowdeck::protocol {

namespace {

// null reads as the zero value; anything else must be the record's object.
template <class T>
Result<T> FromJSON(const Json& j) {
  T out;
  if (j.is_null()) return out;
  if (auto st = record::Read(j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace

void WriteJSON(JsonWriter& w, const DeviceDisplaySettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceStandbySettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceSettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceSettingsPatch& p) { record::Write(w, p); }
void WriteJSON(JsonWriter& w, const WiFiNetwork& n) { record::Write(w, n); }

Result<DeviceDisplaySettings> DeviceDisplaySettingsFromJSON(const Json& j) { return FromJSON<DeviceDisplaySettings>(j); }
Result<DeviceStandbySettings> DeviceStandbySettingsFromJSON(const Json& j) { return FromJSON<DeviceStandbySettings>(j); }
Result<DeviceSettings> DeviceSettingsFromJSON(const Json& j) { return FromJSON<DeviceSettings>(j); }
Result<DeviceSettingsPatch> DeviceSettingsPatchFromJSON(const Json& j) { return FromJSON<DeviceSettingsPatch>(j); }
Result<WiFiNetwork> WiFiNetworkFromJSON(const Json& j) { return FromJSON<WiFiNetwork>(j); }

}  // namespace glowdeck::protocol
