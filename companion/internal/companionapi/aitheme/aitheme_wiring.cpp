// The AI theme sub-room built for a Server: its one source that sees the
// core.
#include "companionapi/aitheme/aitheme_routes.hpp"
#include "companionapi/server.hpp"
#include "companionapi/subsystems.hpp"

namespace glowdeck::companionapi {

// The durable key store and the service's address come from the host.
std::unique_ptr<Subsystem> NewAIThemeRoutes(Server& server) {
  const Options& o = server.options();
  auto ai =
      std::make_unique<AIThemeServer>(nullptr, o.AIThemeService ? *o.AIThemeService : aitheme::DefaultServiceEndpoint(),
                                      AIThemeEnvBool(server.deps().getenv(kAIThemeDevOriginsEnv)));
  ai->RememberAcross(o.AIThemeSecrets);
  return ai;
}

AIThemeServer& Server::aiTheme() { return static_cast<AIThemeServer&>(*ai_theme_); }

}  // namespace glowdeck::companionapi
