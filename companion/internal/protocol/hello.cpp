#include "protocol/hello.hpp"

namespace glowdeck::protocol {

Error NewHelloWithoutCapabilitiesError(DeviceHello hello) {
  return Error(std::make_shared<HelloWithoutCapabilitiesError>(std::move(hello)));
}
DeviceHello Normalize(const DeviceHello& hello) { return hello; }
bool HasFeature(const DeviceHello&, std::string_view) { return false; }
Result<DeviceHello> DecodeWiFiHello(std::string_view) { return DeviceHello{}; }
Result<DeviceHello> DecodeWiFiHello(const BodyReader&) { return DeviceHello{}; }
std::pair<DeviceHello, bool> HelloIdentity(const Error&) { return {DeviceHello{}, false}; }
DeviceCapabilities CapabilitiesFromHello(const DeviceHello&) { return DeviceCapabilities{}; }
int64_t NegotiateProtocolVersion(std::span<const int64_t>, int64_t, int64_t) { return 1; }
bool IsSupportedProtocolVersion(int64_t v) { return v == 1 || v == 2; }
int64_t StoredThemeSpecBytesLimit(const DeviceCapabilities& c) {
  return c.MaxStoredThemeSpecBytes > 0 ? c.MaxStoredThemeSpecBytes : c.MaxThemeSpecBytes;
}
Result<DeviceHello> DeviceHelloFromJSON(const Json&) { return DeviceHello{}; }
Result<CapabilityBlock> CapabilityBlockFromJSON(const Json&) { return CapabilityBlock{}; }
Result<DeviceHello> ParseDeviceHello(std::string_view) { return DeviceHello{}; }
void WriteJSON(JsonWriter& w, const DeviceHello&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const CapabilityBlock&) { w.BeginObject().EndObject(); }
std::string MarshalJSON(const DeviceHello&) { return "{}"; }
std::string MarshalJSON(const CapabilityBlock&) { return "{}"; }

}  // namespace glowdeck::protocol
