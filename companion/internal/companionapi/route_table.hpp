// The HTTP layer's names as the API's routes write them: every handler of
// the local API reads a httpserver::Request and writes a httpserver::Response.
#pragma once

#include "httpserver/router.hpp"

namespace glowdeck::companionapi {

using httpserver::Admission;
using httpserver::Admit;
using httpserver::BodyFor;
using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

}  // namespace glowdeck::companionapi
