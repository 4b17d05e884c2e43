// Built when no Control Center tree was found beside the sources.
#include "companionapi/control_center.hpp"

namespace glowdeck::companionapi {

StaticFilesPtr EmbeddedControlCenterFiles() { return nullptr; }

}  // namespace glowdeck::companionapi
