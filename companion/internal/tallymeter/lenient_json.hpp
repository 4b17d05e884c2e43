// Lenient reading of the usage tool's JSON output. The tool's shapes drift
// between versions, so every reader in this module looks values up by
// dotted paths with alternatives tried in a fixed order, treats values of the
// wrong type as absent and accepts numbers written as text. Member names
// match exactly (these are generic value trees, not declared records).
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace glowdeck::tallymeter {

using Keys = std::initializer_list<std::string_view>;

// Follows "a.b.c" through nested objects. A member present with null counts
// as found; the result points into object.
const Json* GetPath(const Json& object, std::string_view path);

// The first direct member that is a string with non-blank text, trimmed;
// empty otherwise.
std::string FirstString(const Json& object, Keys keys);
std::string FirstStringAtPaths(const Json& object, Keys paths);
// The first non-blank text read as RFC 3339, in UTC. When that text does not
// parse the result is the zero time; later paths are not tried.
Time FirstRFC3339AtPaths(const Json& object, Keys paths);

std::optional<int64_t> IntAtPathsWithPresence(const Json& object, Keys paths);
std::optional<double> FloatAtPaths(const Json& object, Keys paths);
// False when no path yields a boolean.
bool BoolAtPaths(const Json& object, Keys paths);

// Numbers truncate toward zero; text is read from its start as a decimal
// integer ("42%" gives 42, "12.5" gives 12, "x1" fails). Values outside the
// 64-bit range, NaN and infinities fail.
std::optional<int64_t> AnyToInt(const Json& value);
// Numbers as they are; text parsed whole as a decimal or exponent number.
std::optional<double> AnyToFloat(const Json& value);
// Booleans; text "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off" in any
// case. Numbers are not booleans.
std::optional<bool> AnyToBool(const Json& value);

// What one ExtractProvidersFromRawJSON call read: bytes scanned and parsed
// in all (a small multiple of the text's length, whatever the noise).
struct ExtractWork {
  size_t bytes_scanned = 0;
};

// The provider entries of the tool's output: every element of each array
// document, or of the first "providers", "items", "data" or "results" array
// of each object document. Log noise before the JSON is skipped as if by
// retrying from every "[" or "{" in turn; text after a readable document is
// ignored. Fails with "parse tallymeter json: <cause>" when no attempt reads
// anything. work, when given, receives what the call read.
[[nodiscard]] Result<std::vector<Json>> ExtractProvidersFromRawJSON(std::string_view text,
                                                                     ExtractWork* work = nullptr);

// The first of "providers", "items", "data", "results" that holds an array,
// or null when none does.
const Json* ProviderListMember(const Json& object);

}  // namespace glowdeck::tallymeter
