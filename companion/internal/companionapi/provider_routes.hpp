// Answers shared by the provider routes.
#pragma once

#include "base/error.hpp"
#include "companionapi/http.hpp"

namespace glowdeck::companionapi {

// 503 for a provider settings read that failed: "update required" when the
// usage tool is too old for provider settings, else "unavailable".
void WritePreferencesReadError(Response& res, const Error& err);

}  // namespace glowdeck::companionapi
