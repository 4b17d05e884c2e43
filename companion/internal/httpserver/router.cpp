/*
 * Turns a request's head into an admission and its path into a route. BodyFor and OnLoop build
 * admission functions that nest, as in OnLoop(BodyFor(...)), and Router stores one beside each
 * handler. Match returns a pointer into routes_, which stays valid while routes are added because
 * map nodes do not move.
 */
#include "httpserver/router.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace glowdeck::httpserver {

Admit BodyFor(std::vector<std::string> methods, size_t limit) {
  return [methods = std::move(methods), limit](const Request& head) {
    Admission a;
    for (const auto& m : methods) {
      if (head.method() == m) a.body_limit = limit;
    }
    return a;
  };
}

Admit OnLoop(Admit admit) {
  return [admit = std::move(admit)](const Request& head) {
    // Calling an empty std::function throws, so no admit means a default Admission, with a body
    // limit of 0.
    Admission a = admit ? admit(head) : Admission{};
    a.on_loop = true;
    return a;
  };
}

void Router::Handle(std::string pattern, Handler handler, Admit admit) {
  // The empty check must come first, as front() needs a character; Match relies on it too when it
  // calls back().
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    fmt::print(stderr, "httpserver: invalid route {:?}\n", pattern);
    std::abort();
  }
  auto [it, inserted] = routes_.emplace(std::move(pattern), Route{std::move(handler), std::move(admit)});
  if (!inserted) {
    // The pattern was moved into emplace, so the message takes its text from the table's key.
    fmt::print(stderr, "httpserver: route {} registered twice\n", it->first);
    std::abort();
  }
}

const Route* Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // The longest subtree pattern that is a prefix of path. Subtree patterns
  // are few, so a scan is cheaper than keeping a second index.
  const Route* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, route] : routes_) {
    // For /v1/ai-theme/concepts, /v1/ (4 characters) matches first and /v1/ai-theme/ (13) then
    // replaces it.
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.starts_with(pattern)) {
      best = &route;
      best_len = pattern.size();
    }
  }
  return best;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [pattern, _] : routes_) out.push_back(pattern);
  return out;
}

void Router::NotFound(Response& res) {
  res.status = 404;
  res.headers.erase("Content-Type");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace glowdeck::httpserver
