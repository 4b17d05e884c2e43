/*
 * Builds the errors of a failed cycle and finds them again inside wrapped ones. The factories
 * choose kind and operation, add context to the cause and pass the parts to NewRuntimeError;
 * Causes keeps the original error reachable from there. Every RuntimeError here is shared and
 * const, so a lookup can hand out the object itself. PublicDeviceTarget prepares a device address
 * for use in such a message.
 */
#include "daemon/runtime_error.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "daemon/bridge_types.hpp"
#include "httpclient/url.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::daemon {

std::string RuntimeError::Message() const {
  // A missing cause prints as Go prints a nil error.
  std::string cause = Err ? Err->Message() : std::string("<nil>");
  if (!Op.empty()) return fmt::format("{} ({}): {}", ErrorCode(), Op, cause);
  return fmt::format("{}: {}", ErrorCode(), cause);
}

std::vector<Error> RuntimeError::Causes() const {
  if (!Err) return {};
  return {*Err};
}

// Kind itself stays empty when none was given; the substitute appears only in what is read through
// this method.
errcode::Code RuntimeError::ErrorCode() const { return Kind.empty() ? errcode::kRuntimeUnknown : Kind; }

std::string RuntimeError::RecoveryAction() const {
  std::string hint = TrimSpace(Hint);
  if (!hint.empty()) return hint;
  return errcode::DefaultRecovery(ErrorCode());
}

RuntimeErrorPtr NewRuntimeError(RuntimeErrorKind kind, std::string op, std::optional<Error> err, std::string hint) {
  return std::make_shared<const RuntimeError>(std::move(kind), std::move(op), std::move(err), std::move(hint));
}

Error ToError(const RuntimeErrorPtr& r) { return Error(r); }

RuntimeErrorPtr AsRuntimeError(const std::optional<Error>& err) {
  if (err) {
    // Depth first, causes in order: the order Is and As walk a chain.
    std::vector<Error> stack{*err};
    while (!stack.empty()) {
      Error e = stack.back();
      stack.pop_back();
      // Returns the object already in the chain, so its operation, hint and cause stay as they
      // were.
      if (auto r = std::dynamic_pointer_cast<const RuntimeError>(e.shared())) return r;
      auto causes = e.node().Causes();
      // Pushed in reverse because the stack gives back the last one first: with causes a and b, a
      // and everything below it is searched before b.
      for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(*it);
    }
  }
  // Also reached without an error, where the message ends in "<nil>".
  return NewRuntimeError(errcode::kRuntimeUnknown, "unknown", err);
}

RuntimeErrorPtr WiFiDeviceHelloRuntimeError(std::string_view target, const std::optional<Error>& cause) {
  Error base = cause ? *cause : NewError("device capabilities unknown");
  Error wrapped = Wrapf(base, "read Glowdeck /hello from {}", PublicDeviceTarget(target));
  return NewRuntimeError(errcode::kProtocolDeviceHelloUnavailable, "read-device-hello", wrapped, kWiFiHelloHint);
}

RuntimeErrorPtr UsageDataRuntimeError(std::string_view kind, std::string_view op, const std::optional<Error>& cause) {
  Error base = cause ? *cause : NewError("usage data unavailable");
  RuntimeErrorKind k = kind.empty() ? RuntimeErrorKind(errcode::kRuntimeUnknown) : RuntimeErrorKind(kind);
  // Any other operation is reported as "fetch-usage", so "collect-usage" does not appear in the
  // error.
  if (TrimSpace(op) == "select-provider") {
    return NewRuntimeError(std::move(k), "select-provider", Wrap("select provider", base));
  }
  return NewRuntimeError(std::move(k), "fetch-usage", Wrap("fetch tallymeter usage", base));
}

RuntimeErrorKind RuntimeErrorKindFromFetchErr(const std::optional<Error>& err) {
  if (!err) return errcode::kRuntimeUnknown;
  std::string kind = tallymeter::FetchErrorKindOf(err);
  if (kind == tallymeter::kFetchParse) return errcode::kRuntimeTallymeterParse;
  if (kind == tallymeter::kFetchBinary) return errcode::kRuntimeTallymeterBinary;
  if (kind == tallymeter::kFetchCommand) return errcode::kRuntimeTallymeterCommand;
  if (kind == tallymeter::kFetchVersion) return errcode::kRuntimeTallymeterVersion;
  if (kind == tallymeter::kFetchNoProviders) return errcode::kRuntimeNoProviders;
  // Catches the plain sentinel, which may be wrapped without carrying a fetch kind.
  if (Is(*err, tallymeter::ErrNoProviders())) return errcode::kRuntimeNoProviders;
  // The remaining failures, such as a "timeout" kind or an expired deadline, count as command
  // failures.
  return errcode::kRuntimeTallymeterCommand;
}

std::string PublicDeviceTarget(std::string_view target) {
  // Trimmed first: a target read with a stray space or line feed must not
  // fail to parse and so keep its token in a log line.
  const std::string trimmed = TrimSpace(target);
  if (trimmed.find("://") == std::string::npos) return std::string(target);
  auto url = httpclient::ParseURL(trimmed);
  if (!url || url->scheme.empty() || url->host.empty()) return std::string(target);
  auto pairs = httpclient::ParseQuery(url->raw_query);
  bool had_token = false;
  std::erase_if(pairs, [&](const auto& kv) {
    if (kv.first != "token") return false;
    had_token = true;
    return true;
  });
  // Without a token the original text is returned, so its order and escaping do not change.
  if (!had_token) return std::string(target);
  // The rebuilt query is ordered by key, and repeated keys keep their relative order:
  // "z=1&token=abc&a=2" becomes "a=2&z=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += httpclient::QueryEscape(k) + "=" + httpclient::QueryEscape(v);
  }
  url->raw_query = query;
  url->force_query = false;
  return url->String();
}

}  // namespace glowdeck::daemon
