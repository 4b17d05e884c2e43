// The HTTP layer under the local API: the request view handlers read, the
// route table, the loopback listener and the event-driven serve loop
// (http_serve.cpp; the wire format in http_wire.hpp). The request and
// answer records are cpp-httplib's. Nothing here knows a route; server.hpp
// builds the table.
//
// Bodies are never buffered whole by accident: a handler asks for the body
// with a byte limit (ReadBody), the bytes are pulled from the connection up
// to that limit, and a body left longer than the limit (or not read at all
// and longer than a small drain) ends the connection after the answer, so a
// keep-alive connection never carries stray body bytes into the next request.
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

using Response = httplib::Response;

// One incoming request. Holds the parsed request by reference; the body is
// pulled on demand, once.
class Request {
 public:
  struct Body {
    std::string data;
    bool truncated = false;  // the body went on past the limit
    bool expired = false;    // the deadline passed before the body ended
  };

  // No body stream at all (tests only; the server always gives one).
  explicit Request(const httplib::Request& http) : http_(http) {}
  // A body already in memory.
  Request(const httplib::Request& http, std::string body);
  // A body streamed from the connection.
  Request(const httplib::Request& http, const httplib::ContentReader& reader);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return http_.method; }
  const std::string& path() const { return http_.path; }
  // Header value ("" when absent); names compare without regard to case.
  std::string header(std::string_view name) const;
  bool has_query(std::string_view key) const { return http_.has_param(std::string(key).c_str()); }
  std::string query(std::string_view key) const { return http_.get_param_value(std::string(key).c_str()); }
  const httplib::Request& http() const { return http_; }
  // The setup stage a handler reports for this request in place of its
  // route's ("" keeps the route's).
  void set_setup_stage(std::string stage) { setup_stage_ = std::move(stage); }
  const std::string& setup_stage() const { return setup_stage_; }

  bool has_body_stream() const { return kind_ != Kind::kNone; }
  // The first `limit` bytes of the body. The first call reads; later calls
  // return the same bytes whatever their limit. A read failure of the
  // connection is an error. expired, when given, is asked as each piece
  // arrives; once it says yes the read stops with Body::expired.
  Result<Body> ReadBody(size_t limit, const std::function<bool()>& expired = nullptr);
  // After the handler: pulls and drops up to drain_limit unread bytes.
  // False when the connection must close (bytes left behind, read failure).
  bool Finish(size_t drain_limit);

 private:
  enum class Kind { kNone, kMemory, kStream };
  const httplib::Request& http_;
  Kind kind_ = Kind::kNone;
  std::string memory_;
  const httplib::ContentReader* reader_ = nullptr;
  std::optional<Result<Body>> read_;
  bool dirty_ = false;  // unread bytes remain on the connection
  std::string setup_stage_;
};

using Handler = std::function<void(Request&, Response&)>;

// Paths match exactly, except patterns ending in "/", which match their
// whole subtree; the longest pattern wins.
class Router {
 public:
  // A pattern registered twice is a programming error (aborts).
  void Handle(std::string pattern, Handler handler);
  const Handler* Match(std::string_view path) const;
  // Every pattern, sorted.
  std::vector<std::string> Patterns() const;
  // The answer for a path no pattern matches: plain-text 404.
  static void NotFound(Response& res);

 private:
  std::map<std::string, Handler, std::less<>> routes_;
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
  // requests beyond them wait in order. Open connections hold no worker.
  size_t worker_threads = 128;
  // A worker without a request for this long ends.
  std::chrono::seconds worker_idle_timeout{30};
  // The whole request head (with a body of up to 64 KiB) must arrive within
  // this, however it is spread out; otherwise the connection is closed.
  std::chrono::milliseconds head_timeout{5000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_timeout{10000};
  // Per receive while a handler reads a larger body.
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{10};
  size_t keep_alive_max_requests = 1000;
  // A longer request head is answered 431.
  size_t max_head_bytes = 64 << 10;
  // Open connections; past it the one waiting longest without a request in
  // progress is closed to make room.
  size_t max_connections = 1024;
  // Hard cap on any request body; routes read less (1 MiB for JSON).
  size_t max_body_bytes = 64 << 20;
  // Unread body bytes dropped after a handler before the connection is
  // closed instead.
  size_t drain_bytes = 256 << 10;
  // Time in-flight requests get after the context ends.
  std::chrono::milliseconds shutdown_grace{5000};
};

// Serves handler on listener until ctx ends, then stops accepting and waits
// up to the grace time for requests in flight; past it, returns
// DeadlineExceeded() and the requests still running finish on their own
// (the returned object must outlive them: see ServeLoop).
class ServeLoop {
 public:
  explicit ServeLoop(ServeTunables tunables = {}) : tunables_(tunables) {}
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;
  // Waits for requests that outlived a timed-out shutdown.
  ~ServeLoop();

  Status Serve(const Context& ctx, Listener listener, Handler handler);

 private:
  struct Run;
  ServeTunables tunables_;
  std::vector<std::shared_ptr<Run>> lingering_;
};

}  // namespace glowdeck::companionapi
