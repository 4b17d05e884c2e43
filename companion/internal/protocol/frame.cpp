/*
 * Brings display frames into the form the device accepts and moves them to and from JSON.
 * Normalize is the centre: it works on a copy and cuts, clamps or clears what is out of bounds,
 * and both MarshalLine and ApplyResetTrust go through it. Decoding does not normalise, so a parsed
 * frame needs one of those calls before it is sent. MarshalJSON and MarshalNormalizedLine write a
 * frame as it stands. Nothing is kept between calls.
 */
#include "protocol/frame.hpp"

#include <algorithm>
#include <array>


#include "base/record.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "theme/registry.hpp"

namespace glowdeck::protocol {

namespace {

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

// Keeps order and duplicates. A window without an id is dropped, while a missing label falls back
// to the id, cut to the label limit: id " Weekly " with no label gives "weekly" for both.
std::vector<UsageWindow> NormalizeUsageWindows(const std::vector<UsageWindow>& in) {
  std::vector<UsageWindow> out;
  out.reserve(in.size());
  for (const auto& w : in) {
    UsageWindow n;
    n.ID = TruncateUTF8Bytes(TrimLower(w.ID), kMaxWindowIDBytes);
    n.Label = TruncateUTF8Bytes(TrimSpaceView(w.Label), kMaxWindowLabelBytes);
    if (n.Label.empty()) n.Label = TruncateUTF8Bytes(n.ID, kMaxWindowLabelBytes);
    if (n.ID.empty() || n.Label.empty()) continue;
    n.Percent = Clamp(w.Percent, 0, 100);
    n.ResetSec = NonNegative(w.ResetSec);
    out.push_back(std::move(n));
  }
  return out;
}

// The match is exact, so ids must already be lower-cased. The result points into ws, which must
// not change while it is in use.
const UsageWindow* FirstWithID(const std::vector<UsageWindow>& ws, std::string_view id) {
  for (const auto& w : ws) {
    if (w.ID == id) return &w;
  }
  return nullptr;
}

// session, weekly and resetSecs follow the windows whenever there are any,
// so devices that only read the flat fields still agree with the bars.
void ApplyLegacyUsageProjection(Frame& f, const std::vector<UsageWindow>& ws) {
  if (ws.empty()) return;
  const UsageWindow* session = FirstWithID(ws, "session");
  if (!session) session = FirstWithID(ws, "primary");
  const UsageWindow* weekly = FirstWithID(ws, "weekly");
  if (!weekly) weekly = FirstWithID(ws, "secondary");
  // Position counts only when no known id is found: windows a and b then stand for session and
  // weekly. With weekly alone present, session stays null, giving 0 and SessionUnavailable.
  if (!session && !weekly) {
    session = &ws[0];
    if (ws.size() >= 2) weekly = &ws[1];
  }
  f.Session = session ? session->Percent : 0;
  f.Weekly = weekly ? weekly->Percent : 0;
  f.ResetSec = 0;
  for (const auto& w : ws) {
    if (w.ResetSec > 0) {
      f.ResetSec = w.ResetSec;
      break;
    }
  }
  f.SessionUnavailable = session == nullptr;
  f.WeeklyUnavailable = weekly == nullptr;
}

std::string NormalizeActivity(std::string_view in) {
  std::string a = TrimLower(in);
  if (a.empty() || static_cast<int64_t>(a.size()) > kMaxActivityBytes) return {};
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return {};
  }
  return a;
}

// -720 is UTC-12 and 840 is UTC+14. Negative offsets off the quarter hour fail too, as the
// remainder keeps the sign: -100 % 15 is -10.
bool ValidClockOffset(int64_t minutes) { return minutes >= -720 && minutes <= 840 && minutes % 15 == 0; }

// 2025-01-01T00:00:00Z: transitions before it cannot be current.
constexpr int64_t kMinTransitionEpoch = 1735689600;

void TrimUpdate(UpdateState& u) {
  for (std::string* s : {&u.LatestVersion, &u.Status, &u.LastError, &u.Severity, &u.Message, &u.FirmwareURL,
                         &u.FilesystemURL, &u.SHA256}) {
    *s = TrimSpace(*s);
  }
}

std::string NormalizeResetSource(std::string_view in) {
  std::string key = TrimLower(in);
  if (key.empty()) return {};
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return {};
  }
  if (key.size() <= 31) return key;
  // The result is exactly 31 bytes: 18 of the key, a hyphen and 12 hex digits from 6 digest bytes.
  // Hashing the whole key keeps long keys apart that share their first 18 bytes.
  const crypto::Sha256Digest digest = crypto::Sha256(key);
  return key.substr(0, 18) + "-" + crypto::Hex(std::span(digest).first(6));
}

bool HasResetCountdown(const Frame& f) {
  if (f.ResetSec > 0) return true;
  for (const auto* list : {&f.UsageWindows, &f.UsageSlots, &f.ProviderSlots}) {
    for (const auto& w : *list) {
      if (w.ResetSec > 0) return true;
    }
  }
  return false;
}

void ForEachCountdown(Frame& f, const auto& fn) {
  fn(f.ResetSec);
  for (auto* list : {&f.UsageWindows, &f.UsageSlots, &f.ProviderSlots}) {
    for (auto& w : *list) fn(w.ResetSec);
  }
}

// text, when given, is the document j came from: the theme spec then keeps
// its bytes rather than being re-serialised with sorted keys.
Result<Frame> DecodeFrame(const Json& j, std::optional<std::string_view> text) {
  Frame f;
  if (j.is_null()) return f;
  if (auto st = record::Read(j, f, text); !st) return Fail(st.error());
  // A raw member keeps JSON null as the text "null": that is how a clearing
  // frame reads back.
  std::string_view key;
  if (const Json* spec = record::detail::Lookup(j, "themeSpec", &key); spec && spec->is_null()) f.ThemeSpec = "null";
  return f;
}

}  // namespace

bool ValidClockSchedule(const ClockSchedule& cs) {
  if (!ValidClockOffset(cs.CurrentOffsetMinutes)) return false;
  // An epoch of 0 means no transition, and then the fields that depend on it must be 0 as well.
  // The same holds for the following transition, which otherwise has to be strictly later than the
  // first.
  if (cs.TransitionEpoch == 0) {
    return cs.OffsetMinutes == 0 && cs.FollowingTransitionEpoch == 0 && cs.FollowingOffsetMinutes == 0;
  }
  if (cs.TransitionEpoch < kMinTransitionEpoch || !ValidClockOffset(cs.OffsetMinutes)) return false;
  if (cs.FollowingTransitionEpoch == 0) return cs.FollowingOffsetMinutes == 0;
  return cs.FollowingTransitionEpoch > cs.TransitionEpoch && ValidClockOffset(cs.FollowingOffsetMinutes);
}

Frame Normalize(const Frame& in) {
  Frame f = in;
  if (f.V != 1 && f.V != 2) f.V = 1;
  f.Provider = TruncateUTF8Bytes(TrimSpaceView(f.Provider), kMaxProviderBytes);
  f.Label = TruncateUTF8Bytes(TrimSpaceView(f.Label), kMaxLabelBytes);
  f.Session = Clamp(f.Session, 0, 100);
  f.Weekly = Clamp(f.Weekly, 0, 100);
  f.ResetSec = NonNegative(f.ResetSec);

  // UsageSlots is read only when UsageWindows is empty, so a frame may arrive with either list and
  // leaves with the one its version uses.
  std::vector<UsageWindow> windows =
      NormalizeUsageWindows(!in.UsageWindows.empty() ? in.UsageWindows : in.UsageSlots);
  // Has to run before the cut to two slots: in version 1 with windows a, b and weekly, Weekly
  // still comes from the third although only a and b are kept.
  ApplyLegacyUsageProjection(f, windows);
  if (f.V == 2) {
    f.UsageSlots.clear();
    f.UsageWindows = std::move(windows);
  } else {
    if (windows.size() > 2) windows.resize(2);
    f.UsageSlots = std::move(windows);
    f.UsageWindows.clear();
  }
  f.ProviderSlots = NormalizeUsageWindows(in.ProviderSlots);
  if (f.ProviderSlots.size() > 2) f.ProviderSlots.resize(2);
  if (f.V == 1) f.ProviderSlots.clear();

  f.SessionTokens = NonNegative(f.SessionTokens);
  f.WeekTokens = NonNegative(f.WeekTokens);
  f.TotalTokens = NonNegative(f.TotalTokens);
  f.UsageMode = TrimLower(f.UsageMode);
  if (f.UsageMode != "used" && f.UsageMode != "remaining") f.UsageMode.clear();
  f.Time = TrimSpace(f.Time);
  f.Date = TrimSpace(f.Date);
  if (f.NextClockTransition && !ValidClockSchedule(*f.NextClockTransition)) f.NextClockTransition.reset();
  f.Activity = NormalizeActivity(f.Activity);
  f.Theme = theme::Normalize(f.Theme);

  // The order matters, because the last check sees what the first two cleared. "null" with
  // ConfirmClearThemeSpec stays, "null" without it becomes absent, and the flag is reset when no
  // spec is left.
  if (!f.ThemeSpec.empty() && !IsValidJSON(f.ThemeSpec)) f.ThemeSpec.clear();
  if (TrimSpaceView(f.ThemeSpec) == "null" && !f.ConfirmClearThemeSpec) f.ThemeSpec.clear();
  if (f.ThemeSpec.empty()) f.ConfirmClearThemeSpec = false;

  if (f.Update) TrimUpdate(*f.Update);
  return f;
}

void WriteJSON(JsonWriter& w, const UsageWindow& uw) { record::Write(w, uw); }
void WriteJSON(JsonWriter& w, const ClockSchedule& cs) { record::Write(w, cs); }
void WriteJSON(JsonWriter& w, const UpdateState& u) { record::Write(w, u); }
void WriteJSON(JsonWriter& w, const Frame& f) { record::Write(w, f); }

Result<std::string> MarshalJSON(const Frame& f) {
  JsonWriter w;
  WriteJSON(w, f);
  return w.Finish();
}

Result<std::string> MarshalNormalizedLine(const Frame& f) {
  auto text = MarshalJSON(f);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

Result<std::string> MarshalLine(const Frame& f) { return MarshalNormalizedLine(Normalize(f)); }

// Expects the frame as it was observed: passing the result in again with the same observedAt would
// subtract the age twice.
Frame ApplyResetTrust(const Frame& in, glowdeck::Time observedAt, glowdeck::Time now, bool live) {
  Frame f = in;
  if (IsZero(now)) now = SystemClock().Now();
  int64_t age = 0;
  if (!IsZero(observedAt) && now > observedAt) {
    age = std::chrono::duration_cast<std::chrono::seconds>(SaturatingSub(now, observedAt)).count();
  }
  f.ResetAgeSec = age;
  // An age of 600 leaves 17400 seconds of trust; from 18000 on none is left and the frame turns
  // stale.
  f.ResetTrustSec = std::max<int64_t>(kResetTrustSecs - age, 0);

  // Must be read before the subtraction below, which can bring countdowns to 0. The trust test
  // needs to tell a frame that never had a countdown from one whose countdowns have run out.
  bool hadCountdown = HasResetCountdown(f);
  ForEachCountdown(f, [age](int64_t& secs) { secs = secs > age ? secs - age : 0; });
  if (f.ResetSource.empty()) f.ResetSource = ResetSourceKey(f.Provider, "");
  bool hasCountdown = HasResetCountdown(f);

  // Some countdown must survive ageing, so a lone one of 500 seconds at age 600 ends at 0 and is
  // stale. A frame that never had one is trusted only when live and with usage available.
  bool trusted = !IsZero(observedAt) && f.ResetTrustSec > 0 && !f.ResetSource.empty() &&
                 (hasCountdown || (!hadCountdown && live && !f.UsageUnavailable));
  if (trusted) {
    f.ResetTrust = live ? "live" : "offline";
  } else {
    f.ResetTrust = "stale";
    ForEachCountdown(f, [](int64_t& secs) { secs = 0; });
    f.ResetTrustSec = 0;
  }
  return Normalize(f);
}

std::string ResetSourceKey(std::string_view provider, std::string_view source) {
  std::string p = TrimSpace(provider);
  if (p.empty()) return {};
  std::string_view s = TrimSpaceView(source);
  if (!s.empty()) {
    p += ':';
    p += s;
  }
  return NormalizeResetSource(p);
}

Result<UsageWindow> UsageWindowFromJSON(const Json& j) {
  auto uw = record::FromJson<UsageWindow>(j);
  if (!uw) return uw;
  // Reading refuses an id of 33 bytes, whereas NormalizeUsageWindows would cut it to 32.
  if (static_cast<int64_t>(uw->ID.size()) > kMaxWindowIDBytes) {
    return Fail(Errorf("usage window id exceeds {} UTF-8 bytes", kMaxWindowIDBytes));
  }
  if (static_cast<int64_t>(uw->Label.size()) > kMaxWindowLabelBytes) {
    return Fail(Errorf("usage window label exceeds {} UTF-8 bytes", kMaxWindowLabelBytes));
  }
  return uw;
}

Result<Frame> FrameFromJSON(const Json& j, std::optional<std::string_view> text) { return DecodeFrame(j, text); }

Result<Frame> ParseFrame(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  // DecodeFrame would turn null into an empty frame and report success, so null has to be refused
  // first.
  if (j->is_null()) return Fail(Errorf("json: cannot unmarshal null into value of type Frame"));
  return DecodeFrame(*j, text);
}

}  // namespace glowdeck::protocol
