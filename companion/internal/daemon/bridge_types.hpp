// The usage-tool bridge's records and errors that the display worker reads:
// token and cost statistics, the fetch failure, the dashboard server handle
// and the provider selector, all from the bridge's own headers.
#pragma once

#include "tallymeter/cost.hpp"
#include "tallymeter/dashboard/serve_reader.hpp"
#include "tallymeter/dashboard/serve_supervisor.hpp"
#include "tallymeter/fetch.hpp"
#include "tallymeter/selector.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

// The selector's answer under the name the worker uses for it.
using ProviderSelectionDecision = SelectionDecision;

}  // namespace glowdeck::tallymeter
