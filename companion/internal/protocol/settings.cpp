/*
 * Binds each settings type to the generic record writer and reader. Both directions follow the
 * type's own JsonFields table, so keys, their order and the omit-when-empty flags are changed
 * there, and these functions stay one-line forwards.
 */
#include "protocol/settings.hpp"

namespace glowdeck::protocol {

void WriteJSON(JsonWriter& w, const DeviceDisplaySettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceStandbySettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceSettings& s) { record::Write(w, s); }
void WriteJSON(JsonWriter& w, const DeviceSettingsPatch& p) { record::Write(w, p); }
void WriteJSON(JsonWriter& w, const WiFiNetwork& n) { record::Write(w, n); }

Result<DeviceDisplaySettings> DeviceDisplaySettingsFromJSON(const Json& j) {
  return record::FromJson<DeviceDisplaySettings>(j);
}
Result<DeviceStandbySettings> DeviceStandbySettingsFromJSON(const Json& j) {
  return record::FromJson<DeviceStandbySettings>(j);
}
// Display and Standby are nested records, so a wrong type inside either one fails the whole read.
Result<DeviceSettings> DeviceSettingsFromJSON(const Json& j) { return record::FromJson<DeviceSettings>(j); }
Result<DeviceSettingsPatch> DeviceSettingsPatchFromJSON(const Json& j) {
  return record::FromJson<DeviceSettingsPatch>(j);
}
Result<WiFiNetwork> WiFiNetworkFromJSON(const Json& j) { return record::FromJson<WiFiNetwork>(j); }

}  // namespace glowdeck::protocol
