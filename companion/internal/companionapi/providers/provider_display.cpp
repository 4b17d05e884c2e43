// Provider display selection: the pure rules, and the GET/PATCH, next and
// setup-complete routes.
#include "companionapi/providers/provider_display.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/setup_log.hpp"
#include "providers/preferences.hpp"
#include "providers/usage_view.hpp"

namespace glowdeck::companionapi {
namespace {

using tallymeter::ProviderSetting;
using Settings = std::vector<ProviderSetting>;

// Works out which providers the display shows, stores a new choice and decides when provider setup
// may be finished. Free functions hold the rules and work only on their arguments: stored config
// and current settings give an effective selection, which is then checked or advanced. The route
// handlers gather those inputs, reading settings through the providers object's cache. PATCH and
// next both end in SaveProviderDisplay, so a choice from either is checked, stored, rendered and
// journaled the same way. Setup completion reads the same selection but stores only its own flag.
constexpr std::string_view kDisplayModeComponent = "display_mode";

std::vector<std::string> EnabledIDs(const Settings& settings) {
  std::vector<std::string> ids;
  for (const ProviderSetting& s : settings) {
    if (s.Enabled) ids.push_back(s.ID);
  }
  return ids;
}

// The result points into settings and is valid only as long as that vector is; null means that no
// setting has exactly this id.
const ProviderSetting* FindSetting(const Settings& settings, std::string_view id) {
  auto it = std::ranges::find_if(settings, [&](const ProviderSetting& s) { return s.ID == id; });
  return it == settings.end() ? nullptr : &*it;
}

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The provider settings through the cache; a read of the usage tool is
// bounded like every outside call.
constexpr Duration kSettingsReadLimit = std::chrono::seconds(30);

// Ready for display: on, and healthy or showing its last good reading.
bool ReadyState(const ProviderDisplayState& p) { return p.on && (p.state == "healthy" || p.state == "stale"); }

// Shared by saving and by setup completion, which keeps the code and message but gives its own
// next step.
constexpr DisplayRefusal kIncomplete{"provider_display_incomplete",
                                     "Every enabled provider must be included for display.",
                                     "Refresh providers and save Automatic again."};

}  // namespace

std::vector<std::string> NormalizeProviderIDs(const std::vector<std::string>& ids) {
  // Borrows the config type's own Normalize, so ids from a request and ids from the store follow
  // the same rules and can be compared directly.
  runtimeconfig::ProviderDisplayConfig c{.ProviderIDs = ids};
  c.Normalize();
  // A member is not moved implicitly on return; without the move the list would be copied.
  return std::move(c.ProviderIDs);
}

// With nothing stored the mode is automatic. In automatic mode the list is rebuilt from the
// settings: a stored [codex] becomes [codex, claude] once claude is on as well. A stored fixed
// list is kept even if its provider has been turned off, and Valid then comes out false.
ProviderDisplaySelection EffectiveProviderDisplay(const Settings& settings, const runtimeconfig::Config& config) {
  ProviderDisplaySelection s;
  if (config.ProviderDisplay) {
    s.Configured = true;
    s.Mode = config.ProviderDisplay->Mode;
    s.ProviderIDs = config.ProviderDisplay->ProviderIDs;
  } else {
    s.Mode = kDisplayModeAutomatic;
    s.Configured = config.ProviderDisplayPredatesSetup();
  }
  // A stored list never counts in automatic mode.
  if (s.Mode == kDisplayModeAutomatic) s.ProviderIDs = EnabledIDs(settings);
  s.ProviderIDs = NormalizeProviderIDs(s.ProviderIDs);
  // Has to come last, since the check reads the final mode and the normalized list.
  s.Valid = !ValidateProviderDisplay(s, settings);
  return s;
}

// Returns the first rule that fails, or nothing when the selection may be used. The count is
// checked before the ids, so a fixed selection of two unknown providers is reported as a wrong
// count, not as unknown.
std::optional<DisplayRefusal> ValidateProviderDisplay(const ProviderDisplaySelection& selection,
                                                      const Settings& settings) {
  if (selection.Mode != kDisplayModeFixed && selection.Mode != kDisplayModeAutomatic) {
    return DisplayRefusal{"provider_display_mode_invalid", "This display mode is not available.",
                          "Choose Always show or Automatic."};
  }
  if (selection.Mode == kDisplayModeFixed && selection.ProviderIDs.size() != 1) {
    return DisplayRefusal{"provider_display_fixed_invalid", "Always show needs one provider.",
                          "Choose exactly one provider to show."};
  }
  if (selection.Mode == kDisplayModeAutomatic && selection.ProviderIDs.empty()) {
    return DisplayRefusal{"provider_display_empty", "Automatic mode needs at least one provider.",
                          "Choose a provider for automatic display."};
  }
  for (const std::string& id : selection.ProviderIDs) {
    const ProviderSetting* s = FindSetting(settings, id);
    if (s == nullptr) {
      return DisplayRefusal{"provider_display_unknown", "This provider is no longer available.",
                            "Refresh providers and choose another one."};
    }
    if (!s->Enabled) {
      return DisplayRefusal{"provider_display_disabled", "A displayed provider is turned off.",
                            "Turn it on or choose another displayed provider."};
    }
  }
  return std::nullopt;
}

// For example, Automatic with [codex] while codex and claude are both on gives true. A fixed
// selection leaves providers out by design and gives false.
bool AutomaticMissesEnabledProvider(const ProviderDisplaySelection& selection, const Settings& settings) {
  if (selection.Mode != kDisplayModeAutomatic) return false;
  return std::ranges::any_of(settings,
                             [&](const ProviderSetting& s) { return s.Enabled && !Contains(selection.ProviderIDs, s.ID); });
}

std::set<std::string> UsableDisplayProviders(const std::optional<daemon::PersistedUsage>& usage) {
  std::map<std::string, bool> usable;
  if (!usage) return {};
  for (const daemon::ProviderUsageSnapshot& snapshot : usage->Providers) {
    auto info = providers::UsageProviderFromSnapshot(snapshot);
    if (!info) continue;
    // Assigning lets the last snapshot of an id decide: if codex appears first as usable and then
    // as unavailable, it is left out. Both the derived info and the frame must report usage as
    // available.
    usable[info->ID] = !info->UsageUnavailable && !snapshot.Frame.UsageUnavailable;
  }
  std::set<std::string> out;
  for (const auto& [id, ok] : usable) {
    if (ok) out.insert(id);
  }
  return out;
}

// Candidates keep the order of providers, and the step wraps around. With candidates a, b, c,
// current a gives b, c gives a, and an id that is not among them gives a.
std::optional<std::string> NextDisplayProvider(const std::vector<ProviderDisplayState>& providers,
                                               const std::set<std::string>& usable, std::string_view current) {
  std::vector<std::string> candidates;
  for (const ProviderDisplayState& p : providers) {
    if (ReadyState(p) && usable.contains(p.id)) candidates.push_back(p.id);
  }
  // A single candidate gives no result, even when it is not the current provider.
  if (candidates.size() < 2) return std::nullopt;
  auto it = std::ranges::find(candidates, current);
  // The order of the two tests matters: the iterator is advanced only after it is known not to be
  // the end.
  if (it == candidates.end() || ++it == candidates.end()) return candidates.front();
  return *it;
}

// ---- Routes ------------------------------------------------------------------------

Result<Settings> ProviderRoutes::ReadProviderSettings(const Context& parent) {
  // The limit is placed on a context derived from the caller's.
  auto [ctx, cancel] = WithTimeout(parent, kSettingsReadLimit);
  auto settings = providers_->CachedProviderSettings(ctx);
  cancel();
  return settings;
}

// Expects ids that are already normalized. A refused selection is answered with 409 and journaled
// as failed; a failed config write gets the internal error reply and neither renders nor journals.
void ProviderRoutes::SaveProviderDisplay(Response& res, const Settings& settings, ProviderDisplaySelection selection) {
  auto refuse = [&](const DisplayRefusal& r) {
    journal_.RecordSetupEventAs(kDisplayModeComponent, SetupEvent{.Stage = std::string(kDisplayModeComponent),
                                                                  .Status = std::string(kSetupFailed),
                                                                  .Message = std::string(r.message),
                                                                  .Code = std::string(r.code),
                                                                  .NextAction = std::string(r.nextAction)});
    WriteError(res, 409, r.code, r.message, r.nextAction);
  };
  // Runs before the general check, so Automatic with an empty list while codex is on is reported
  // as incomplete. The answer for an empty list is left for the case where no provider is on.
  if (AutomaticMissesEnabledProvider(selection, settings)) return refuse(kIncomplete);
  if (auto refusal = ValidateProviderDisplay(selection, settings)) return refuse(*refusal);

  bool changed = false;
  auto saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
    const auto& stored = c.ProviderDisplay;
    // Compared inside the update, against the config being replaced, and before the assignment
    // below, because stored refers to the very field it overwrites. In automatic mode a different
    // id list is no change: going from [codex] to [codex, claude] does not count, while fixed
    // codex to fixed claude does.
    changed = !stored || stored->Mode != selection.Mode ||
              (selection.Mode == kDisplayModeFixed && stored->ProviderIDs != selection.ProviderIDs);
    c.ProviderDisplay = runtimeconfig::ProviderDisplayConfig{selection.Mode, selection.ProviderIDs};
    return Ok();
  });
  if (!saved) {
    WriteInternalError(res);
    return;
  }
  // The callback is optional. It runs after each successful save, even if the choice stayed the
  // same.
  if (host_.options().RenderDisplayStream) host_.options().RenderDisplayStream();

  auto last = journal_.timelineStore().Latest(kDisplayModeComponent);
  // Saving the same choice again adds no event, unless the latest entry is a failure. Then a
  // success is recorded, so the timeline does not keep showing a refusal that has been resolved.
  if (changed || (last && last->State == kSetupFailed)) {
    std::string message = "Automatic: Glowdeck switches between your providers.";
    if (selection.Mode != kDisplayModeAutomatic) {
      // Stays in use when the setting has an empty label; the message then does not show a raw id.
      std::string name = "the chosen provider";
      if (selection.ProviderIDs.size() == 1) {
        for (const ProviderSetting& s : settings) {
          if (s.ID == selection.ProviderIDs[0] && !s.Label.empty()) name = s.Label;
        }
      }
      message = "Always show " + name + ".";
    }
    journal_.RecordSetupEventAs(kDisplayModeComponent, SetupEvent{.Stage = std::string(kDisplayModeComponent),
                                                                  .Status = std::string(kSetupSucceeded),
                                                                  .Message = std::move(message)});
  }
  // The checks above have passed, and callers do not fill in this field.
  selection.Valid = true;
  WriteJSON(res, 200, ProviderDisplayResponse{.Selection = std::move(selection)});
}

std::vector<ProviderDisplayState> ProviderRoutes::ProviderDisplayStates(const Settings& settings) {
  std::vector<ProviderDisplayState> out;
  for (const providers::PreferenceDescriptor& d : providers_->ProviderDescriptors(settings)) {
    out.push_back(ProviderDisplayState{.id = d.ProviderID,
                                       .on = d.Value.text == "true",
                                       .state = d.Health ? d.Health->State : std::string()});
  }
  return out;
}

void ProviderRoutes::HandleProviderDisplay(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET", "PATCH"})) return;
  if (req.method() == "GET") {
    auto cfg = configs_.Read();
    if (!cfg) return WriteInternalError(res);
    auto settings = ReadProviderSettings(req.context());
    if (!settings) return WritePreferencesReadError(res, settings.error());
    WriteJSON(res, 200, ProviderDisplayResponse{.Selection = EffectiveProviderDisplay(*settings, *cfg)});
    return;
  }
  ProviderDisplayRequest body;
  // The body is decoded before the settings are read, so a malformed request does not cost a read
  // of the usage tool.
  if (!DecodeJSON(req, res, body)) return;
  auto settings = ReadProviderSettings(req.context());
  if (!settings) return WritePreferencesReadError(res, settings.error());
  // The mode is accepted regardless of case and surrounding spaces, since it is trimmed and
  // lowered before the check.
  SaveProviderDisplay(res, *settings,
                      ProviderDisplaySelection{.Mode = TrimLower(body.Mode),
                                               .ProviderIDs = NormalizeProviderIDs(body.ProviderIDs),
                                               .Configured = true});
}

// The lock is held from reading the config to saving the result. Without it, two presses could
// both start from the same provider and save the same successor.
void ProviderRoutes::HandleProviderDisplayNext(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  // Two quick presses of the hotkey advance two providers.
  std::lock_guard next(providerDisplayNextMu);
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);
  auto settings = ReadProviderSettings(req.context());
  if (!settings) return WritePreferencesReadError(res, settings.error());
  ProviderDisplaySelection selection = EffectiveProviderDisplay(*settings, *cfg);

  const auto& load = providers_->deps.loadUsage;
  // Without a loader there is no usage, hence no usable provider and no candidate; the request
  // then answers 200 with the selection unchanged.
  const std::optional<daemon::PersistedUsage> usage = load ? load(host_.CurrentTime()) : std::nullopt;
  std::string current = usage ? usage->CurrentProvider : "";
  // A fixed choice outranks the provider named in the usage data, which may lag behind a recent
  // press. With candidates codex and claude, fixed claude and usage still naming codex, starting
  // from codex would choose claude again.
  if (selection.Mode == kDisplayModeFixed && selection.ProviderIDs.size() == 1) current = selection.ProviderIDs[0];

  auto following = NextDisplayProvider(ProviderDisplayStates(*settings), UsableDisplayProviders(usage), current);
  if (!following) {
    WriteJSON(res, 200, ProviderDisplayResponse{.Selection = std::move(selection)});
    return;
  }
  // Advancing always pins the result, so a press in automatic mode switches to fixed mode.
  SaveProviderDisplay(res, *settings,
                      ProviderDisplaySelection{.Mode = std::string(kDisplayModeFixed),
                                               .ProviderIDs = {*following},
                                               .Configured = true});
}

// The checks go from general to specific, and the first failure decides the advice in the reply.
// The flag is set only when at least one shown provider is ready; the others may still need
// attention.
void ProviderRoutes::HandleProviderSetupComplete(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  auto settings = ReadProviderSettings(req.context());
  if (!settings) return WritePreferencesReadError(res, settings.error());
  // Comes before the selection check, because an automatic selection with no provider on is
  // invalid too and would get the less helpful answer.
  if (EnabledIDs(*settings).empty()) {
    return WriteError(res, 409, "provider_required", "Choose at least one AI provider.",
                      "Turn on a provider, then wait for the check to finish.");
  }
  auto cfg = configs_.Read();
  if (!cfg) return WriteInternalError(res);
  const ProviderDisplaySelection selection = EffectiveProviderDisplay(*settings, *cfg);
  if (!selection.Valid) {
    return WriteError(res, 409, "provider_display_invalid", "Choose which provider Glowdeck should show.",
                      "Select one provider or add providers to Automatic mode.");
  }
  // The effective automatic list is built from the enabled ids, so this can only trigger if
  // normalizing changed or dropped one of them.
  if (AutomaticMissesEnabledProvider(selection, *settings)) {
    return WriteError(res, 409, kIncomplete.code, kIncomplete.message,
                      "Add this provider to Automatic mode, select it in Always show, or turn it off.");
  }
  int ready = 0;
  int shown = 0;
  for (const ProviderDisplayState& p : ProviderDisplayStates(*settings)) {
    if (!ReadyState(p)) continue;
    ++ready;
    if (Contains(selection.ProviderIDs, p.id)) ++shown;
  }
  if (shown == 0) {
    // Tells apart two reasons for showing nothing ready. With codex healthy, claude failing and
    // claude fixed, ready is 1 and shown is 0, so the advice is to show another provider; if codex
    // fails too, ready is 0 and the advice is to check the providers.
    if (ready == 0) {
      return WriteError(res, 409, "provider_check_required", "At least one enabled provider must be ready.",
                        "Check your providers and fix or turn off any provider that needs attention.");
    }
    return WriteError(res, 409, "provider_display_not_ready", "The provider Glowdeck shows is not ready.",
                      "Show a different provider, or switch to Automatic.");
  }
  auto saved = configs_.Update([](runtimeconfig::Config& c) -> Status {
    c.SetProviderSelectionSetupComplete(true);
    return Ok();
  });
  if (!saved) return WriteInternalError(res);
  // Read back from the saved config, so the reply reports what was stored; the two flags of the
  // progress are opposites.
  const bool complete = saved->ProviderSelectionSetupIsComplete();
  WriteJSON(res, 200, ProviderSetupCompleteResponse{.Setup = SetupProgress{!complete, complete}});
}

}  // namespace glowdeck::companionapi
