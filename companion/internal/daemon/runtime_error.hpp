// The one error type of a failed display cycle. It names a kind (an error
// code such as "runtime/serial-write"), the operation that failed, the cause
// and an optional recovery sentence; the cycle error lines print its kind as
// "code=" and the timeline records it. Codes and recovery texts are found
// through the wrap chain like any errcode Coded/Recoverable error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::daemon {

using RuntimeErrorKind = std::string;

class RuntimeError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  RuntimeError(RuntimeErrorKind kind, std::string op, std::optional<Error> err, std::string hint)
      : Kind(std::move(kind)), Op(std::move(op)), Err(std::move(err)), Hint(std::move(hint)) {}

  // "<code> (<op>): <cause>", or "<code>: <cause>" without an operation.
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  // Kind, or "runtime/unknown" when empty.
  errcode::Code ErrorCode() const override;
  // The trimmed hint, else the default recovery of ErrorCode().
  std::string RecoveryAction() const override;

  const RuntimeErrorKind Kind;
  const std::string Op;
  const std::optional<Error> Err;
  const std::string Hint;
};

using RuntimeErrorPtr = std::shared_ptr<const RuntimeError>;

[[nodiscard]] RuntimeErrorPtr NewRuntimeError(RuntimeErrorKind kind, std::string op, std::optional<Error> err,
                                              std::string hint = {});
// The error value carrying r.
[[nodiscard]] Error ToError(const RuntimeErrorPtr& r);

// The first RuntimeError in the chain, else a new "runtime/unknown" one with
// operation "unknown" and err as its cause. Never null.
[[nodiscard]] RuntimeErrorPtr AsRuntimeError(const std::optional<Error>& err);

// kind "protocol/device-hello-unavailable", op "read-device-hello"; the
// cause is wrapped as "read Glowdeck /hello from <public target>: ...".
[[nodiscard]] RuntimeErrorPtr WiFiDeviceHelloRuntimeError(std::string_view target, const std::optional<Error>& cause);

// A usage failure shown on the device: op "select-provider" (cause wrapped
// "select provider: ...") or "fetch-usage" ("fetch tallymeter usage: ...").
[[nodiscard]] RuntimeErrorPtr UsageDataRuntimeError(std::string_view kind, std::string_view op,
                                                    const std::optional<Error>& cause);

// The kind a usage-tool failure is shown as.
[[nodiscard]] RuntimeErrorKind RuntimeErrorKindFromFetchErr(const std::optional<Error>& err);

inline constexpr char kWiFiHelloHint[] =
    "Wait for Glowdeck to finish starting and verify its Wi-Fi connection; the daemon will retry /hello with backoff "
    "and will not send frames until the handshake succeeds.";

// The target with its "token" query value removed, for logs, errors and
// answers; a target that is not an absolute URL is returned as it is.
[[nodiscard]] std::string PublicDeviceTarget(std::string_view target);

}  // namespace glowdeck::daemon
