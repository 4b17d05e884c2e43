// One incoming request as a handler sees it: the parsed head, the body the
// serve loop read for it before the handler runs, the context that ends when
// the client leaves, and notes a handler leaves for whatever wraps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpserver/message.hpp"

namespace glowdeck::httpserver {

namespace serve_loop {
class ServeConn;
}

class Request {
 public:
  struct Body {
    std::string data;
    bool truncated = false;  // the body went on past the limit (or was not read)
    bool expired = false;    // the deadline passed before the body ended
    // False when the route's admission took no body: whatever a handler
    // reads then is not what the client sent, and reading it is a fault.
    bool admitted = true;
  };

  // No body at all (tests only; the server always gives one).
  explicit Request(HttpRequest http) : http_(std::move(http)) {}
  // A body already in memory.
  Request(HttpRequest http, std::string body);
  // What the serve loop read: the body as far as it came, or why it could
  // not be read. ctx ends when the client goes away or the server stops.
  Request(HttpRequest http, Result<Body> body, Context ctx);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return http_.method; }
  const std::string& path() const { return http_.path; }
  // Header value ("" when absent); names compare without regard to case.
  std::string header(std::string_view name) const;
  bool has_query(std::string_view key) const { return http_.has_param(std::string(key)); }
  std::string query(std::string_view key) const { return http_.get_param_value(std::string(key)); }
  const HttpRequest& http() const { return http_; }
  // The announced body length: Content-Length when given and well formed.
  std::optional<uint64_t> declared_length() const;
  // Cancelled when the client closes the connection or the server stops;
  // Background for requests made in memory.
  const Context& context() const { return ctx_; }
  // Notes a handler leaves for whoever wrapped it; the serve loop reads
  // none. "" for a key never set.
  void set_note(std::string_view key, std::string value) { notes_.insert_or_assign(std::string(key), std::move(value)); }
  std::string_view note(std::string_view key) const;

  bool has_body_stream() const { return body_.has_value(); }
  // The first `limit` bytes of the body, with truncated set when there was
  // more (or when the route admitted less than was sent). A body the
  // connection could not deliver (malformed chunked framing) is an error.
  Result<Body> ReadBody(size_t limit) const;

 private:
  // The serve loop admits a request on its head and attaches the body once
  // it has arrived.
  friend class serve_loop::ServeConn;
  void AttachBody(Result<Body> body, Context ctx) {
    body_ = std::move(body);
    ctx_ = std::move(ctx);
  }

  HttpRequest http_;
  std::optional<Result<Body>> body_;
  Context ctx_ = Context::Background();
  std::map<std::string, std::string, std::less<>> notes_;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace glowdeck::httpserver
