// Provider status vocabulary: turns the usage tool's free-text trouble
// reports into one readiness status and the guidance shown for it.
#pragma once

namespace glowdeck::tallymeter {}
