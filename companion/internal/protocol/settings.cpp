#include "protocol/settings.hpp"

namespace glowdeck::protocol {

void WriteJSON(JsonWriter& w, const DeviceDisplaySettings&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const DeviceStandbySettings&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const DeviceSettings&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const DeviceSettingsPatch&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const WiFiNetwork&) { w.BeginObject().EndObject(); }
Result<DeviceDisplaySettings> DeviceDisplaySettingsFromJSON(const Json&) { return DeviceDisplaySettings{}; }
Result<DeviceStandbySettings> DeviceStandbySettingsFromJSON(const Json&) { return DeviceStandbySettings{}; }
Result<DeviceSettings> DeviceSettingsFromJSON(const Json&) { return DeviceSettings{}; }
Result<DeviceSettingsPatch> DeviceSettingsPatchFromJSON(const Json&) { return DeviceSettingsPatch{}; }
Result<WiFiNetwork> WiFiNetworkFromJSON(const Json&) { return WiFiNetwork{}; }

}  // namespace glowdeck::protocol
