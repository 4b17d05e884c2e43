// The route table of a server: what a request's head decides before its
// body is read (admission), and which handler a path reaches. Nothing here
// knows a route; the server that owns the table adds its lines.
//
// A handler never waits on the client: the serve loop reads the whole body
// (up to the limit the route admits) before the handler runs, and a route
// that can answer from the head alone (a refusal, a wrong method, a busy
// resource) answers before a body byte is read.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/request.hpp"

namespace glowdeck::httpserver {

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
  // The handler runs on the serve loop itself once the body has arrived,
  // with no hand-off to a worker and back. Only for handlers that never
  // block (no file contents, socket, child process, sleep or long-held
  // lock): every connection waits while one runs.
  bool on_loop = false;
};
using Admit = std::function<Admission(const Request& head)>;

// Bodies of up to limit bytes for the given methods; requests with any
// other method run at once without theirs (a wrong method is answered
// before the client has to send it).
Admit BodyFor(std::vector<std::string> methods, size_t limit);

// admit (none: no body is read) with the handler run on the serve loop.
Admit OnLoop(Admit admit = nullptr);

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
// (or on the loop, when admitted so) once the admitted body has arrived.
struct Service {
  Admit admit;
  Handler handle;
};

}  // namespace glowdeck::httpserver
