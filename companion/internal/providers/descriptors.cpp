// Provider state descriptors.
#include "providers/descriptors.hpp"

#include <array>
#include <initializer_list>
#include <set>

#include "base/text.hpp"
#include "protocol/frame.hpp"
#include "providers/diagnostics.hpp"
#include "providers/fresh_usage.hpp"
#include "providers/service.hpp"
#include "tallymeter/provider_status.hpp"

namespace glowdeck::providers {
namespace {

namespace tm = tallymeter;

constexpr std::string_view kCheckingMessage = "Checking provider status.";
constexpr std::string_view kWorkingMessage = "Provider is working.";
constexpr std::string_view kFinishSetup = "Finish setup for this provider.";
constexpr std::string_view kRepairService = "Repair the usage service.";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// The sentence for the usage tool's own verdict on a provider.
std::string_view BaseMessage(std::string_view health) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {"healthy", kWorkingMessage},
      {"unavailable", "Provider is not responding right now."},
      {"unsupported", "This provider no longer supports this account."},
      {"rate_limited", kRateLimitMessage},
      {"auth_required", "Sign in again for this provider."},
      {"setup_required", kFinishSetup},
      {"no_usage_available", "This account does not expose usage data."},
      {"browser_sign_in_required", kBrowserSignInNextAction},
  }};
  for (const auto& [state, message] : kTable) {
    if (state == health) return message;
  }
  // Reached for "checking", for an empty verdict and for words the table does not know.
  return kCheckingMessage;
}

// A reading that shows something: windows or cost details, or any figure
// of the normalised frame.
bool UsableReading(const daemon::ProviderUsageSnapshot& s, const protocol::Frame& f) {
  if (IsZero(s.CollectedAt) || f.UsageUnavailable) return false;
  // Windows or cost details are enough by themselves, so an account with a window but 0 in every
  // figure still counts as read.
  return !s.Meta.Windows.empty() || s.Meta.Cost || f.Session != 0 || f.Weekly != 0 || f.SessionTokens != 0 ||
         f.WeekTokens != 0 || f.TotalTokens != 0 || !f.UsageSlots.empty();
}

// Returns a pointer into the map, or null when the key is absent, so the map must outlive the
// result. Keys match exactly. The time maps use trimmed lower-case names, so an ID has to be in
// that form to be found.
template <class Map>
const typename Map::mapped_type* Find(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Condenses the stored snapshots into per-provider lookups, so that ProviderHealthOf need not scan
// them for each setting. Without stored usage all lookups stay empty.
ProviderUsageFacts GatherProviderUsageFacts(Time now, const std::optional<daemon::PersistedUsage>& usage) {
  ProviderUsageFacts facts;
  if (!usage) return facts;
  for (const auto& snapshot : usage->Providers) {
    std::string key = TrimLower(snapshot.Provider);
    if (key.empty()) key = TrimLower(snapshot.Frame.Provider);
    if (key.empty()) continue;
    if (UsableReading(snapshot, protocol::Normalize(snapshot.Frame))) {
      // Snapshots with the same key overwrite one another, so the last usable one in the list
      // supplies the time, whichever is newer.
      facts.lastSuccess[key] = snapshot.CollectedAt;
      if (snapshot.Retained) facts.retained.insert(key);
    }
    // Judged separately from UsableReading, because freshness depends on now. std::move is only a
    // cast here, so row->ID is still intact when it serves as the key.
    if (auto row = FreshUsableUsageProviderReadiness(now, snapshot)) facts.freshRows[row->ID] = std::move(*row);
  }
  facts.noReadingSince = NoReadingSinceByProvider(*usage, false);
  return facts;
}

// Translates a check's status into the state, message and next action to show. The two tables are
// paired by position: kStatusNotConfigured is at index 7 and so yields "setup_required". A new
// status needs an entry at the same index in both, and both array sizes raised.
ReadinessHealth ReadinessHealthFor(std::string_view status) {
  static constexpr std::array<ReadinessHealth, 12> kByStatus{{
      {"healthy", "Usage data is available.", ""},
      {"timeout", "The provider check timed out.", "Wait a moment."},
      {"unsupported", "This provider no longer supports this account.",
       "Read the provider message, then switch this provider off and use another one."},
      {"config_error", "Provider settings could not be read or saved.", kRepairService},
      {"engine_error", "The usage service needs attention.", kRepairService},
      {"rate_limited", kRateLimitMessage, kRateLimitNextAction},
      {"auth_required", "This provider needs an active sign-in.", "Open provider setup, sign in again."},
      {"setup_required", kFinishSetup, kFinishSetup},
      {"no_usage_available", "This account does not expose usage data.",
       "Use this provider once or connect an account with usage."},
      {"engine_incompatible", "The usage engine is too old.", "Repair the usage engine."},
      // The Windows texts: the Linux build takes that branch.
      {"permission_required", "Windows blocked access required by this provider.", "Allow the required access."},
      {"browser_sign_in_required", "This provider needs a signed-in session in your browser.",
       kBrowserSignInNextAction},
  }};
  static constexpr std::array<std::string_view, 12> kStatuses{
      tm::kStatusReady,        tm::kStatusTimeout,          tm::kStatusUnsupported,
      tm::kStatusConfigError,  tm::kStatusEngineError,      tm::kStatusRateLimited,
      tm::kStatusAuthRequired, tm::kStatusNotConfigured,    tm::kStatusNoUsageAvailable,
      tm::kStatusEngineIncompatible, tm::kStatusPermissionRequired, tm::kStatusBrowserSignInRequired};
  for (size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return kByStatus[i];
  }
  return {"unavailable", kFinishSetup, kFinishSetup};
}

bool ProviderReadinessAppliesToSetting(Time now, const ProviderReadinessRecord& record,
                                       const tm::ProviderSetting& setting, const tm::ProviderReadiness* fresh_row) {
  // A check dated in the future is refused before its age is computed. One that is exactly
  // kReadinessRecordAppliesFor old still applies.
  if (IsZero(record.CheckedAt) || record.CheckedAt > now || now - record.CheckedAt > kReadinessRecordAppliesFor) {
    return false;
  }
  if (fresh_row) {
    // A newer usable reading replaces the check.
    if (auto collected = ParseRFC3339(fresh_row->CollectedAt); collected && *collected > record.CheckedAt) {
      return false;
    }
  }
  // Only a successful check gives way to the tool's verdict. A failed one stands even when
  // setting.Health says "healthy".
  if (record.Status == tm::kStatusReady) {
    // The usage tool's own probe found a problem after the check.
    return !OneOf(setting.Health, {"unavailable", "unsupported", "rate_limited", "auth_required", "setup_required",
                                   "no_usage_available", "browser_sign_in_required"});
  }
  return true;
}

StaleSignIn StaleProviderSignIn(bool record_applies, const tm::ProviderSetting& setting,
                                const ProviderReadinessRecord* record) {
  if (record_applies && record) {
    // An applicable check has the final word: if it ended in a timeout, the result is empty even
    // when setting.Health is "auth_required".
    if (!OneOf(record->Status,
               {tm::kStatusAuthRequired, tm::kStatusNotConfigured, tm::kStatusBrowserSignInRequired})) {
      return {};
    }
    const ReadinessHealth h = ReadinessHealthFor(record->Status);
    return {std::string(h.state), record->SignInURL, std::string(h.nextAction)};
  }
  if (OneOf(setting.Health, {"auth_required", "setup_required", "browser_sign_in_required"})) {
    return {setting.Health, setting.SignInURL, ""};
  }
  return {};
}

// Maps each provider to the time of its last stored reading. With only_without_live set, snapshots
// that are neither stale nor marked usage-unavailable are skipped, leaving the providers that have
// no live figures.
std::map<std::string, std::string> NoReadingSinceByProvider(const daemon::PersistedUsage& usage,
                                                            bool only_without_live) {
  std::map<std::string, std::string> out;
  for (const auto& snapshot : usage.Providers) {
    std::string key = TrimLower(snapshot.Provider);
    if (key.empty() || IsZero(snapshot.CollectedAt) || snapshot.NoReading) continue;
    if (only_without_live && !snapshot.Stale && !snapshot.Frame.UsageUnavailable) continue;
    out[std::move(key)] = FormatRFC3339(snapshot.CollectedAt);
  }
  return out;
}

PreferenceDescriptor ProviderDescriptorBase(const tm::ProviderSetting& setting) {
  PreferenceDescriptor d;
  d.ID = ProviderPreferenceID(setting.ID);
  d.Section = "providers";
  d.Owner = "tallymeter";
  d.Type = std::string(kPreferenceBoolean);
  d.Label = setting.Label;
  const std::string label = TrimSpace(setting.Label);
  // The sentence uses the trimmed label, so " Foo " gives "Usage from Foo." while d.Label keeps
  // its spaces. A blank label gets the general sentence.
  d.Description = label.empty() ? "Usage from this provider." : "Usage from " + label + ".";
  d.ProviderID = setting.ID;
  d.Value = d.EffectiveValue = JsonBool(setting.Enabled);
  d.Availability.State = std::string(kPreferenceAvailable);
  d.WriteStrategy = "tallymeter_command";
  d.Writable = true;
  return d;
}

std::vector<PreferenceDescriptor> Providers::ProviderDescriptors(const SettingsList& settings) {
  // The clock and the stored usage are read once, so every provider in the list is judged against
  // the same moment and data. An unset loadUsage counts as no stored usage.
  const Time now = Now();
  const ProviderUsageFacts facts = GatherProviderUsageFacts(now, deps.loadUsage ? deps.loadUsage(now) : std::nullopt);
  std::vector<PreferenceDescriptor> out;
  out.reserve(settings.size());
  for (const ProviderSetting& setting : settings) {
    PreferenceDescriptor d = ProviderDescriptorBase(setting);
    d.Health = ProviderHealthOf(now, setting, facts);
    // Has to follow the assignment of d.Health, which is an optional-like holder that this line
    // dereferences.
    if (const std::string* since = Find(facts.noReadingSince, setting.ID)) d.Health->NoReadingSince = *since;
    out.push_back(std::move(d));
  }
  return out;
}

// Starts from the tool's verdict, lets the first matching branch below replace it, then applies
// corrections in a fixed order: check in progress, rate limit, browser sign-in. Later steps read
// the State and SignInState left by earlier ones, so neither the branches nor the corrections can
// be reordered freely.
PreferenceHealth Providers::ProviderHealthOf(Time now, const ProviderSetting& setting,
                                             const ProviderUsageFacts& facts) {
  const std::string& id = setting.ID;
  const std::string& health = setting.Health;
  const Time* success = Find(facts.lastSuccess, id);
  const tm::ProviderReadiness* fresh = Find(facts.freshRows, id);
  const std::optional<ProviderReadinessRecord> record = ProviderReadinessFor(id);
  const bool applies = record && ProviderReadinessAppliesToSetting(now, *record, setting, fresh);
  // True only for a check that applies, which also guarantees that record holds a value when it is
  // dereferenced.
  auto record_is = [&](std::string_view status) { return applies && record->Status == status; };

  PreferenceHealth h;
  h.State = health;
  h.Service = setting.Service;
  h.Message = std::string(BaseMessage(health));
  h.Reported = ReportedProviderMessage(setting.Reported);
  // Kept aside because a URL is published only if the outcome is a browser sign-in. One that came
  // with "auth_required" is dropped.
  std::string sign_in_url;
  Time checked{};

  // A switched-off provider skips every correction, yet its last success time is still filled in
  // at the end.
  if (!setting.Enabled) {
    h.State = "disabled";
    h.Message = "Provider is off.";
    h.Reported.clear();
  } else {
    // A retained reading outranks even an applicable check, so old figures are labelled stale and
    // the check contributes only its sign-in details. "Unsupported", from either source, is exempt
    // and goes on to the branches below.
    if (facts.retained.contains(id) && health != tm::kHealthUnsupported && !record_is(tm::kStatusUnsupported)) {
      h.State = "stale";
      h.Message = std::string(kStaleUsageMessage);
      if (health == tm::kHealthBrowserSignInRequired) {
        h.Reported.clear();
      } else if (!h.Reported.empty()) {
        h.Reported = std::string(kStaleUsageMessage) + " " + h.Reported;
      }
      StaleSignIn sign_in = StaleProviderSignIn(applies, setting, record ? &*record : nullptr);
      h.SignInState = std::move(sign_in.state);
      sign_in_url = std::move(sign_in.url);
      h.NextAction = std::move(sign_in.nextAction);
    } else if (applies) {
      const ReadinessHealth rh = ReadinessHealthFor(record->Status);
      h.State = std::string(rh.state);
      const std::string detail = TrimSpace(record->Detail);
      // The check's own detail is more specific than the table's sentence, so it is preferred
      // unless blank.
      h.Message = detail.empty() ? std::string(rh.message) : detail;
      h.NextAction = std::string(rh.nextAction);
      h.Reported = ReportedProviderMessage(record->Reported);
      sign_in_url = record->SignInURL;
      // Set in this branch alone, so CheckedAt appears only when the check itself supplied the
      // state.
      checked = record->CheckedAt;
    } else if (health == tm::kHealthChecking && !fresh) {
      h.State = tm::kHealthChecking;
      h.Message = std::string(kCheckingMessage);
      h.Reported.clear();
    } else if (fresh && setting.Service != tm::kServiceOutage &&
               OneOf(health, {"", "healthy", "checking", "unavailable", "rate_limited", "browser_sign_in_required"})) {
      h.State = tm::kHealthHealthy;
      h.Message = std::string(kWorkingMessage);
    } else if (setting.Service == tm::kServiceOutage && OneOf(health, {"healthy", "checking", "unavailable"})) {
      h.State = "service_outage";
      h.Message = "This provider is reporting a service outage.";
    } else if (OneOf(health, {"unavailable", "rate_limited"}) && success) {
      h.State = "stale";
      h.Message = std::string(kStaleUsageMessage);
    }

    // A sign-in being verified, or a usage service restarted since the last
    // reading, is shown as a check in progress.
    const bool sign_in_checked =
        h.State != tm::kHealthHealthy && BrowserSignInReadBeingChecked(now, record, setting);
    // Applies only when nothing else explains the stale state: no sign-in needed, no failed check
    // in force, no service trouble and no rate limit. The null test on success must come before it
    // is dereferenced.
    const bool restarted_since_reading =
        h.State == "stale" && h.SignInState.empty() && (!applies || record->Status == tm::kStatusReady) &&
        !OneOf(setting.Service, {tm::kServiceOutage, tm::kServiceDegraded}) &&
        OneOf(health, {"", "healthy", "checking", "unavailable"}) && success &&
        UsageServiceStartedAfter(now, *success);
    // Clearing the sign-in fields together with the state keeps the rate limit and sign-in steps
    // below from firing and overwriting the checking message.
    if (sign_in_checked || restarted_since_reading) {
      h.State = tm::kHealthChecking;
      h.Message = std::string(kCheckingMessage);
      h.Reported.clear();
      h.NextAction.clear();
      h.SignInState.clear();
      sign_in_url.clear();
    }

    // With an earlier reading there are still figures to show, so "rate_limited" becomes "stale",
    // and the next step puts the rate limit message and advice back. A provider never read stays
    // "rate_limited".
    if (h.State == tm::kHealthRateLimited && success) h.State = "stale";
    if (h.State == "stale" && (health == tm::kHealthRateLimited || record_is(tm::kStatusRateLimited))) {
      h.Message = std::string(kRateLimitMessage);
      h.NextAction = std::string(kRateLimitNextAction);
    }
    // Needed when the state came straight from the tool's verdict, which brings no next action.
    // Advice from a check is kept.
    if (h.State == tm::kHealthRateLimited && h.NextAction.empty()) h.NextAction = std::string(kRateLimitNextAction);

    // Runs last because it replaces the message, including a stale or rate limit one. A stale
    // provider gets here through SignInState and keeps "stale" as its state.
    if (h.State == tm::kHealthBrowserSignInRequired || h.SignInState == tm::kHealthBrowserSignInRequired) {
      // The URL found by the check or the stale sign-in comes first, with the setting's own as
      // fallback. It must be settled before the next line, which builds the message from it.
      h.SignInURL = sign_in_url.empty() ? setting.SignInURL : sign_in_url;
      h.Message = tm::ProviderResultWithSignIn(id, tm::kStatusBrowserSignInRequired, h.SignInURL).Detail;
      if (h.NextAction.empty()) h.NextAction = std::string(kBrowserSignInNextAction);
    }
  }

  if (success) h.LastSuccessAt = FormatRFC3339(*success);
  if (!IsZero(checked)) h.CheckedAt = FormatRFC3339(checked);
  return h;
}

}  // namespace glowdeck::providers
