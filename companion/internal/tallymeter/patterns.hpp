// The module's regular expressions, compiled once at start-up and read-only
// afterwards, so any thread may use them.
#pragma once

#include <re2/re2.h>

namespace glowdeck::tallymeter {

// A whole-word 429 in an error text.
const RE2& ThrottlingPattern();
// "[<id>:browser-sign-in-required <https url>]" inside an error text.
const RE2& SignInMarkerPattern();
// One line of the text inventory: id, state, "default", label.
const RE2& InventoryLinePattern();
// major.minor[.patch] anywhere in a text.
const RE2& LooseVersionPattern();

}  // namespace glowdeck::tallymeter
