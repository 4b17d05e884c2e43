// The preference routes and the two built-in sections: provider on/off
// (stored by the usage tool) and the display's rotation period (stored in
// the runtime configuration).
#include <charconv>

#include "base/text.hpp"
#include "companionapi/providers/preferences.hpp"
#include "companionapi/providers/provider_routes.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/setup_log.hpp"

namespace glowdeck::companionapi {
namespace {

using providers::PreferenceDescriptor;
using providers::PreferenceValue;

constexpr std::string_view kPreferencePathPrefix = "/v1/preferences/";
// Both the descriptor's ID and the id that the display adapter claims; HandlePreference finds the
// setting only while the two agree.
constexpr std::string_view kRotateSecondsID = "glowdeck.display.rotateSeconds";
constexpr std::string_view kProviderChoice = "provider_choice";
// The usage tool's commands bound themselves; this caps a request that
// waits behind another provider write.
constexpr Duration kPreferenceRequestLimit = std::chrono::seconds(120);

// The stored number is turned into decimal text so that it can match an option value: 300 becomes
// "300", "Every 5 minutes".
PreferenceDescriptor DisplayRotateDescriptor(const runtimeconfig::Config& config) {
  PreferenceDescriptor d;
  d.ID = std::string(kRotateSecondsID);
  d.Section = "display";
  d.Owner = "glowdeck";
  d.Type = std::string(providers::kPreferenceEnum);
  d.Label = "Switch providers";
  d.Value = d.EffectiveValue = providers::JsonText(std::to_string(config.DisplayRotateSeconds));
  d.Options = {{"0", "When activity changes"},
               {"30", "Every 30 seconds"},
               {"60", "Every minute"},
               {"300", "Every 5 minutes"}};
  // HandlePreference answers 409 unless the state is available and Writable is set; this setting
  // passes both checks at all times.
  d.Availability.State = std::string(providers::kPreferenceAvailable);
  d.WriteStrategy = "glowdeck_override";
  d.Writable = true;
  return d;
}

// Keeps the rotation period in the runtime configuration. It has no state of its own, only
// references, so the store and host must outlive it.
class DisplayPreferenceAdapter final : public PreferenceAdapter {
 public:
  DisplayPreferenceAdapter(ConfigStore& configs, HostFacts& host) : configs_(configs), host_(host) {}

  Result<std::vector<PreferenceDescriptor>> List(const Context&) override {
    Result<runtimeconfig::Config> config = configs_.Read();
    if (!config) return Fail(config.error());
    return std::vector{DisplayRotateDescriptor(*config)};
  }
  bool Owns(std::string_view id) const override { return id == kRotateSecondsID; }
  std::string_view Section() const override { return "display"; }

  // The id is ignored because this adapter owns a single setting.
  Result<PreferenceDescriptor> Write(const Context&, std::string_view, const PreferenceValue& value) override {
    // A value that is not a decimal number stores 0.
    const std::string& text = value.text;
    int64_t seconds = 0;
    // Comparing end with the end of the text rejects trailing characters: "30s" parses as 30 but
    // stops at the s, so 0 is stored. Empty or overflowing text is caught through ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) seconds = 0;
    Result<runtimeconfig::Config> saved = configs_.Update([&](runtimeconfig::Config& c) -> Status {
      c.DisplayRotateSeconds = seconds;
      return Ok();
    });
    // Returning here keeps a failed save from triggering a redraw.
    if (!saved) return Fail(saved.error());
    // The worker picks the new period up without waiting for its next cycle.
    if (host_.options().RenderDisplayStream) host_.options().RenderDisplayStream();
    return DisplayRotateDescriptor(*saved);
  }

 private:
  ConfigStore& configs_;
  HostFacts& host_;
};

// Switches providers on and off through the providers service and journals each successful switch.
// Failed switches are journaled by HandlePreference, which sees the error.
class ProviderPreferenceAdapter final : public PreferenceAdapter {
 public:
  ProviderPreferenceAdapter(providers::Providers& service, SetupJournal& journal, HostFacts& host)
      : service_(service), journal_(journal), host_(host) {}

  Result<std::vector<PreferenceDescriptor>> List(const Context& ctx) override {
    // Reads through the service's cache; a GET with fresh=1 drops that cache before listing.
    Result<providers::SettingsList> settings = service_.CachedProviderSettings(ctx);
    if (!settings) return Fail(settings.error());
    return service_.ProviderDescriptors(*settings);
  }
  bool Owns(std::string_view id) const override { return providers::IsProviderPreferenceID(id); }
  std::string_view Section() const override { return "providers"; }

  Result<PreferenceDescriptor> Write(const Context& ctx, std::string_view id, const PreferenceValue& value) override {
    // Checked before the switch, so a value of another kind changes nothing.
    if (value.kind != PreferenceValue::Kind::kBool) return Fail(NewError("provider preference requires boolean"));
    const bool enabled = value.boolean;
    auto switched = service_.SwitchProvider(ctx, id, enabled);
    if (!switched) return Fail(switched.error());
    // A reference into switched, which therefore has to live until the return copies the item.
    const PreferenceDescriptor& item = switched->item;
    journal_.RecordSetupEventAs(kProviderChoice,
                                SetupEvent{.Stage = std::string(kProviderChoice),
                                           .Status = std::string(kSetupSucceeded),
                                           .Message = item.Label + (enabled ? " turned on." : " turned off.")});
    // Switching on starts a check tied to the revision of this very switch. Switching off has
    // nothing to verify, so it records the check as off, for example under "provider_check/codex",
    // and wakes the display.
    if (enabled) {
      service_.VerifyEnabledProvider(item.ProviderID, item.Label, switched->revision);
    } else {
      journal_.RecordTimeline(timeline::Event{.Component = "provider_check/" + item.ProviderID, .State = "off"});
      // The display worker drops the provider at once.
      if (host_.options().WakeDisplayStream) host_.options().WakeDisplayStream();
    }
    return item;
  }

 private:
  providers::Providers& service_;
  SetupJournal& journal_;
  HostFacts& host_;
};

void WritePreferenceNotFound(Response& res) {
  WriteError(res, 404, "preference_not_found", "This setting was not found.", "Refresh settings, then try again.");
}

// Boolean settings get the on or off wording; every other type gets the general one.
void WriteInvalidPreferenceValue(Response& res, std::string_view type) {
  if (type == providers::kPreferenceBoolean) {
    WriteError(res, 400, "invalid_preference_value", "This setting needs an on or off value.",
               "Choose on or off, then try again.");
    return;
  }
  WriteError(res, 400, "invalid_preference_value", "This setting has an invalid value.",
             "Choose a valid value, then try again.");
}

// The raw text of the body's value member: "" when absent, "null" for null.
// nullopt with the 400 written when the body is not a JSON object.
std::optional<std::string> ReadPreferenceValue(Request& req, Response& res) {
  std::optional<Json> body = detail::ReadRequiredJSON(req, res);
  if (!body) return std::nullopt;
  // A body of plain null is treated like an object without a value member, so validation decides
  // what to answer.
  if (body->is_null()) return std::string();
  if (!body->is_object()) {
    detail::WriteBodyNotJSON(res);
    return std::nullopt;
  }
  const Json* value = FindMember(*body, "value");
  // The dump stays JSON text, so the string "30" keeps its quotes while the number 30 has none,
  // and validation can tell them apart.
  return value ? value->dump() : std::string();
}

}  // namespace

// This order is also the order of sections in the GET answer and the order in which adapters are
// asked whether they own an id. The adapters keep references to the arguments, which must outlive
// them.
PreferenceAdapters BuiltinPreferenceAdapters(ConfigStore& configs, HostFacts& host, SetupJournal& journal,
                                             providers::Providers& service) {
  return {std::make_shared<ProviderPreferenceAdapter>(service, journal, host),
          std::make_shared<DisplayPreferenceAdapter>(configs, host)};
}

void ProviderRoutes::HandlePreferences(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  // Must come before the listing, or List could still answer from the old cache.
  if (req.query("fresh") == "1") providers_->ForgetProviderPreferences();
  const std::string section = TrimSpace(req.query("section"));
  // One limit covers all sections together, not 120 seconds for each.
  auto [ctx, cancel] = WithTimeout(req.context(), kPreferenceRequestLimit);
  providers::PreferencesResponse answer;
  bool matched = false;
  // Adapters set on the routes object replace the built-in ones entirely. The conditional yields a
  // temporary list, which the range-for keeps alive for the whole loop.
  for (const auto& adapter : preferenceAdapters.empty()
                                 ? BuiltinPreferenceAdapters(configs_, host_, journal_, *providers_)
                                 : preferenceAdapters) {
    if (!section.empty() && adapter->Section() != section) continue;
    matched = true;
    auto items = adapter->List(ctx);
    if (!items) {
      // No partial list: one section that cannot be read fails the answer.
      WritePreferencesReadError(res, items.error());
      return;
    }
    for (auto& item : *items) answer.Items.push_back(std::move(item));
  }
  // Tracked apart from the item count: a known section with no settings is a 200 with an empty
  // list, while an unknown one is a 400.
  if (!matched) {
    WriteError(res, 400, "invalid_preference_section", "This settings section is not available.",
               "Open settings again.");
    return;
  }
  WriteJSON(res, 200, answer);
}

// Finds the adapter that owns the id, lists its settings to get the current descriptor, and checks
// and validates against that before writing. Each failed step writes its own answer and returns,
// so nothing is changed until all checks have passed.
void ProviderRoutes::HandlePreference(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"PATCH"})) return;
  // Taking the smaller length keeps substr from throwing on a path shorter than the prefix; the id
  // is then empty and gets the 404 below.
  const std::string id = req.path().substr(std::min(req.path().size(), kPreferencePathPrefix.size()));
  if (id.empty() || id.find('/') != std::string::npos) {
    WritePreferenceNotFound(res);
    return;
  }
  std::optional<std::string> raw = ReadPreferenceValue(req, res);
  // The error answer has already been written, so a second one must not follow.
  if (!raw) return;
  const PreferenceAdapters adapters = preferenceAdapters.empty()
                                          ? BuiltinPreferenceAdapters(configs_, host_, journal_, *providers_)
                                          : preferenceAdapters;
  std::shared_ptr<PreferenceAdapter> owner;
  for (const auto& adapter : adapters) {
    if (adapter->Owns(id)) {
      owner = adapter;
      break;
    }
  }
  if (!owner) {
    WritePreferenceNotFound(res);
    return;
  }
  auto [ctx, cancel] = WithTimeout(req.context(), kPreferenceRequestLimit);
  // The listing and the write below share one time limit.
  auto listed = owner->List(ctx);
  if (!listed) {
    WritePreferencesReadError(res, listed.error());
    return;
  }
  // An iterator into listed, which is used until the end of the handler, so listed must not be
  // changed or moved from.
  auto descriptor = std::ranges::find_if(*listed, [&](const PreferenceDescriptor& d) { return d.ID == id; });
  if (descriptor == listed->end()) {
    WritePreferenceNotFound(res);
    return;
  }
  if (!descriptor->Writable || descriptor->Availability.State != providers::kPreferenceAvailable) {
    WriteError(res, 409, "preference_unavailable", "This setting is not available right now.",
               "Refresh settings, then try again.");
    return;
  }
  Result<PreferenceValue> value = providers::ValidatePreferenceValue(*raw, *descriptor);
  if (!value) {
    WriteInvalidPreferenceValue(res, descriptor->Type);
    return;
  }
  Result<PreferenceDescriptor> written = owner->Write(ctx, id, *value);
  if (written) {
    WriteJSON(res, 200, providers::PreferenceResponse{true, std::move(*written)});
    return;
  }
  // Can happen even though the id was just listed, since provider settings may be listed from a
  // cache.
  if (Is(written.error(), providers::ErrPreferenceNotFound())) {
    WritePreferenceNotFound(res);
    return;
  }
  // Only provider settings go to the journal; the rotation descriptor leaves ProviderID empty, so
  // its failed write gives just the 502.
  if (!descriptor->ProviderID.empty()) {
    journal_.RecordSetupEventAs(kProviderChoice, SetupEvent{.Stage = std::string(kProviderChoice),
                                                            .Status = std::string(kSetupFailed),
                                                            .Message = descriptor->Label + " could not be changed.",
                                                            .Code = "preference_write_failed",
                                                            .NextAction = "Try again in a moment."});
  }
  WriteError(res, 502, "preference_write_failed", "This setting could not be updated.", "Try again in a moment.");
}

}  // namespace glowdeck::companionapi
