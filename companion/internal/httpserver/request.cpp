/*
 * Gives a handler its view of a request from the parsed head and a body already in memory, so
 * nothing here waits on a socket. ReadBody copies from the stored body, so it can be called again
 * with another limit.
 */
#include "httpserver/request.hpp"

namespace glowdeck::httpserver {

Request::Request(HttpRequest http, std::string body)
    : http_(std::move(http)), body_(Body{.data = std::move(body)}) {}

Request::Request(HttpRequest http, Result<Body> body, Context ctx)
    : http_(std::move(http)), body_(std::move(body)), ctx_(std::move(ctx)) {}

std::string Request::header(std::string_view name) const { return http_.get_header_value(std::string(name)); }

std::optional<uint64_t> Request::declared_length() const {
  const std::string text = header("Content-Length");
  // Nineteen digits fit in 64 bits, so the sum below cannot wrap; a value of twenty digits is
  // refused even if it would fit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string_view Request::note(std::string_view key) const {
  auto it = notes_.find(key);
  return it == notes_.end() ? std::string_view() : std::string_view(it->second);
}

Result<Request::Body> Request::ReadBody(size_t limit) const {
  if (!body_) return Fail(NewError("request has no body"));
  // The outer optional says whether a body was attached, the inner Result whether it arrived.
  if (!*body_) return Fail(body_->error());
  const Body& whole = **body_;
  Body out;
  out.truncated = whole.truncated || whole.data.size() > limit;
  out.expired = whole.expired;
  out.admitted = whole.admitted;
  out.data = whole.data.substr(0, limit);
  return out;
}

}  // namespace glowdeck::httpserver
