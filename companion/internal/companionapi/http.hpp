// The HTTP layer under the local API: the request view handlers read, the
// route table, the loopback listener and the event-driven serve loop
// (http_serve.cpp; the wire format in http_wire.hpp). The request and
// answer records are cpp-httplib's. Nothing here knows a route; server.hpp
// builds the table.
//
// A handler never waits on the client: the serve loop reads the whole body
// (up to the limit the route admits) before the handler runs, under one
// deadline for the whole request, and a route that can answer from the
// head alone (a refusal, a wrong method, a busy resource) answers before a
// body byte is read.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::companionapi {

namespace serve_loop {
class ServeConn;
}

using Response = httplib::Response;

// One incoming request: the parsed head and, once the serve loop has read
// it, the body.
class Request {
 public:
  struct Body {
    std::string data;
    bool truncated = false;  // the body went on past the limit (or was not read)
    bool expired = false;    // the deadline passed before the body ended
  };

  // No body at all (tests only; the server always gives one).
  explicit Request(httplib::Request http) : http_(std::move(http)) {}
  // A body already in memory.
  Request(httplib::Request http, std::string body);
  // What the serve loop read: the body as far as it came, or why it could
  // not be read. ctx ends when the client goes away or the server stops.
  Request(httplib::Request http, Result<Body> body, Context ctx);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return http_.method; }
  const std::string& path() const { return http_.path; }
  // Header value ("" when absent); names compare without regard to case.
  std::string header(std::string_view name) const;
  bool has_query(std::string_view key) const { return http_.has_param(std::string(key).c_str()); }
  std::string query(std::string_view key) const { return http_.get_param_value(std::string(key).c_str()); }
  const httplib::Request& http() const { return http_; }
  // The announced body length: Content-Length when given and well formed.
  std::optional<uint64_t> declared_length() const;
  // Cancelled when the client closes the connection or the server stops;
  // Background for requests made in memory.
  const Context& context() const { return ctx_; }
  // The setup stage a handler reports for this request in place of its
  // route's ("" keeps the route's).
  void set_setup_stage(std::string stage) { setup_stage_ = std::move(stage); }
  const std::string& setup_stage() const { return setup_stage_; }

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

  httplib::Request http_;
  std::optional<Result<Body>> body_;
  Context ctx_ = Context::Background();
  std::string setup_stage_;
};

using Handler = std::function<void(Request&, Response&)>;

// What a request's head decides before any body byte is read. Made on the
// serve loop, so it must not block.
struct Admission {
  // Set: this is the answer, now. An announced body is not read; the
  // connection closes after the answer unless the body had already arrived.
  std::optional<Response> answer;
  // Body bytes the handler may see. A longer body reaches it cut
  // (Body::truncated) and the connection closes after the answer. 0: the
  // handler runs at once, without the body.
  size_t body_limit = 0;
  // A body that misses its deadline reaches the handler marked expired, so
  // the route gives its own answer; otherwise the loop answers 408.
  bool handler_answers_timeout = false;
};
using Admit = std::function<Admission(const Request& head)>;

// Bodies of up to limit bytes for the given methods; requests with any
// other method run at once without theirs (a wrong method is answered
// before the client has to send it).
Admit BodyFor(std::vector<std::string> methods, size_t limit);

struct Route {
  Handler handler;
  Admit admit;  // empty: no body is read
};

// Paths match exactly, except patterns ending in "/", which match their
// whole subtree; the longest pattern wins.
class Router {
 public:
  // A pattern registered twice is a programming error (aborts).
  void Handle(std::string pattern, Handler handler, Admit admit = nullptr);
  const Route* Match(std::string_view path) const;
  // Every pattern, sorted.
  std::vector<std::string> Patterns() const;
  // The answer for a path no pattern matches: plain-text 404.
  static void NotFound(Response& res);

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// What the serve loop runs: admission on the loop, the handler on a worker
// once the admitted body has arrived.
struct Service {
  Admit admit;
  Handler handle;
};

// "listen tcp <addr>: bind: address already in use" and its kin. The errno
// stays in the chain (ErrnoOf), so callers can tell a port in use apart.
bool IsAddressInUse(const Error& err);

// A bound, listening IPv4 TCP socket; owns the descriptor.
class Listener {
 public:
  // addr is "host:port" with an IPv4 literal host; port 0 picks a free one.
  [[nodiscard]] static Result<Listener> Listen(std::string_view addr);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>" with the port actually bound.
  std::string Addr() const;
  int Release();

 private:
  Listener(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {}
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
};

struct ServeTunables {
  // Handlers run on a pool of up to this many workers, started on demand;
  // requests beyond them wait in order. Open connections hold none, and a
  // handler never waits on a client.
  size_t worker_threads = 128;
  // A worker without a request for this long ends.
  std::chrono::seconds worker_idle_timeout{30};
  // The whole request head must arrive within this, however it is spread
  // out; otherwise the connection is closed.
  std::chrono::milliseconds head_timeout{5000};
  // The whole body must arrive within this of the head's end; otherwise the
  // request is answered 408 and the connection closed.
  std::chrono::milliseconds body_timeout{30000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_timeout{10000};
  std::chrono::seconds write_timeout{10};
  size_t keep_alive_max_requests = 1000;
  // A longer request head is answered 431.
  size_t max_head_bytes = 64 << 10;
  // Open connections; past it the one waiting longest without a request in
  // progress is closed to make room. Never more than the descriptor limit
  // leaves once 64 are kept for the rest of the process.
  size_t max_connections = 1024;
  // Hard cap on any request body; a longer declared one is answered 413.
  size_t max_body_bytes = 64 << 20;
  // Request bodies held by the loop at once, over every connection; a body
  // that would go past it is answered 503. Bodies were bounded by the
  // worker count when workers read them; this keeps memory bounded now
  // that connections do.
  size_t max_buffered_body_bytes = 256 << 20;
  // Time in-flight requests get after the context ends.
  std::chrono::milliseconds shutdown_grace{5000};
  // At stop, an answer still being written gets this long before its
  // connection is cut (a client that does not read holds nothing up).
  std::chrono::milliseconds stop_write_grace{1000};
};

// The body limit requests get when the loop serves a bare handler.
inline constexpr size_t kDefaultBodyLimit = 1 << 20;

// Serves on listener until ctx ends, then stops accepting, closes every
// connection without a request in progress and waits up to the grace time
// for requests in flight (their contexts are cancelled); past it, returns
// DeadlineExceeded() and the requests still running finish on their own
// (the returned object must outlive them: see ~ServeLoop).
class ServeLoop {
 public:
  explicit ServeLoop(ServeTunables tunables = {}) : tunables_(tunables) {}
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;
  // Waits for requests that outlived a timed-out shutdown.
  ~ServeLoop();

  Status Serve(const Context& ctx, Listener listener, Service service);
  // Every body admitted up to kDefaultBodyLimit.
  Status Serve(const Context& ctx, Listener listener, Handler handler);

 private:
  struct Run;
  ServeTunables tunables_;
  std::vector<std::shared_ptr<Run>> lingering_;
};

}  // namespace glowdeck::companionapi
