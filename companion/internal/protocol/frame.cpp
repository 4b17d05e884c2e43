#include "protocol/frame.hpp"

namespace glowdeck::protocol {

Frame Normalize(const Frame& f) { return f; }
Result<std::string> MarshalLine(const Frame& f) { return MarshalNormalizedLine(Normalize(f)); }
Result<std::string> MarshalNormalizedLine(const Frame& f) {
  auto s = MarshalJSON(f);
  if (!s) return s;
  return *s + "\n";
}
Result<std::string> MarshalJSON(const Frame& f) {
  JsonWriter w;
  WriteJSON(w, f);
  return w.Finish();
}
void WriteJSON(JsonWriter& w, const Frame& f) { w.BeginObject().Field("v", f.V).EndObject(); }
void WriteJSON(JsonWriter& w, const UsageWindow&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const ClockSchedule&) { w.BeginObject().EndObject(); }
void WriteJSON(JsonWriter& w, const UpdateState&) { w.BeginObject().EndObject(); }
Frame ApplyResetTrust(const Frame& f, glowdeck::Time, glowdeck::Time, bool) { return Normalize(f); }
std::string ResetSourceKey(std::string_view, std::string_view) { return {}; }
bool ValidClockSchedule(const ClockSchedule&) { return false; }
Result<UsageWindow> UsageWindowFromJSON(const Json&) { return UsageWindow{}; }
Result<Frame> FrameFromJSON(const Json&) { return Frame{}; }
Result<Frame> ParseFrame(std::string_view) { return Frame{}; }

}  // namespace glowdeck::protocol
