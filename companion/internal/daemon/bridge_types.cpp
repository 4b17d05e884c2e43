#include "daemon/bridge_types.hpp"

namespace glowdeck::tallymeter {

Error NewFetchError(std::string_view kind, const Error& cause) {
  return Error(std::make_shared<FetchError>(std::string(kind), cause));
}

std::string FetchErrorKindOf(const std::optional<Error>& err) {
  if (!err) return "unknown";
  const FetchError* fe = As<FetchError>(*err);
  return fe ? fe->kind() : std::string("unknown");
}

const Error& ErrDashboardServeUnavailable() {
  static const Error e = NewError("dashboard serve unavailable");
  return e;
}

}  // namespace glowdeck::tallymeter
