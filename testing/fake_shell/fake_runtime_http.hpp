// The companion runtime as the shell's HTTP client sees it, without a
// socket: answers from a table keyed by "METHOD URL" (or the URL alone for
// any method), a refused connection for anything else, and a record of
// every request.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.hpp"

namespace glowdeck::testing {

// A health answer naming owner as its listener owner.
inline std::string RuntimeHealthBody(std::string_view version = "1.2.3", std::string_view app_version = "1.0.66",
                                     std::string_view owner = "glowdeck.control-center.runtime") {
  return fmt::format(
      R"({{"ok":true,"companion":{{"version":"{}","app":{{"version":"{}","build":"40011006844",)"
      R"("installedInApplications":true}},"runtime":{{"listenerOwner":"{}"}}}}}})",
      version, app_version, owner);
}

struct FakeRuntimeHttp {
  struct Seen {
    std::string method;
    std::string url;
    std::string content_type;
    std::string body;
  };

  mutable std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<Seen> seen;

  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu);
    answers[key] = {status, std::move(body)};
  }
  // Requests other than GETs, as "METHOD URL BODY".
  std::vector<std::string> Posts() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (s.method != "GET") out.push_back(s.method + " " + s.url + " " + s.body);
    }
    return out;
  }

  httpclient::RoundTripFunc RoundTrip() {
    return [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      std::lock_guard lock(mu);
      seen.push_back({req.method, req.url, req.headers.Get("Content-Type").value_or(""), req.body});
      auto it = answers.find(req.method + " " + req.url);
      if (it == answers.end()) it = answers.find(req.url);
      if (it == answers.end()) return Fail(NewError("dial tcp 127.0.0.1: connect: connection refused"));
      if (it->second.first == 0) return Fail(NewError(it->second.second));
      httpclient::Response resp;
      resp.status = it->second.first;
      resp.body = it->second.second;
      return resp;
    };
  }
};

}  // namespace glowdeck::testing
