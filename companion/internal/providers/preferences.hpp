// Preferences: typed settings as the Control Center shows and changes them,
// one at a time. A descriptor says what a setting is, what it holds, whether
// it can be changed now and how a write is carried out; a provider's on/off
// setting also carries the provider's health.
//
// The records are declared once on the record codec; validation is a pure
// function of the raw value and the descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace glowdeck::providers {

// Preference types known to validation. Only "enum" and "boolean" are
// produced; the others are accepted so more settings can be added.
inline constexpr std::string_view kPreferenceEnum = "enum";
inline constexpr std::string_view kPreferenceAction = "action";
inline constexpr std::string_view kPreferenceSecret = "secret";
inline constexpr std::string_view kPreferenceString = "string";
inline constexpr std::string_view kPreferenceBoolean = "boolean";
inline constexpr std::string_view kPreferenceInteger = "integer";
inline constexpr std::string_view kPreferenceDuration = "duration";

inline constexpr std::string_view kPreferenceAvailable = "available";
inline constexpr std::string_view kProviderPreferencePrefix = "tallymeter.providers.";
inline constexpr std::string_view kProviderPreferenceSuffix = ".enabled";

struct PreferenceOption {
  std::string Value;
  std::string Label;

  bool operator==(const PreferenceOption&) const = default;
  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("value", &PreferenceOption::Value), F("label", &PreferenceOption::Label)};
  }
};

// Absent limits mean no limit.
struct PreferenceConstraints {
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<int64_t> Step;
  std::string Unit;

  bool operator==(const PreferenceConstraints&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using C = PreferenceConstraints;
    return std::tuple{F("min", &C::Min, kOmitEmpty), F("max", &C::Max, kOmitEmpty), F("step", &C::Step, kOmitEmpty),
                      F("unit", &C::Unit, kOmitEmpty)};
  }
};

struct PreferenceAvailability {
  std::string State;
  std::string Message;

  bool operator==(const PreferenceAvailability&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    return std::tuple{F("state", &PreferenceAvailability::State),
                      F("message", &PreferenceAvailability::Message, kOmitEmpty)};
  }
};

// A provider's health line.
struct PreferenceHealth {
  std::string State;
  std::string Service;
  std::string Message;
  std::string LastSuccessAt;
  std::string CheckedAt;
  std::string NextAction;
  std::string SignInURL;
  std::string SignInState;
  std::string Reported;
  std::string NoReadingSince;

  bool operator==(const PreferenceHealth&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using H = PreferenceHealth;
    return std::tuple{F("state", &H::State),
                      F("service", &H::Service),
                      F("message", &H::Message),
                      F("lastSuccessAt", &H::LastSuccessAt, kOmitEmpty),
                      F("checkedAt", &H::CheckedAt, kOmitEmpty),
                      F("nextAction", &H::NextAction, kOmitEmpty),
                      F("signInUrl", &H::SignInURL, kOmitEmpty),
                      F("signInState", &H::SignInState, kOmitEmpty),
                      F("reported", &H::Reported, kOmitEmpty),
                      F("noReadingSince", &H::NoReadingSince, kOmitEmpty)};
  }
};

struct PreferenceDescriptor {
  std::string ID;
  std::string Section;
  std::string Owner;
  std::string Type;
  std::string Label;
  std::string Description;
  std::string ProviderID;
  RawJson Value;  // empty: null (the default)
  RawJson EffectiveValue;
  bool AllowsDefault = false;
  std::vector<PreferenceOption> Options;
  std::optional<PreferenceConstraints> Constraints;
  PreferenceAvailability Availability;
  std::string RequiredCapability;
  std::string WriteStrategy;  // "tallymeter_command" or "glowdeck_override"
  bool Writable = false;
  std::string SecretState;
  std::optional<PreferenceHealth> Health;

  bool operator==(const PreferenceDescriptor&) const = default;
  static constexpr auto JsonFields() {
    using record::F, record::kOmitEmpty;
    using D = PreferenceDescriptor;
    return std::tuple{F("id", &D::ID),
                      F("section", &D::Section),
                      F("owner", &D::Owner),
                      F("type", &D::Type),
                      F("label", &D::Label),
                      F("description", &D::Description, kOmitEmpty),
                      F("providerId", &D::ProviderID, kOmitEmpty),
                      F("value", &D::Value),
                      F("effectiveValue", &D::EffectiveValue),
                      F("allowsDefault", &D::AllowsDefault),
                      F("options", &D::Options, kOmitEmpty),
                      F("constraints", &D::Constraints, kOmitEmpty),
                      F("availability", &D::Availability),
                      F("requiredCapability", &D::RequiredCapability, kOmitEmpty),
                      F("writeStrategy", &D::WriteStrategy),
                      F("writable", &D::Writable),
                      F("secretState", &D::SecretState, kOmitEmpty),
                      F("health", &D::Health, kOmitEmpty)};
  }
};

struct PreferencesResponse {
  bool OK = true;
  int SchemaVersion = 1;
  std::vector<PreferenceDescriptor> Items;  // [] when empty

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &PreferencesResponse::OK), F("schemaVersion", &PreferencesResponse::SchemaVersion),
                      F("items", &PreferencesResponse::Items)};
  }
};

struct PreferenceResponse {
  bool OK = true;
  PreferenceDescriptor Item;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("ok", &PreferenceResponse::OK), F("item", &PreferenceResponse::Item)};
  }
};

// "preference not found": the id is not a setting of the section.
const Error& ErrPreferenceNotFound();

// A validated value: the default (a written null), a boolean, an integer or
// a string.
struct PreferenceValue {
  enum class Kind { kDefault, kBool, kInteger, kString };
  Kind kind = Kind::kDefault;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;

  static PreferenceValue Bool(bool v) { return {Kind::kBool, v, 0, {}}; }
  static PreferenceValue Integer(int64_t v) { return {Kind::kInteger, false, v, {}}; }
  static PreferenceValue Text(std::string v) { return {Kind::kString, false, 0, std::move(v)}; }
  bool operator==(const PreferenceValue&) const = default;
};

// The value of raw (white space around it ignored) for the descriptor's
// type, options and limits. The error texts stay inside the process.
[[nodiscard]] Result<PreferenceValue> ValidatePreferenceValue(std::string_view raw,
                                                              const PreferenceDescriptor& descriptor);

// "tallymeter.providers.<id>.enabled".
std::string ProviderPreferenceID(std::string_view provider);
// Whether id has the form of a provider on/off setting.
bool IsProviderPreferenceID(std::string_view id);

// JSON text of a boolean or a string value.
RawJson JsonBool(bool v);
RawJson JsonText(std::string_view v);

}  // namespace glowdeck::providers
