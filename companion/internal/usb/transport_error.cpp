/*
 * Builds the error value for a failed serial step. The constructor trims the path once, Message
 * joins the parts that are present, and Causes lets a search through wrapped errors reach the
 * underlying failure. WrapTransportError places the node behind a shared pointer in a plain Error.
 */
#include "usb/transport_error.hpp"

#include "base/text.hpp"

namespace glowdeck::usb {

TransportError::TransportError(errcode::Code code, std::string op, std::string path, std::optional<Error> cause,
                               std::string recovery)
    : code_(std::move(code)),
      op_(std::move(op)),
      path_(TrimSpace(path)),
      cause_(std::move(cause)),
      recovery_(std::move(recovery)) {}

std::string TransportError::Message() const {
  std::string out = code_;
  if (!op_.empty()) out += " (" + op_ + ")";
  if (!path_.empty()) out += " path=" + path_;
  if (cause_) out += ": " + cause_->Message();
  return out;
}

std::vector<Error> TransportError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

// recovery_ is kept as given, so a text of blanks alone counts as missing here.
std::string TransportError::RecoveryAction() const {
  std::string trimmed = TrimSpace(recovery_);
  if (!trimmed.empty()) return trimmed;
  return errcode::DefaultRecovery(code_);
}

Error WrapTransportError(errcode::Code code, std::string op, std::string_view path, const Error& cause,
                         std::string recovery) {
  return Error(std::make_shared<TransportError>(std::move(code), std::move(op), std::string(path), cause,
                                                std::move(recovery)));
}

}  // namespace glowdeck::usb
