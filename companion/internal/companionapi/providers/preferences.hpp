// The preference registry of the API: one adapter per settings section.
// GET /v1/preferences lists the sections in registry order; PATCH
// /v1/preferences/<id> asks the adapters in that order which one owns an
// id, then validates and writes through it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "providers/preferences.hpp"

namespace glowdeck::providers {
class Providers;
}

namespace glowdeck::companionapi {

class ConfigStore;
class HostFacts;
class SetupJournal;

class PreferenceAdapter {
 public:
  virtual ~PreferenceAdapter() = default;
  // Every setting of the section, in the section's order.
  [[nodiscard]] virtual Result<std::vector<providers::PreferenceDescriptor>> List(const Context& ctx) = 0;
  // Whether id belongs to the section, by its form alone.
  virtual bool Owns(std::string_view id) const = 0;
  virtual std::string_view Section() const = 0;
  // Stores an already validated value; the setting as it now stands.
  // providers::ErrPreferenceNotFound when id is not a setting of the section.
  [[nodiscard]] virtual Result<providers::PreferenceDescriptor> Write(const Context& ctx, std::string_view id,
                                                                      const providers::PreferenceValue& value) = 0;
};

using PreferenceAdapters = std::vector<std::shared_ptr<PreferenceAdapter>>;

// The built-in sections, in registry order: providers, display.
PreferenceAdapters BuiltinPreferenceAdapters(ConfigStore& configs, HostFacts& host, SetupJournal& journal,
                                             providers::Providers& service);

}  // namespace glowdeck::companionapi
