// The API's subsystems as the core holds them. Each sub-room builds its own
// object through the factory declared here and defined in the sub-room; the
// core keeps the object, asks it for its routes when it builds the table,
// and passes on what another subsystem needs of it through the narrow
// interfaces below. A sub-room includes this header and the core's, never
// another sub-room's.
#pragma once

#include <memory>

#include "companionapi/route_table.hpp"

namespace glowdeck::providers {
class Providers;
}

namespace glowdeck::companionapi {

class Server;

// What the core and the other subsystems ask of the provider subsystem
// (providers/): the providers service itself (settings, setup probes,
// readiness), which the diagnostics report and the status answer read.
class ProviderAccess : public Subsystem {
 public:
  virtual providers::Providers& service() = 0;
};

// providers/: provider retries and sign-in, preferences, the provider the
// display shows, usage and the latest display frame.
[[nodiscard]] std::unique_ptr<ProviderAccess> NewProviderRoutes(Server& server);
// themes/: theme installs from the API and their jobs.
[[nodiscard]] std::unique_ptr<Subsystem> NewThemeRoutes(Server& server);
// firmware/: the release check, the update job and its verification.
[[nodiscard]] std::unique_ptr<Subsystem> NewFirmwareRoutes(Server& server);
// aitheme/: every "/v1/ai-theme/" route.
[[nodiscard]] std::unique_ptr<Subsystem> NewAIThemeRoutes(Server& server);

}  // namespace glowdeck::companionapi
