// The error value of every Cable step: which step failed, on which port, why,
// and what the user can do about it. It carries an errcode code and recovery
// sentence, so errcode::Of and errcode::Recovery find them through any
// wrapping, and it unwraps to its cause.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "errcode/errcode.hpp"

namespace glowdeck::usb {

class TransportError final : public ErrorNode, public errcode::Coded, public errcode::Recoverable {
 public:
  TransportError(errcode::Code code, std::string op, std::string path, std::optional<Error> cause,
                 std::string recovery);

  // "<code> (<op>) path=<path>: <cause>", each part only when present.
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  errcode::Code ErrorCode() const override { return code_; }
  // The recovery text trimmed, else the code's default sentence.
  std::string RecoveryAction() const override;

  const errcode::Code& code() const { return code_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const std::optional<Error>& cause() const { return cause_; }
  const std::string& recovery() const { return recovery_; }

 private:
  errcode::Code code_;
  std::string op_;
  std::string path_;  // trimmed
  std::optional<Error> cause_;
  std::string recovery_;
};

// A TransportError around cause, its path trimmed.
[[nodiscard]] Error WrapTransportError(errcode::Code code, std::string op, std::string_view path, const Error& cause,
                                       std::string recovery);

// Recovery sentences of the session's own steps.
inline constexpr char kRecoveryOpenPort[] = "Release serial lock (`lsof <port>`), reconnect device, and retry.";
inline constexpr char kRecoverySendLine[] = "Verify cable and power, then wait for daemon reconnect retry.";
inline constexpr char kRecoveryReadHello[] =
    "Reconnect the board to emit boot hello; runtime will fallback if still unavailable.";
inline constexpr char kRecoveryClosePort[] = "Retry; if close keeps failing restart the daemon to reset serial state.";
inline constexpr char kRecoveryClosePortTimeout[] =
    "Retry; if close keeps timing out restart the daemon to reset serial state.";
inline constexpr char kRecoveryProbeOpen[] =
    "Release the serial port (`lsof <port>`), reconnect device, and retry setup.";

}  // namespace glowdeck::usb
