// A display that answered with a status outside 2xx: it is there, but it
// refused or failed the request. Callers act on the status (As<> or
// ReplyStatus), never on the text.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"

namespace glowdeck::transport {

// Prints "<what>: status=<n> body=<body, quoted>"; body is what the caller
// kept of the reply (trimmed, cut to its limit).
class ReplyStatusError final : public ErrorNode {
 public:
  ReplyStatusError(std::string what, int status, std::string body)
      : what_(std::move(what)), status_(status), body_(std::move(body)) {}
  std::string Message() const override { return fmt::format("{}: status={} body={}", what_, status_, Quote(body_)); }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  std::string what_;
  int status_;
  std::string body_;
};

// The status of the first ReplyStatusError in err's chain; 0 when none.
[[nodiscard]] inline int ReplyStatus(const Error& err) {
  const auto* e = As<ReplyStatusError>(err);
  return e ? e->status() : 0;
}

}  // namespace glowdeck::transport
